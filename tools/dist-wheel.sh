#!/usr/bin/env bash
# A wheel of the Python package (bindings/python) that carries one build
# of the driver, built offline with Debian's python3-build, setuptools
# and wheel (tools/setup.sh installs them):
#
#   tools/dist-wheel.sh PLATFORM LIBRARY OUT
#
# PLATFORM is the wheel's platform tag (manylinux_2_31_x86_64,
# manylinux_2_31_aarch64, win_amd64, win32), LIBRARY the driver it carries
# (libzarnik.so, Zarnik64.dll or Zarnik32.dll, a link followed), OUT the
# folder that gets zarnik-<version>-py3-none-PLATFORM.whl. The package
# holds no compiled Python, so one wheel serves every Python 3 of that
# system (py3-none); the driver lies in zarnik/lib/, where Zarnik() with no
# folder loads it.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
platform=$1 library=$2 out=$3
say() { printf 'dist-wheel: %s\n' "$*"; }
die() { printf 'dist-wheel: %s\n' "$*" >&2; exit 1; }

# Debian's interpreter: it has the build modules; one earlier on PATH
# (pyenv, a virtual environment) may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -c 'import build, setuptools, wheel' 2>/dev/null ||
  die "$python lacks build, setuptools or wheel (apt-get install python3-build python3-setuptools python3-wheel)"
[ -f "$library" ] || die "no $library"

major=$(sed -n 's/^#define ZRK_VERSION_MAJOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
minor=$(sed -n 's/^#define ZRK_VERSION_MINOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
version=$major.$minor
src=$root/bindings/python
grep -q "^version = \"$version\"$" "$src/pyproject.toml" || die "bindings/python/pyproject.toml is not version $version"
grep -q "^__version__ = \"$version\"$" "$src/zarnik/__init__.py" || die "zarnik.__version__ is not $version"

# A copy to build in: setuptools writes build/ and the egg-info beside
# the sources, and the library joins the package here only.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/zarnik/lib" "$out"
cp "$src/pyproject.toml" "$src/README.md" "$root/LICENSE" "$stage/"
cp "$src/zarnik/__init__.py" "$src/zarnik/py.typed" "$stage/zarnik/"
cp -L "$library" "$stage/zarnik/lib/"
printf '[bdist_wheel]\nplat_name = %s\n' "$platform" >"$stage/setup.cfg"

wheel=zarnik-$version-py3-none-$platform.whl
rm -f "$out/$wheel"
# Entries dated by the last commit, so that a wheel of the same sources
# and library is the same file.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s) \
  "$python" -m build --no-isolation --wheel --outdir "$out" "$stage" >"$stage/build.log" 2>&1 ||
  { cat "$stage/build.log"; die "the wheel for $platform did not build"; }
[ -f "$out/$wheel" ] || { ls "$out"; die "no $wheel"; }
say "$wheel ($(basename "$library"))"
