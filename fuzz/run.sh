#!/usr/bin/env bash
# Longer fuzz runs than the bounded ones in `make test`: every libFuzzer
# target at once, each for SECONDS, starting from the checked-in seeds in
# fuzz/corpus and the work corpus the ctest runs grew in the build tree.
#   fuzz/run.sh <native build dir> [seconds]
# FUZZ_MERGE=1 afterwards merges what each run found into fuzz/corpus
# (only inputs that add coverage, so the seeds stay few).
set -uo pipefail

build=${1:-build/native}
seconds=${2:-300}
src=$(cd "$(dirname "$0")" && pwd)
checks=(decode split_reads exchange_reads reply_text host_text setting_number sample_queue)

if [ ! -x "$build/fuzz/zrk_fuzz_decode" ]; then
  echo "fuzz: no libFuzzer targets in $build/fuzz (clang is needed)" >&2
  exit 1
fi

pids=()
for check in "${checks[@]}"; do
  work=$build/fuzz/work/$check
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "fuzz: $check for ${seconds}s"
  "$build/fuzz/zrk_fuzz_$check" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$src/corpus/$check" \
    >"$work/long_run.log" 2>&1 &
  pids+=($!)
done

rc=0
for i in "${!checks[@]}"; do
  check=${checks[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $check ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' \
      "$build/fuzz/work/$check/long_run.log" | awk '{print $2}') inputs)"
  else
    echo "fuzz: $check FAILED, see $build/fuzz/work/$check/long_run.log and artifacts/" >&2
    tail -30 "$build/fuzz/work/$check/long_run.log" >&2
    rc=1
  fi
done

if [ "${FUZZ_MERGE:-0}" = 1 ] && [ $rc -eq 0 ]; then
  for check in "${checks[@]}"; do
    "$build/fuzz/zrk_fuzz_$check" -merge=1 "$src/corpus/$check" "$build/fuzz/work/$check/corpus" \
      >/dev/null 2>&1 && echo "fuzz: merged new inputs into fuzz/corpus/$check"
  done
fi
exit $rc
