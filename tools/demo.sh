#!/usr/bin/env bash
# make demo: runs the monitor zrkmon against the simulator with its demo
# scenario for about ten seconds, and leaves the samples as CSV and a plot
# as SVG in BUILD/demo/ (and as PNG when rsvg-convert is there).
#
#   tools/demo.sh [BUILD] [native|wine]
#
# native (make demo): zrkmon, libzarnik.so and the simulator's
# libftd2xx.so of the lean native build in BUILD/demo-native (no tests,
# so it needs only a compiler and CMake). wine (make demo-wine): the
# Windows zrkmon.exe of BUILD/win64 under Wine (the Makefile passes
# WINEPREFIX and friends).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
how=${2:-native}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${DEMO_SECONDS:-10}

say() { printf 'demo: %s\n' "$*"; }

out=$build/demo
mkdir -p "$out"
rm -f "$out/demo.csv" "$out/demo.svg" "$out/demo.png"
scenario=$root/sim/scenarios/demo.zrk
status=0

case $how in
native)
  bin=$build/demo-native/bin
  for f in zrkmon libzarnik.so libftd2xx.so; do
    [ -f "$bin/$f" ] || { say "missing $bin/$f"; exit 1; }
  done
  say "zrkmon against the simulator, scenario sim/scenarios/demo.zrk, ${seconds} s"
  # zrkmon loads the driver from its own folder, and the driver the
  # simulator's libftd2xx.so beside itself, where the build puts it.
  ZRKSIM_SCENARIO=$scenario "$bin/zrkmon" --time "$seconds" --read FWVER \
    --csv "$out/demo.csv" --plot "$out/demo.svg" || status=$?
  ;;
wine)
  # The win64 build makes zrkmon with everything else; make sure of it.
  cmake --build "$build/win64" --target zrkmon >/dev/null
  bin=$build/win64/bin
  for f in zrkmon.exe Zarnik64.dll ftd2xx.dll; do
    [ -f "$bin/$f" ] || { say "missing $bin/$f"; exit 1; }
  done
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
  # Windows paths for Wine: drive Z: is the Unix root in a default prefix.
  winpath() {
    local z=${WINEPREFIX:-$HOME/.wine}/dosdevices/z:
    if [ "$(readlink "$z" 2>/dev/null)" = / ]; then
      printf 'Z:%s' "${1//\//\\}"
    else
      winepath -w "$1" 2>/dev/null
    fi
  }
  say "zrkmon.exe under Wine against the simulator, scenario sim/scenarios/demo.zrk, ${seconds} s"
  # The driver loads ftd2xx.dll from the application's folder: zrkmon runs
  # from bin/, where the simulator is built next to the driver.
  (cd "$bin" && ZRKSIM_SCENARIO=$(winpath "$scenario") "$wine" zrkmon.exe --time "$seconds" --read FWVER \
     --csv "$(winpath "$out/demo.csv")" --plot "$(winpath "$out/demo.svg")") || status=$?
  ;;
*)
  say "no way to run the demo called '$how' (native, wine)"
  exit 1
  ;;
esac

echo
if [ -s "$out/demo.csv" ] && [ -s "$out/demo.svg" ]; then
  say "samples: $out/demo.csv ($(($(grep -vc '^#' "$out/demo.csv") - 1)) rows: time_s,channel,index,value, after '#' lines on the run)"
  say "plot:    $out/demo.svg (open it in a web browser)"
  if command -v rsvg-convert >/dev/null && rsvg-convert "$out/demo.svg" -o "$out/demo.png"; then
    say "         $out/demo.png"
  else
    say "         (no rsvg-convert, from librsvg2-bin, for a PNG of it)"
  fi
fi
exit $status
