#!/usr/bin/env bash
# Runs every benchmark once and writes bench/RESULTS.md and
# bench/results.json through bench/report.py.
#   bench/run.sh <build dir>     (Wine environment already exported)
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/bench
mkdir -p "$out"

echo "bench: decoder (native)"
"$build/native/bench/native/zrk_decoder_bench" \
  --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out="$out/native.json" --benchmark_out_format=json >/dev/null

# A wine server that stays up makes each run start fast; one may already
# be running for other work in the same prefix, and it is left running.
wineserver -p || true
for bits in 64 32; do
  bin=$build/win$bits/bin
  : >"$out/win$bits.txt"
  for run in "delivery caller" "delivery cross" "commands" "idle"; do
    echo "bench: win$bits $run"
    # shellcheck disable=SC2086
    (cd "$bin" && wine zrk_bench.exe $run) >>"$out/win$bits.txt" 2>>"$out/win$bits.log"
  done
done

# What commands cost a running stream (64-bit only; the protocol is the
# same in both builds).
echo "bench: win64 interleave 2000"
(cd "$build/win64/bin" && wine zrk_bench.exe interleave 2000) >>"$out/win64.txt" 2>>"$out/win64.log"

wine_version=$(wine --version 2>/dev/null || echo unknown)
python3 "$here/report.py" --native "$out/native.json" --win64 "$out/win64.txt" \
  --win32 "$out/win32.txt" --wine "$wine_version" \
  --markdown "$here/RESULTS.md" --json "$here/results.json"
