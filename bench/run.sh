#!/usr/bin/env bash
# One run of every benchmark, into <build>/bench: the figures each run
# printed (win64.txt, win32.txt, linux.txt, native.json), their logs,
# RESULTS.md and results.json. `make bench-publish` copies the last two into bench/.
#   bench/run.sh <build dir>      (the Wine environment already exported)
#   BENCH_CPU=N                   the pinned session's CPU (default: the one
#                                 least busy over a second)
#   ZRK_BENCH_LINE_RUNS=N         how often each 10 s line-rate stream runs
#                                 (default 3: the figures are their medians),
#                                 the four devices' stream of the blocks run too
#   ZRK_BENCH_DRIFT_SECONDS=N     how long the blocks run's fast device streams
#                                 (default 60)
set -euo pipefail
# One 10 s stream's CPU per sample differs by a third from one run to the
# next here (the cost of waking threads on a machine that idles between).
export ZRK_BENCH_LINE_RUNS=${ZRK_BENCH_LINE_RUNS:-3}

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/bench
mkdir -p "$out"
started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
cp /proc/stat "$out/proc-stat-start"

echo "bench: decoder (native)"
"$build/native/bench/native/zrk_decoder_bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_out="$out/native.json" --benchmark_out_format=json >/dev/null 2>"$out/native.log"

# Starts every run of one session that the harness of one bitness lists,
# each as many times as it asks, in fresh processes; the command words
# after the bitness go before `wine` (the pinned session's environment).
# Wine gets no stdin: it would read the list.
run_session() {
  local session=$1 bits=$2
  shift 2
  local bin=$build/win$bits/bin s processes name mode i begun
  while read -r s processes name mode; do
    [ "$s" = "$session" ] || continue
    begun=$SECONDS
    for ((i = 1; i <= processes; i++)); do
      # shellcheck disable=SC2086
      if ! (cd "$bin" && "$@" wine zrk_bench.exe "$name" $mode) </dev/null >>"$out/win$bits.txt" \
        2>>"$out/win$bits.log"; then
        echo "bench: win$bits $name $mode failed (see $out/win$bits.log)"
      fi
    done
    echo "bench: win$bits $session $name $mode ($((SECONDS - begun)) s)"
  done <"$out/runs$bits.txt"
}

# A wine server that stays up makes each run start fast; one may already
# be running for other work in the same prefix, and it is left running.
wineserver -p || true
for bits in 64 32; do
  : >"$out/win$bits.txt"
  : >"$out/win$bits.log"
  # Into a file, not a pipe: Wine's services, started by the first program
  # of a session, would hold a pipe open. Wine's C runtime ends its lines
  # with CR LF.
  (cd "$build/win$bits/bin" && wine zrk_bench.exe list) </dev/null >"$out/runs$bits.txt" 2>>"$out/win$bits.log"
  sed -i 's/\r$//' "$out/runs$bits.txt"
done
for bits in 64 32; do run_session unpinned $bits; done

# The CPU least busy over one second among those this shell may use, and
# how busy it was (%).
idlest_cpu() {
  python3 - <<'EOF'
import os, time
def snapshot():
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                v = [int(x) for x in fields[:8]]
                out[int(name[3:])] = (sum(v), v[3] + v[4])
    return out
a = snapshot(); time.sleep(1); b = snapshot()
busy = {c: 1 - (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in os.sched_getaffinity(0) if c in a and c in b}
cpu = min(busy, key=busy.get)
print(cpu, round(100 * busy[cpu]))
EOF
}

# The pinned session: its own wine server, server and programs all on one
# CPU. A prefix of its own gives it that server; the prefix is a copy of
# the build's, hard links for the large system folders, real copies of
# the files Wine writes (the registry among them).
pinned=$(cd "$out" && pwd)/wineprefix-pinned
source_stamp=$(stat -c %Y "$WINEPREFIX/.zrk-ready" 2>/dev/null || echo none)
if [ "$(cat "$pinned/.bench-copy-of" 2>/dev/null || true)" != "$source_stamp" ]; then
  echo "bench: making the pinned session's prefix $pinned"
  WINEPREFIX=$pinned wineserver -k 2>/dev/null || true
  rm -rf "$pinned"
  cp -al "$WINEPREFIX" "$pinned"
  rm -f "$pinned/wineserver"
  find "$pinned" -type f ! -path '*/windows/system32/*' ! -path '*/windows/syswow64/*' \
    ! -path '*/windows/winsxs/*' -print0 | while IFS= read -r -d '' f; do
    cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"
  done
  echo "$source_stamp" >"$pinned/.bench-copy-of"
fi
read -r cpu cpu_busy < <(if [ -n "${BENCH_CPU:-}" ]; then echo "$BENCH_CPU ?"; else idlest_cpu; fi)
echo "bench: pinned session on CPU $cpu ($cpu_busy % busy)"
WINEPREFIX=$pinned wineserver -k 2>/dev/null || true
trap 'WINEPREFIX=$pinned wineserver -k 2>/dev/null || true' EXIT
WINEPREFIX=$pinned taskset -c "$cpu" wineserver -p
# The first program of a prefix starts Wine's own services, pinned too.
(cd "$build/win64/bin" && WINEPREFIX=$pinned taskset -c "$cpu" wine zrk_bench.exe list) </dev/null >/dev/null 2>&1
for bits in 64 32; do run_session pinned $bits env WINEPREFIX="$pinned" taskset -c "$cpu"; done
WINEPREFIX=$pinned wineserver -k 2>/dev/null || true

# The native Linux harness, after the Wine sessions: every run it lists,
# each as many times as it asks, in fresh processes, unpinned. No scenario
# or trace from the caller's shell reaches the simulator or the driver.
linux_bin=$build/native/bench/linux
: >"$out/linux.txt"
: >"$out/linux.log"
if [ -x "$linux_bin/zrk_bench_linux" ]; then
  "$linux_bin/zrk_bench_linux" list >"$out/runs-linux.txt" 2>>"$out/linux.log"
  while read -r processes name mode; do
    begun=$SECONDS
    for ((i = 1; i <= processes; i++)); do
      # shellcheck disable=SC2086
      if ! env ZRKSIM_SCENARIO= ZRK_TRACE= "$linux_bin/zrk_bench_linux" "$name" $mode </dev/null \
        >>"$out/linux.txt" 2>>"$out/linux.log"; then
        echo "bench: linux $name $mode failed (see $out/linux.log)"
      fi
    done
    echo "bench: linux $name${mode:+ $mode} ($((SECONDS - begun)) s)"
  done <"$out/runs-linux.txt"
else
  echo "bench: $linux_bin/zrk_bench_linux not built, the Linux figures skipped"
fi

wine_version=$(wine --version 2>/dev/null || echo unknown)
commit=$(git -C "$here/.." describe --always --dirty 2>/dev/null || echo unknown)
python3 "$here/report.py" --native "$out/native.json" --win64 "$out/win64.txt" --win32 "$out/win32.txt" \
  --linux "$out/linux.txt" \
  --wine "$wine_version" --commit "$commit" --started "$started" --load-start "$load_start" \
  --pinned-cpu "$cpu" --pinned-cpu-busy "$cpu_busy" --proc-stat-start "$out/proc-stat-start" \
  --markdown "$out/RESULTS.md" --json "$out/results.json"
echo "bench: $out/RESULTS.md and $out/results.json written in $(($(date +%s) - started)) s"
