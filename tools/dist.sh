#!/usr/bin/env bash
# make dist: the SDK in DIST, from the 64- and 32-bit builds in BUILD.
#
#   tools/dist.sh BUILD DIST
#
#   DIST/include/zarnik.h zarnik_client.h
#   DIST/x64/  Zarnik64.dll Zarnik64.def libZarnik64.a Zarnik64.lib zrkmon.exe zrkscope.exe
#   DIST/x86/  Zarnik32.dll Zarnik32.def libZarnik32.a Zarnik32.lib zrkmon.exe zrkscope.exe
#   DIST/sim/  x64/ftd2xx.dll x86/ftd2xx.dll (each with a zrksim.zrk whose
#              statements are commented out) zrksim.h zrksim_client.h
#              README.md scenarios/*.zrk
#   DIST/examples/minimal_host.c  node/*.js
#   DIST/bindings/python/ (the package: pyproject.toml, zarnik/)  csharp/ (Zarnik.cs, Zarnik.csproj)
#                 node/ (package.json, zarnik.js, index.d.ts) (tools/dist-bindings.sh)
#   DIST/lib/cmake/Zarnik/  ZarnikConfig.cmake ZarnikConfigVersion.cmake
#   DIST/lib/pkgconfig/     zarnik64.pc zarnik32.pc
#   DIST/docs/host-guide.md other-languages.md simulator.md
#   DIST/README.md LICENSE CHANGELOG.md
#
# and beside the tree, of the same content:
#
#   DIST/zrk-driver-<version>-windows.zip          the tree, in a folder of that name
#   DIST/zrk-driver-<version>-windows-symbols.zip  the debug information
#   DIST/zarnik-<version>-py3-none-win_amd64.whl   the Python package with Zarnik64.dll
#   DIST/zarnik-<version>-py3-none-win32.whl       and with Zarnik32.dll (tools/dist-wheel.sh)
#
# and, when BUILD/native holds libzarnik.so, the Linux SDK's archives
# (tools/dist-linux.sh), and those for aarch64 when BUILD/aarch64 does:
#
#   DIST/zrk-driver-<version>-linux-x86_64.tar.gz  DIST/zrk-driver-<version>-linux-x86_64-symbols.tar.gz
#   DIST/zrk-driver-<version>-linux-aarch64.tar.gz DIST/zrk-driver-<version>-linux-aarch64-symbols.tar.gz
#   DIST/zarnik-<version>-py3-none-manylinux_2_31_x86_64.whl (and _aarch64)
#
# and last the C# binding's NuGet package with the driver of each system:
#
#   DIST/Zarnik.<version>.0.nupkg  lib/net45/Zarnik.dll, runtimes/{win-x64,win-x86,linux-x64,linux-arm64}/native/
#
# and with each the Debian package of that architecture (tools/dist-deb.sh,
# from the build's install rules):
#
#   DIST/zrk-driver_<version>_amd64.deb  DIST/zrk-driver_<version>_arm64.deb
#
# The DLLs and executables in the tree are stripped. Each one's debug
# information is a file of its own (x64/Zarnik64.dll.debug, ...) in the
# symbols archive, at the same path as its binary, and the binary names it
# with its checksum in a .gnu_debuglink section: unpacked over the SDK,
# each debug file sits beside its binary, where gdb looks for it.
#
# ZarnikNN.lib is the MSVC-format import library of the build (made with
# LLVM's dlltool; the test msvc_host links a host against it with lld-link
# and runs it).
# The simulator stays in sim/, never next to the driver: a host that finds
# it in its folder would talk to simulated devices instead of FTDI's.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
dist=${2:-dist}
case $build in /*) ;; *) build=$root/$build ;; esac
case $dist in /*) ;; *) dist=$root/$dist ;; esac

say() { printf 'dist: %s\n' "$*"; }
die() { printf 'dist: %s\n' "$*" >&2; exit 1; }

rm -rf "$dist"
mkdir -p "$dist/include" "$dist/sim/scenarios" "$dist/examples" "$dist/docs"
cp "$root/include/zarnik.h" "$root/include/zarnik_client.h" "$dist/include/"
cp "$root/sim/zrksim.h" "$root/sim/zrksim_client.h" "$root/sim/README.md" "$dist/sim/"
cp "$root/sim/scenarios/"*.zrk "$dist/sim/scenarios/"
cp "$root/examples/minimal_host.c" "$dist/examples/"
mkdir -p "$dist/examples/node"
cp "$root/examples/node/"*.js "$dist/examples/node/"
cp "$root/docs/host-guide.md" "$root/docs/other-languages.md" "$root/docs/simulator.md" "$dist/docs/"
cp "$root/tools/sdk/README.md" "$root/LICENSE" "$root/CHANGELOG.md" "$dist/"

# The version: the public header's macros, as the DLLs' resources have it.
major=$(sed -n 's/^#define ZRK_VERSION_MAJOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
minor=$(sed -n 's/^#define ZRK_VERSION_MINOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
[ -n "$major" ] && [ -n "$minor" ] || die "no ZRK_VERSION_MAJOR/MINOR in include/zarnik.h"
version=$major.$minor
grep -q "^## \[$version\]" "$root/CHANGELOG.md" || die "CHANGELOG.md has no entry for $version"

# Build-system files: a CMake package and pkg-config files, relocatable.
mkdir -p "$dist/lib/cmake/Zarnik" "$dist/lib/pkgconfig"
cp "$root/tools/sdk/ZarnikConfig.cmake" "$dist/lib/cmake/Zarnik/"
sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/$major/g" "$root/tools/sdk/ZarnikConfigVersion.cmake.in" \
  >"$dist/lib/cmake/Zarnik/ZarnikConfigVersion.cmake"
for bits in 64 32; do
  if [ $bits = 64 ]; then arch=x64; else arch=x86; fi
  sed -e "s/@VERSION@/$version/g" -e "s/@BITS@/$bits/g" -e "s/@ARCH@/$arch/g" -e "s/@NAME@/Zarnik$bits/g" \
    "$root/tools/sdk/zarnik.pc.in" >"$dist/lib/pkgconfig/zarnik$bits.pc"
done

# The bindings for other languages, as sources.
bash "$root/tools/dist-bindings.sh" "$dist"

check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT

# The export names a PE file carries, one per line, sorted.
exports() { "$1-objdump" -p "$2" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^\t\[/{print $NF} on&&/^$/{on=0}' | sort; }

for arch in x64 x86; do
  if [ $arch = x64 ]; then bits=64 triplet=x86_64-w64-mingw32; else bits=32 triplet=i686-w64-mingw32; fi
  name=Zarnik$bits
  bin=$build/win$bits/bin
  for f in "$bin/$name.dll" "$bin/$name.def" "$bin/zrkmon.exe" "$bin/zrkscope.exe" "$bin/ftd2xx.dll" \
           "$build/win$bits/lib/$name.lib"; do
    [ -f "$f" ] || die "missing $f (run make win$bits)"
  done
  mkdir -p "$dist/$arch" "$dist/sim/$arch"
  cp "$bin/$name.dll" "$bin/zrkmon.exe" "$bin/zrkscope.exe" "$build/win$bits/lib/$name.lib" "$dist/$arch/"
  cp "$bin/ftd2xx.dll" "$root/sim/zrksim.zrk" "$dist/sim/$arch/"

  # The export list the DLL was linked with. The 32-bit one names the
  # stdcall decorations (INITIALISE@4) that the header's declarations link
  # against; -k makes the import library import them undecorated, as the
  # DLL exports them.
  cp "$bin/$name.def" "$dist/$arch/$name.def"
  kill_at=()
  [ $bits = 32 ] && kill_at=(-k)
  "$triplet-dlltool" -d "$dist/$arch/$name.def" -l "$dist/$arch/lib$name.a" "${kill_at[@]}"

  # The list must be what the DLL exports.
  listed=$(awk '/^EXPORTS/{on=1;next} on&&NF{n=$1; gsub(/"/,"",n); sub(/@.*/,"",n); print n}' "$dist/$arch/$name.def" | sort)
  [ "$listed" = "$(exports "$triplet" "$dist/$arch/$name.dll")" ] || die "$name.def does not match the exports of $name.dll"

  # A host links against the SDK alone and imports the undecorated names.
  "$triplet-gcc" -std=c99 -Wall -Wextra -Werror -I "$dist/include" "$dist/examples/minimal_host.c" \
    -L "$dist/$arch" -l"$name" -o "$check/minimal_host_$arch.exe"
  imported=$("$triplet-objdump" -p "$check/minimal_host_$arch.exe" |
             awk -v dll="$name.dll" '$0 ~ "DLL Name: "dll {on=1;next} on&&/DLL Name:/{on=0} on&&NF==3&&$2~/^[0-9]+$/{print $3}')
  [ -n "$imported" ] || die "the example does not import $name.dll"
  if grep -q @ <<<"$imported"; then die "the example imports decorated names from $name.dll"; fi
  say "$arch: $name.dll, $name.def, lib$name.a (the example links), $name.lib, zrkmon.exe, zrkscope.exe, sim/$arch/ftd2xx.dll"
done

# Debug information apart: X.debug beside X in the symbols tree, linked
# from the stripped X by name and checksum.
symbols=$check/symbols
for arch in x64 x86; do
  if [ $arch = x64 ]; then triplet=x86_64-w64-mingw32; else triplet=i686-w64-mingw32; fi
  for f in "$dist/$arch/"*.dll "$dist/$arch/"*.exe "$dist/sim/$arch/ftd2xx.dll"; do
    rel=${f#"$dist/"}
    mkdir -p "$symbols/$(dirname "$rel")"
    "$triplet-objcopy" --only-keep-debug "$f" "$symbols/$rel.debug"
    "$triplet-strip" --strip-all "$f"
    # The link names the file; it is made beside the binary, where the
    # checksum is taken from.
    cp "$symbols/$rel.debug" "$f.debug"
    (cd "$(dirname "$f")" && "$triplet-objcopy" --add-gnu-debuglink="$(basename "$f").debug" "$(basename "$f")")
    rm "$f.debug"
  done
done

base=zrk-driver-$version-windows
stage=$check/stage
mkdir -p "$stage"
cp -a "$dist" "$stage/$base"
(cd "$stage" && zip -q -r -X "$dist/$base.zip" "$base")
(cd "$symbols" && zip -q -r -X "$dist/$base-symbols.zip" .)
say "archives: $base.zip, $base-symbols.zip"

# The Python package's wheels for Windows beside the archives, each with
# the stripped DLL of its bitness.
bash "$root/tools/dist-wheel.sh" win_amd64 "$dist/x64/Zarnik64.dll" "$dist"
bash "$root/tools/dist-wheel.sh" win32 "$dist/x86/Zarnik32.dll" "$dist"

say "SDK in $dist"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  |')

# The Linux SDK's archives beside these, from the native build.
if [ -f "$build/native/lib/libzarnik.so" ]; then
  bash "$root/tools/dist-linux.sh" "$build" "$dist"
  bash "$root/tools/dist-deb.sh" "$build" "$dist"
else
  say "no $build/native/lib/libzarnik.so: no Linux archive (make native)"
fi
if [ -f "$build/aarch64/lib/libzarnik.so" ]; then
  bash "$root/tools/dist-linux.sh" "$build" "$dist" aarch64
  bash "$root/tools/dist-deb.sh" "$build" "$dist" aarch64
else
  say "no $build/aarch64/lib/libzarnik.so: no aarch64 Linux archive (make aarch64)"
fi

# The C# binding's NuGet package beside the archives, with the stripped
# driver of every system built: the DLLs of this tree and the libraries
# of the Linux archives (tools/dist-nuget.sh).
runtimes=("win-x64=$dist/x64/Zarnik64.dll" "win-x86=$dist/x86/Zarnik32.dll")
for linux in x86_64:linux-x64 aarch64:linux-arm64; do
  archive=$dist/zrk-driver-$version-linux-${linux%%:*}.tar.gz
  if [ -f "$archive" ]; then
    mkdir -p "$check/${linux%%:*}"
    tar -xzf "$archive" -C "$check/${linux%%:*}"
    runtimes+=("${linux#*:}=$check/${linux%%:*}/zrk-driver-$version-linux-${linux%%:*}/lib/libzarnik.so")
  else
    say "no $(basename "$archive"): the NuGet package has no ${linux#*:}"
  fi
done
bash "$root/tools/dist-nuget.sh" "$dist" "${runtimes[@]}"
