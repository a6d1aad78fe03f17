#!/usr/bin/env bash
# One example Node.js host under Wine against the scenario node_host.zrk;
# then checks what it printed and the samples it took.
#
#   node_host_test.sh WINE NODE_TREE HOST.js BIN_DIR SAMPLES
#
# NODE_TREE is where tools/setup.sh installed node.exe and koffi for this
# bitness; BIN_DIR holds the driver and the simulator.
set -euo pipefail
wine=$1 tree=$2 host=$3 bin=$4 samples=$5
here=$(cd "$(dirname "$0")" && pwd)
node=$(echo "$tree"/node_modules/node-win-*/bin/node.exe)
[ -f "$node" ] || { echo "no node.exe in $tree (run tools/setup.sh)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$bin"
# Under Wine, Node's stdout must be a file, not the pipe ctest reads.
if ! NODE_PATH="Z:$tree/node_modules" ZRKSIM_SCENARIO="Z:$here/node_host.zrk" \
     "$wine" "$node" "Z:$host" --driver . --samples "$samples" --dump "Z:$work/samples.txt" \
     >"$work/out.txt" 2>&1; then
  cat "$work/out.txt"
  echo "the host failed"
  exit 1
fi
cat "$work/out.txt"
python3 "$here/check_node_host.py" "$work/out.txt" "$work/samples.txt" "$samples"
