#!/usr/bin/env bash
# The Linux archive as a customer gets it: unpacked into a folder of its
# own, the example host built against it and run against the simulator's
# demo scenario (two devices, gain 10).
#
#   sdk_linux_test.sh WHAT ARCHIVE_DIR
#
# WHAT:
#   archive    the files, stripped libraries and their debug information apart
#   pkgconfig  the example host through pkg-config zarnik
#   cmake      the example host through find_package(Zarnik)
#   python     the Python binding from the archive, given the SDK's top
#   zrkmon     bin/zrkmon --version and --scan over the simulator
#   manpage    share/man/man1/zrkmon.1 and the bash completion against
#              bin/zrkmon --help (check_manpage.py)
#   udev       lib/udev/rules.d/60-zrk.rules (check_udev_rules.py)
#   deb        the Debian package's metadata and files (check_deb.py)
#   deb_host   the package unpacked into a root of its own (dpkg -x): the
#              example host built from its docs through its pkg-config file
#              and through find_package(Zarnik), run with its libraries;
#              its zrkmon, through /usr/bin/zrkmon
#   wheel      the Python wheel beside the archive: its files and its
#              library the archive's; on this machine's architecture also
#              installed into a fresh virtual environment (with the
#              system's numpy) and a scientist's script run against it
# ARCHIVE_DIR holds zrk-driver-<version>-linux-ARCH.tar.gz,
# zrk-driver_<version>_DEBARCH.deb and the wheel (make dist, or the
# fixtures of this test).
#
# The archive of another architecture than this machine's (a cross
# build's), from the environment: ZRK_ARCH (x86_64 unless set) names it,
# ZRK_EMULATOR (a command and its arguments) runs its programs, ZRK_CC
# compiles for it and ZRK_TOOLCHAIN is its CMake toolchain file; OBJCOPY
# reads its files (check_archive.py).
set -euo pipefail
what=$1 archives=$2
here=$(cd "$(dirname "$0")" && pwd)
arch=${ZRK_ARCH:-x86_64}
read -r -a emulator <<<"${ZRK_EMULATOR:-}"

major=$(sed -n 's/^#define ZRK_VERSION_MAJOR \([0-9]*\).*/\1/p' "$here/../../include/zarnik.h")
minor=$(sed -n 's/^#define ZRK_VERSION_MINOR \([0-9]*\).*/\1/p' "$here/../../include/zarnik.h")
version=$major.$minor
case $arch in
x86_64) deb_arch=amd64 triplet=x86_64-linux-gnu ;;
aarch64) deb_arch=arm64 triplet=aarch64-linux-gnu ;;
esac
deb=$archives/zrk-driver_${version}_$deb_arch.deb
base=zrk-driver-$version-linux-$arch
main=$archives/$base.tar.gz
symbols=$archives/$base-symbols.tar.gz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sdk=$work/$base
case $what in
deb*) ;;
*)
  tar -xzf "$main" -C "$work"
  [ -d "$sdk" ] || { echo "the archive holds no folder $base"; exit 1; }
  # The driver on the search path, the simulator and its demo scenario in
  # place of FTDI's library.
  export LD_LIBRARY_PATH=$sdk/lib:$sdk/sim ZRKSIM_SCENARIO=$sdk/sim/scenarios/demo.zrk
  ;;
esac

run_host() {
  local out=$work/out.txt
  if ! "${emulator[@]}" "$1" >"$out" 2>&1; then
    cat "$out"
    echo "$1 failed"
    exit 1
  fi
  cat "$out"
  grep -q "^driver version ${version//./\\.}" "$out" || { echo "no driver version"; exit 1; }
  grep -q '^devices: 2' "$out" || { echo "not the demo's two devices"; exit 1; }
  grep -q '^gain: 10$' "$out" || { echo "not the demo's gain"; exit 1; }
  grep -Eq '^samples in 2 s: [1-9]' "$out" || { echo "no samples"; exit 1; }
}

# A host linked with the driver records its soname (libzarnik.so.MAJOR),
# not the name the linker took: a later minor version replaces the file
# under it, and a new major version can sit beside it.
needs_soname() {
  readelf -d "$1" | grep -F "(NEEDED)" | tee "$work/needed.txt"
  grep -qF "[libzarnik.so.$major]" "$work/needed.txt" || { echo "$1 does not record the soname libzarnik.so.$major"; exit 1; }
}

# The example host SOURCE built with pkg-config's FLAGS, or through
# find_package(Zarnik) from the prefix PREFIX; checked and run.
host_by_flags() { # SOURCE FLAGS...
  local source=$1
  shift
  "${ZRK_CC:-cc}" -std=c11 -Wall -Wextra -Werror "$source" "$@" -o "$work/host"
  needs_soname "$work/host"
  run_host "$work/host"
}
host_by_cmake() { # PREFIX SOURCE
  rm -rf "$work/build"
  cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$1" \
    ${ZRK_TOOLCHAIN:+-DCMAKE_TOOLCHAIN_FILE="$ZRK_TOOLCHAIN"} \
    -DZRK_HOST_SOURCE="$2" >"$work/configure.txt" 2>&1 ||
    { cat "$work/configure.txt"; exit 1; }
  grep 'Zarnik 2' "$work/configure.txt"
  cmake --build "$work/build" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }
  needs_soname "$work/build/host"
  run_host "$work/build/host"
}
# zrkmon ZRKMON lists the demo's two ZRK devices.
scans_demo() {
  "${emulator[@]}" "$1" --scan | tee "$work/scan.txt"
  grep -q "the driver would number 2" "$work/scan.txt" || { echo "not the demo's two ZRK devices"; exit 1; }
}

case $what in
archive)
  mkdir "$work/symbols"
  tar -xzf "$symbols" -C "$work/symbols"
  python3 "$here/check_archive.py" "$sdk" "$work/symbols/$base"
  ;;
pkgconfig)
  flags=$(PKG_CONFIG_PATH="$sdk/lib/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config --cflags --libs zarnik)
  echo "pkg-config zarnik: $flags"
  version=${base#zrk-driver-}
  version=${version%-linux-"$arch"}
  [ "$(PKG_CONFIG_PATH="$sdk/lib/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config --modversion zarnik)" = "$version" ] ||
    { echo "zarnik.pc does not say version $version"; exit 1; }
  # shellcheck disable=SC2086
  host_by_flags "$sdk/examples/minimal_host_linux.c" $flags
  ;;
cmake)
  host_by_cmake "$sdk" "$sdk/examples/minimal_host_linux.c"
  ;;
python)
  python3 -B - "$sdk" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/bindings/python")
import zarnik
with zarnik.Zarnik(sys.argv[1]) as zrk:  # the SDK's top: the driver is in lib/
    assert zrk.open(queue=0) == 2, "not the demo's two devices"
    zrk.command_mode()
    assert zrk.read("GAIN") == 10.0, "not the demo's gain"
    zrk.execute("RST")
    got = 0
    for _ in range(50):
        got += len(zrk.read_samples(4096, timeout_ms=100)[0])
        if got:
            break
    assert got, "no samples"
print("the Python binding from the archive: ok")
PY
  ;;
zrkmon)
  "${emulator[@]}" "$sdk/bin/zrkmon" --version | tee "$work/version.txt"
  grep -q "^driver: libzarnik.so 2\.1" "$work/version.txt" || { echo "zrkmon did not load the archive's driver"; exit 1; }
  scans_demo "$sdk/bin/zrkmon"
  ;;
manpage)
  "${emulator[@]}" "$sdk/bin/zrkmon" --help >"$work/help.txt"
  python3 "$here/check_manpage.py" "$work/help.txt" "$sdk/share/man/man1/zrkmon.1" \
    "$sdk/share/bash-completion/completions/zrkmon" "$version"
  ;;
udev)
  python3 "$here/check_udev_rules.py" "$sdk/lib/udev/rules.d/60-zrk.rules"
  ;;
deb)
  python3 "$here/check_deb.py" "$deb" "$version" "$deb_arch" "$triplet"
  ;;
deb_host)
  root=$work/root
  dpkg -x "$deb" "$root"
  lib=$root/usr/lib/$triplet
  export LD_LIBRARY_PATH=$lib:$lib/zrk-driver/sim ZRKSIM_SCENARIO=$lib/zrk-driver/sim/scenarios/demo.zrk
  # Installed, the file names the real prefix; here it is the root's.
  pc() { PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config "$@" zarnik; }
  [ "$(pc --variable=libdir)" = "/usr/lib/$triplet" ] || { echo "zarnik.pc's libdir is $(pc --variable=libdir)"; exit 1; }
  flags=$(pc --define-variable=prefix="$root/usr" --cflags --libs)
  echo "pkg-config zarnik: $flags"
  example=$root/usr/share/doc/zrk-driver/examples/minimal_host_linux.c
  # shellcheck disable=SC2086
  host_by_flags "$example" $flags
  host_by_cmake "$root/usr" "$example"
  # /usr/bin/zrkmon leads to zrkmon's folder, where the driver is linked.
  "${emulator[@]}" "$root/usr/bin/zrkmon" --version | tee "$work/version.txt"
  grep -q "^driver: libzarnik.so $version, .*(/.*/usr/lib/$triplet/zrk-driver/libzarnik.so)" "$work/version.txt" ||
    { echo "zrkmon did not load the package's driver"; exit 1; }
  scans_demo "$root/usr/bin/zrkmon"
  ;;
wheel)
  wheel=$(ls "$archives"/zarnik-*-py3-none-manylinux_2_31_"$arch".whl)
  version=${base#zrk-driver-}
  version=${version%-linux-"$arch"}
  [ "$(basename "$wheel")" = "zarnik-$version-py3-none-manylinux_2_31_$arch.whl" ] ||
    { echo "$(basename "$wheel") is not the archive's version $version"; exit 1; }
  mkdir "$work/wheel"
  unzip -q "$wheel" -d "$work/wheel"
  for f in zarnik/__init__.py zarnik/py.typed zarnik/lib/libzarnik.so; do
    [ -f "$work/wheel/$f" ] || { echo "the wheel lacks $f"; exit 1; }
  done
  cmp "$work/wheel/zarnik/lib/libzarnik.so" "$sdk/lib/libzarnik.so" ||
    { echo "the wheel's libzarnik.so is not the archive's"; exit 1; }
  grep -qx "Tag: py3-none-manylinux_2_31_$arch" "$work/wheel/zarnik-$version.dist-info/WHEEL" ||
    { echo "the wheel's tag is not py3-none-manylinux_2_31_$arch"; exit 1; }
  grep -qx "Version: $version" "$work/wheel/zarnik-$version.dist-info/METADATA" ||
    { echo "the wheel's metadata is not version $version"; exit 1; }
  echo "$(basename "$wheel"): the archive's library, tag and version"
  [ ${#emulator[@]} -eq 0 ] || exit 0  # no Python of the target here
  # Debian's interpreter, which has numpy; pip of the environment
  # installs the wheel alone, offline.
  /usr/bin/python3 -m venv --system-site-packages "$work/venv"
  "$work/venv/bin/python" -m pip install --no-index --no-cache-dir --disable-pip-version-check -q "$wheel"
  # The driver must come from the wheel: only the simulator on the path.
  (cd "$work" && LD_LIBRARY_PATH=$sdk/sim "$work/venv/bin/python" -B "$here/scientist.py") | tee "$work/out.txt"
  expect() { grep -Eq "$1" "$work/out.txt" || { echo "the script did not print: $1"; exit 1; }; }
  expect "^driver $work/venv/lib/python3[.0-9]*/site-packages/zarnik/lib\$"
  expect '^devices 2$'
  expect '^gain 10.0$'
  expect '^shape 8 float32$'
  # A round cut short by the command mode at most, before the restart.
  expect '^incomplete rows [01]$'
  # The demo streams 3200 frames/s, 400 rounds of the eight channels.
  expect '^rows per second [34][0-9][0-9]$'
  expect '^blocks 5 rows [1-9][0-9]* lost 0$'
  ;;
*)
  echo "unknown test $what"
  exit 1
  ;;
esac
