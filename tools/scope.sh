#!/usr/bin/env bash
# make scope: runs the scope window zrkscope (64-bit, under Wine) against
# the simulator with its demo scenario, on this machine's display.
#
#   tools/scope.sh [BUILD [ZRKSCOPE OPTIONS...]]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case $build in /*) ;; *) build=$root/$build ;; esac

say() { printf 'scope: %s\n' "$*"; }

if [ -z "${DISPLAY:-}" ]; then
  say "no display here (DISPLAY is not set): zrkscope is a window and needs one."
  say "Run make scope on a desktop; make test checks zrkscope on a virtual display."
  exit 0
fi

cmake --build "$build/win64" --target zrkscope >/dev/null
bin=$build/win64/bin
for f in zrkscope.exe Zarnik64.dll ftd2xx.dll; do
  [ -f "$bin/$f" ] || { say "missing $bin/$f"; exit 1; }
done
# The null graphics driver of the test prefix shows nothing: this prefix
# keeps Wine's X11 driver (tools/setup.sh makes it).
export WINEPREFIX=$build/wineprefix-x11 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/.zrk-ready" ] || { say "no Wine prefix $WINEPREFIX (run make setup)"; exit 1; }

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
# Drive Z: is the Unix root in a default prefix.
export ZRKSIM_SCENARIO="Z:${root//\//\\}\\sim\\scenarios\\demo.zrk"
say "zrkscope against the simulator, scenario sim/scenarios/demo.zrk (F1 lists the keys, Ctrl+Q closes)"
cd "$bin" && exec "$wine" zrkscope.exe "$@"
