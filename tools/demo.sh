#!/usr/bin/env bash
# make demo: runs the monitor zrkmon (64-bit, under Wine) against the
# simulator with its demo scenario for about ten seconds, and leaves the
# samples as CSV and a plot as SVG in BUILD/demo/.
#
#   tools/demo.sh [BUILD]     (the Makefile passes WINEPREFIX and friends)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${DEMO_SECONDS:-10}

say() { printf 'demo: %s\n' "$*"; }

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

out=$build/demo
mkdir -p "$out"
rm -f "$out/demo.csv" "$out/demo.svg"
export ZRKSIM_SCENARIO
ZRKSIM_SCENARIO=$(winpath "$root/sim/scenarios/demo.zrk")

say "zrkmon against the simulator, scenario sim/scenarios/demo.zrk, ${seconds} s"
# The driver loads ftd2xx.dll from the application's folder: zrkmon runs
# from bin/, where the simulator is built next to the driver.
status=0
(cd "$bin" && "$wine" zrkmon.exe --time "$seconds" --read FWVER \
   --csv "$(winpath "$out/demo.csv")" --plot "$(winpath "$out/demo.svg")") || status=$?
echo
if [ -s "$out/demo.csv" ] && [ -s "$out/demo.svg" ]; then
  say "samples: $out/demo.csv ($(($(grep -vc '^#' "$out/demo.csv") - 1)) rows: time_s,channel,index,value, after '#' lines on the run)"
  say "plot:    $out/demo.svg (open it in a web browser, or make a PNG of it:"
  say "         rsvg-convert $out/demo.svg -o $out/demo.png, from librsvg2-bin)"
fi
exit $status
