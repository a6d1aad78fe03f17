#!/usr/bin/env python3
"""Gathers one bench run into a Markdown table (printed and written to
RESULTS.md with the machine's description) and results.json (one number
per figure; the figures without a suffix are the 64-bit driver's)."""
import argparse
import datetime
import json
import os
import platform


def read_figures(path):
    figures = {}
    if not path or not os.path.exists(path):
        return figures
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    figures[parts[0]] = float(parts[1])
                except ValueError:
                    pass
    return figures


def read_native(path):
    """Medians of the Google Benchmark repetitions, by benchmark name."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("_median", "")
        out[name] = b
    return out, data.get("context", {})


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fmt(v, digits=3):
    if v is None:
        return "n/a"
    if abs(v) >= 1e9:
        return f"{v / 1e9:.{digits}g} G"
    if abs(v) >= 1e6:
        return f"{v / 1e6:.{digits}g} M"
    if abs(v) >= 1e4:
        return f"{v / 1e3:.{digits}g} k"
    return f"{v:.{digits}g}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native", required=True)
    ap.add_argument("--win64")
    ap.add_argument("--win32")
    ap.add_argument("--wine", default="unknown")
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--json", required=True)
    args = ap.parse_args()

    native, context = read_native(args.native)
    w64 = read_figures(args.win64)
    w32 = read_figures(args.win32)

    def bench(name, key):
        b = native.get(name)
        return b.get(key) if b else None

    memcpy_bps = bench("BM_Memcpy", "bytes_per_second")
    decode_bps = bench("BM_DecodeFrames", "bytes_per_second")
    decode_fps = bench("BM_DecodeFrames", "items_per_second")
    path_bps = bench("BM_ReadPath", "bytes_per_second")
    path_fps = bench("BM_ReadPath", "items_per_second")
    decoder_ratio = decode_bps / memcpy_bps if decode_bps and memcpy_bps else None
    path_ratio = path_bps / memcpy_bps if path_bps and memcpy_bps else None

    def both(key):
        return w64.get(key), w32.get(key)

    def worst_latency(figs):
        vals = [figs.get("latency_p99_ms_caller_thread"), figs.get("latency_p99_ms_cross_thread")]
        vals = [v for v in vals if v is not None]
        return max(vals) if vals else None

    # (label, win64, win32 or None for native rows, target text, met?)
    rows = []

    def row(label, v64, v32=None, target="", ok=None, native_row=False):
        rows.append((label, v64, v32, target, ok, native_row))

    def at_least(v, t):
        return None if v is None else v >= t

    def at_most(v, t):
        return None if v is None else v <= t

    row("memcpy, one 65532-byte read (bytes/s)", memcpy_bps, native_row=True)
    row("decodeFrames (frames/s)", decode_fps, native_row=True)
    row("decodeFrames (bytes/s)", decode_bps, native_row=True)
    row("decode + scale into a sink (frames/s)", path_fps, native_row=True)
    row("decode + scale into a sink (bytes/s)", path_bps, native_row=True)
    row("**decoder / memcpy**", decoder_ratio, target=">= 0.25", ok=at_least(decoder_ratio, 0.25),
        native_row=True)
    row("decode + scale / memcpy", path_ratio, native_row=True)
    for mode, label in (("caller_thread", "default mode (host GetMessage loop)"),
                        ("cross_thread", "cross-thread mode (driver's event thread)")):
        row(f"{label}: bare SendMessageW round trips/s", *both(f"send_roundtrips_per_s_{mode}"))
        row(f"{label}: samples/s delivered, nothing lost", *both(f"delivery_samples_per_s_{mode}"))
        r64, r32 = both(f"delivery_ratio_{mode}")
        row(f"**{label}: delivery / SendMessageW**", r64, r32, ">= 0.95",
            at_least(r64, 0.95) and (r32 is None or r32 >= 0.95))
        row(f"{label}: driver's time per sample beyond a bare round trip (us)",
            *both(f"delivery_overhead_us_{mode}"))
        p64, p32 = both(f"paced_rate_{mode}")
        ok64, ok32 = both(f"paced_whole_{mode}")
        row(f"{label}: paced stream at 90 % of that, every sample arrived (1 = yes)", ok64, ok32,
            "1", None if ok64 is None else ok64 == 1 and (ok32 is None or ok32 == 1))
        row(f"{label}: callback latency median (ms)", *both(f"latency_median_ms_{mode}"))
        row(f"{label}: callback latency p99 (ms)", *both(f"latency_p99_ms_{mode}"), "<= 5",
            at_most(w64.get(f"latency_p99_ms_{mode}"), 5.0))
    row("**command round trip, prompt device, median (ms)**", *both("command_roundtrip_median_ms"), "<= 2.5",
        at_most(w64.get("command_roundtrip_median_ms"), 2.5))
    row("command round trip p99 (ms)", *both("command_roundtrip_p99_ms"))
    row("Sleep(1) as granted, median (ms)", *both("sleep1_median_ms"))
    row("**OPENPORT start-up, prompt device, median (ms)**", *both("openport_startup_ms"), "<= 130",
        at_most(w64.get("openport_startup_ms"), 130.0))
    row("sleeps the start-up prescribes (ms)", *both("openport_prescribed_sleep_ms"))
    row("**reader CPU while slot 1 is open and silent (% of a core)**", *both("reader_idle_cpu_percent"), "<= 1",
        at_most(w64.get("reader_idle_cpu_percent"), 1.0))
    row("whole process CPU meanwhile, the bare sleeper included (% of a core)", *both("process_idle_cpu_percent"))
    row("reader polls per second", *both("reader_polls_per_s"))
    row("a bare thread that only sleeps 3 ms at a time (% of a core)", *both("bare_sleep3_loop_cpu_percent"))

    for kind, label in (("plain", "a READCOMMAND sent into the running stream"),
                        ("bracketed", "COMMANDMODE, READCOMMAND, EXECUTECOMMAND(\"RST\")"),
                        ("bracketed_late", "the same block, each queue look 2 ms late")):
        prefix = f"interleave_2000_{kind}"
        if f"{prefix}_ok" not in w64:
            continue
        row(f"stream of 2000 frames/s, {label}: commands answered of 12", w64.get(f"{prefix}_ok"))
        row(f"stream of 2000 frames/s, {label}: time per command (block), median (ms)",
            w64.get(f"{prefix}_ms_median"))
        row(f"stream of 2000 frames/s, {label}: frames lost per command (block), median",
            w64.get(f"{prefix}_lost_frames_median"))

    row("OPENPORT of a device already streaming 2000 frames/s, median (ms)",
        w64.get("interleave_2000_openport_streaming_ms_median"))
    row("the same, each queue look 2 ms late, median (ms)",
        w64.get("interleave_2000_openport_streaming_late_ms_median"))

    lines = ["| figure | Zarnik64 | Zarnik32 | target | met |", "|---|---|---|---|---|"]
    for label, v64, v32, target, ok, native_row in rows:
        mark = "" if ok is None else ("yes" if ok else "**no**")
        if native_row:
            lines.append(f"| {label} | {fmt(v64)} (native) | | {target} | {mark} |")
        else:
            lines.append(f"| {label} | {fmt(v64)} | {fmt(v32)} | {target} | {mark} |")
    table = "\n".join(lines)
    print(table)

    machine = [
        f"- date: {datetime.datetime.now().isoformat(timespec='seconds')}",
        f"- processors (nproc): {os.cpu_count()}",
        f"- CPU: {cpu_model()}",
        f"- kernel: {platform.system()} {platform.release()}",
        f"- Wine: {args.wine}",
        f"- load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}",
        f"- Google Benchmark: {context.get('library_version', 'unknown')}, "
        f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz",
    ]
    with open(args.markdown, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("One run of `make bench`; each figure is the median of the repetitions made\n"
                "within the run (see bench/win/zrk_bench.cpp and bench/native/decoder_bench.cpp).\n\n")
        f.write("## Machine\n\n" + "\n".join(machine) + "\n\n")
        f.write("## Figures\n\n" + table + "\n")

    results = {
        "delivery_ratio_caller_thread": w64.get("delivery_ratio_caller_thread"),
        "delivery_ratio_cross_thread": w64.get("delivery_ratio_cross_thread"),
        "decoder_vs_memcpy_ratio": decoder_ratio,
        "read_path_vs_memcpy_ratio": path_ratio,
        "decoder_frames_per_s": decode_fps,
        "decoder_bytes_per_s": decode_bps,
        "read_path_frames_per_s": path_fps,
        "memcpy_bytes_per_s": memcpy_bps,
        "latency_p99_ms": worst_latency(w64),
        "command_roundtrip_median_ms": w64.get("command_roundtrip_median_ms"),
        "openport_startup_ms": w64.get("openport_startup_ms"),
        "reader_idle_cpu_percent": w64.get("reader_idle_cpu_percent"),
    }
    for key, value in w64.items():
        results.setdefault(key, value)
    for key, value in w32.items():
        results[key + "_win32"] = value
    if w32:
        results["latency_p99_ms_win32"] = worst_latency(w32)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
