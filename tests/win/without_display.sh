#!/bin/sh
# Runs a test program in a Wine prefix on the X11 driver with no display,
# where no window can be made: the session a service runs in on Windows.
#
#   without_display.sh PREFIX WINE PROGRAM [ARGS...]
#
# The prefix is the scope tests' (tools/setup.sh makes it); its wine server
# is started and ended here, detached from our output so that ctest does
# not wait for it.
set -u
prefix=$1
shift
if [ ! -f "$prefix/.zrk-ready" ]; then
  echo "no Wine prefix $prefix (tools/setup.sh makes it)"
  exit 1
fi
unset DISPLAY
export WINEPREFIX="$prefix" WINEDEBUG=-all ZRK_EXPECT_NO_WINDOW=1
wineserver -p </dev/null >/dev/null 2>&1
"$@"
rc=$?
wineserver -k </dev/null >/dev/null 2>&1
exit $rc
