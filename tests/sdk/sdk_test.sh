#!/usr/bin/env bash
# The SDK archive as a customer gets it: unpacked into a folder of its
# own, a host built against it and run under Wine against the simulator.
#
#   sdk_test.sh WHAT BITS WINE ARCHIVE_DIR [NODE_TREE]
#
# WHAT:
#   archive    the archive's files, and the debug information apart: each
#              stripped binary links to its .debug file in the symbols
#              archive by name and checksum
#   cmake      the example host through find_package(Zarnik) (MinGW)
#   pkgconfig  the example host through pkg-config zarnikNN
#   as-written the build lines of the example's own comment, run from the
#              SDK's top folder as they stand
#   node       npm install of bindings/node, then its test host
#   wheels     the Python wheels beside the archive: each carries the
#              archive's DLL of its bitness, with its tag and version
#   nuget      the NuGet package beside the archive: the drivers of the
#              Windows and Linux archives in runtimes/<rid>/native; a host
#              compiled against its lib/net45 assembly runs under Mono
#              against its Linux driver and the Linux archive's simulator
# ARCHIVE_DIR holds zrk-driver-<version>-windows.zip (make dist, or the
# fixture of this test).
set -euo pipefail
what=$1 bits=$2 wine=$3 archives=$4 node_tree=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$bits" = 64 ]; then arch=x64 triplet=x86_64-w64-mingw32; else arch=x86 triplet=i686-w64-mingw32; fi

main_zip=$(ls "$archives"/zrk-driver-*-windows.zip)
symbols_zip=$(ls "$archives"/zrk-driver-*-windows-symbols.zip)
base=$(basename "$main_zip" .zip)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$main_zip" -d "$work"
sdk=$work/$base
[ -d "$sdk" ] || { echo "the archive holds no folder $base"; exit 1; }

winpath() { printf 'Z:%s' "${1//\//\\}"; }
export ZRKSIM_SCENARIO
ZRKSIM_SCENARIO=$(winpath "$sdk/sim/scenarios/demo.zrk")

# Runs the example host in FOLDER (driver and simulator beside it) and
# checks what it printed.
run_host() {
  local folder=$1 exe=$2
  local out=$work/out.txt
  if ! (cd "$folder" && "$wine" "$exe" >"$out" 2>&1); then
    cat "$out"
    echo "$exe failed"
    exit 1
  fi
  # Wine's console output ends its lines in CR LF.
  sed -i 's/\r$//' "$out"
  cat "$out"
  grep -q '^driver version 2\.1' "$out" || { echo "no driver version"; exit 1; }
  grep -q '^devices: 2' "$out" || { echo "not the demo's two devices"; exit 1; }
  grep -q '^gain: 10$' "$out" || { echo "not the demo's gain"; exit 1; }
  grep -Eq '^samples in 2 s: [1-9]' "$out" || { echo "no samples"; exit 1; }
}

# The driver's and the simulator's DLLs of this bitness into FOLDER.
beside() {
  cp "$sdk/$arch/Zarnik$bits.dll" "$sdk/sim/$arch/ftd2xx.dll" "$1/"
}

case $what in
archive)
  unzip -q "$symbols_zip" -d "$work/symbols"
  python3 "$here/check_archive.py" "$triplet-objdump" "$sdk" "$work/symbols" "$arch" "$root/README.md"
  ;;
cmake)
  cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$([ "$bits" = 64 ] && echo x86_64 || echo i686).cmake" \
    -DCMAKE_PREFIX_PATH="$sdk" -DZRK_HOST_SOURCE="$sdk/examples/minimal_host.c" >"$work/configure.txt" 2>&1 ||
    { cat "$work/configure.txt"; exit 1; }
  grep 'Zarnik 2' "$work/configure.txt"
  cmake --build "$work/build" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }
  run_host "$work/build" host.exe
  ;;
pkgconfig)
  mkdir "$work/host"
  flags=$(PKG_CONFIG_PATH="$sdk/lib/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config --cflags --libs "zarnik$bits")
  echo "pkg-config zarnik$bits: $flags"
  # shellcheck disable=SC2086
  "$triplet-gcc" -std=c99 -Wall -Wextra -Werror "$sdk/examples/minimal_host.c" $flags -o "$work/host/host.exe"
  beside "$work/host"
  run_host "$work/host" host.exe
  ;;
as-written)
  # The comment's line for this compiler, word for word.
  line=$(sed -n "s/^ \*   \($triplet-gcc .*\)$/\1/p" "$sdk/examples/minimal_host.c")
  [ -n "$line" ] || { echo "no $triplet-gcc line in the example's comment"; exit 1; }
  echo "from the SDK's top folder: $line"
  (cd "$sdk" && eval "$line")
  [ -f "$sdk/a.exe" ] || { echo "the line made no a.exe"; exit 1; }
  mkdir "$work/host"
  mv "$sdk/a.exe" "$work/host/"
  beside "$work/host"
  run_host "$work/host" a.exe
  ;;
node)
  [ -d "$node_tree" ] || { echo "no Node.js for Windows in $node_tree (run tools/setup.sh)"; exit 1; }
  node=$(echo "$node_tree"/node_modules/node-win-*/bin/node.exe)
  mkdir "$work/project" "$work/run"
  echo '{"name": "zarnik-host", "version": "1.0.0", "private": true}' >"$work/project/package.json"
  # A copy of the folder, with koffi from npm's cache (tools/setup.sh put
  # it there); koffi's Windows binary comes from the set-up's tree.
  (cd "$work/project" && npm install --offline --install-links --no-audit --no-fund --ignore-scripts \
     --loglevel=error "$sdk/bindings/node") >"$work/npm.txt" 2>&1 || { cat "$work/npm.txt"; exit 1; }
  [ -f "$work/project/node_modules/zarnik/zarnik.js" ] || { echo "npm installed no zarnik package"; exit 1; }
  [ -f "$work/project/node_modules/zarnik/index.d.ts" ] || { echo "npm installed the package without index.d.ts"; exit 1; }
  beside "$work/run"
  # The second load names the SDK's top folder; this copy of the SDK gets
  # the simulator beside its driver for it.
  cp "$sdk/sim/$arch/ftd2xx.dll" "$sdk/$arch/"
  # Under Wine, Node's stdout must be a file, not the pipe ctest reads.
  if ! (cd "$work/run" && NODE_PATH="$(winpath "$work/project/node_modules");$(winpath "$node_tree/node_modules")" \
        "$wine" "$node" "$(winpath "$here/node_binding_host.js")" "$(winpath "$work/run")" "$(winpath "$sdk")" \
        >"$work/out.txt" 2>&1); then
    cat "$work/out.txt"
    echo "the Node.js host failed"
    exit 1
  fi
  cat "$work/out.txt"
  grep -q '^binding ok$' "$work/out.txt" || { echo "the host did not finish"; exit 1; }
  ;;
wheels)
  version=${base#zrk-driver-}
  version=${version%-windows}
  for pair in win_amd64:x64/Zarnik64.dll win32:x86/Zarnik32.dll; do
    tag=${pair%%:*} dll=${pair#*:}
    wheel=$archives/zarnik-$version-py3-none-$tag.whl
    [ -f "$wheel" ] || { echo "no $(basename "$wheel") beside the archive"; exit 1; }
    rm -rf "$work/wheel"
    unzip -q "$wheel" -d "$work/wheel"
    for f in zarnik/__init__.py zarnik/py.typed "zarnik/lib/$(basename "$dll")"; do
      [ -f "$work/wheel/$f" ] || { echo "$(basename "$wheel") lacks $f"; exit 1; }
    done
    [ "$(ls "$work/wheel/zarnik/lib")" = "$(basename "$dll")" ] || { echo "$(basename "$wheel") carries more than its DLL"; exit 1; }
    cmp "$work/wheel/zarnik/lib/$(basename "$dll")" "$sdk/$dll" || { echo "$(basename "$wheel"): not the archive's $dll"; exit 1; }
    grep -qx "Tag: py3-none-$tag" "$work/wheel/zarnik-$version.dist-info/WHEEL" || { echo "$(basename "$wheel"): tag"; exit 1; }
    grep -qx "Version: $version" "$work/wheel/zarnik-$version.dist-info/METADATA" || { echo "$(basename "$wheel"): version"; exit 1; }
    echo "$(basename "$wheel"): the archive's $dll"
  done
  ;;
nuget)
  version=${base#zrk-driver-}
  version=${version%-windows}
  package=$archives/Zarnik.$version.0.nupkg
  [ -f "$package" ] || { echo "no $(basename "$package") beside the archive"; exit 1; }
  mkdir "$work/package" "$work/linux"
  unzip -q "$package" -d "$work/package"
  for linux in x86_64 aarch64; do
    linux_archive=$archives/zrk-driver-$version-linux-$linux.tar.gz
    [ -f "$linux_archive" ] || { echo "no $(basename "$linux_archive") (make native aarch64 before the test)"; exit 1; }
    tar -xzf "$linux_archive" -C "$work/linux"
  done
  for pair in "win-x64:$sdk/x64/Zarnik64.dll" "win-x86:$sdk/x86/Zarnik32.dll" \
              "linux-x64:$work/linux/zrk-driver-$version-linux-x86_64/lib/libzarnik.so" \
              "linux-arm64:$work/linux/zrk-driver-$version-linux-aarch64/lib/libzarnik.so"; do
    rid=${pair%%:*} from=${pair#*:}
    packed=$work/package/runtimes/$rid/native/$(basename "$from")
    [ -f "$packed" ] || { echo "the package lacks runtimes/$rid/native/$(basename "$from")"; exit 1; }
    cmp "$packed" "$from" || { echo "runtimes/$rid/native/$(basename "$from") is not the archive's"; exit 1; }
    echo "runtimes/$rid/native/$(basename "$from"): the archive's"
  done
  grep -q "<version>$version.0</version>" "$work/package/Zarnik.nuspec" || { echo "the package is not version $version.0"; exit 1; }
  mkdir "$work/host"
  mcs -warnaserror+ -r:"$work/package/lib/net45/Zarnik.dll" -out:"$work/host/PackageHost.exe" \
    "$root/tests/bindings/csharp/LinuxHost.cs"
  # The Linux archive's simulator on the search path, no scenario: the
  # host scripts the devices itself.
  LD_LIBRARY_PATH=$work/linux/zrk-driver-$version-linux-x86_64/sim ZRKSIM_SCENARIO= \
    MONO_PATH=$work/package/lib/net45 mono "$work/host/PackageHost.exe" | tee "$work/out.txt"
  grep -qx "driver folder: $work/package/runtimes/linux-x64/native" "$work/out.txt" ||
    { echo "the driver did not come from the package"; exit 1; }
  ;;
*)
  echo "unknown test $what"
  exit 1
  ;;
esac
