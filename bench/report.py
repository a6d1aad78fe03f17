#!/usr/bin/env python3
"""Gathers one bench run: a Markdown table (printed, and written with the
machine, load, Wine version and commit to RESULTS.md) and results.json.

Input: the "key value" lines that the runs of each bitness printed (a key
printed n times has n repetitions) and Google Benchmark's JSON of the
native decoder. For every key results.json holds the median of its
repetitions (the figure), min, max and n, and the target and whether it is
met where one is set; 32-bit keys carry the suffix _win32, and "bench_run"
describes the run.

A latency percentile that a frame never delivered reaches is infinite: the
table shows "inf (> run)", results.json the string "inf".

The native Linux run (bench/linux/zrk_bench_linux.cpp: libzarnik.so against
the simulator's libftd2xx.so) prints keys that end in _linux; they have a
table of their own, judged on that run alone, and reach results.json as
printed.

To add a figure: print it from its function in bench/win/zrk_bench.cpp and
give it one line in ROWS below (with its target, if it has one); a Linux
figure from bench/linux/zrk_bench_linux.cpp goes in LINUX_ROWS. A key
without a line still reaches results.json and its table's last section.
"""
import argparse
import datetime
import json
import math
import os
import platform
import statistics

MODES = ("caller_thread", "cross_thread", "queue")
CALLBACK_MODES = ("caller_thread", "cross_thread")
MODE_LABELS = {
    "caller_thread": "default mode",
    "cross_thread": "cross-thread mode",
    "queue": "queue mode",
}
BITNESSES = (("64", "Zarnik64", ""), ("32", "Zarnik32", "_win32"))


class Target:
    def __init__(self, text, test):
        self.text = text
        self.test = test  # (median, figures of the same bitness) -> bool


def at_least(x):
    return Target(f">= {x:g}", lambda v, figs: v >= x)


def at_most(x):
    return Target(f"<= {x:g}", lambda v, figs: v <= x)


def equal(x):
    return Target(f"= {x:g}", lambda v, figs: v == x)


def zero_in_every_run(key):
    return Target("0 in every run", lambda v, figs: key in figs and figs[key]["max"] == 0)


def within_ms_of(ms, other):
    def test(v, figs):
        return other in figs and v - figs[other]["median"] <= ms

    return Target(f"within {ms:g} ms of {other}", test)


def row(key, label, target=None, modes=MODES + (None,)):
    return ("row", key, label, target, modes)


def per_mode(*rows):
    return ("per_mode", rows)


def section(title):
    return ("section", title)


LINE = "the line rate (15,360 frames/s) for 10 s"
PINNED = ", Wine session pinned to one CPU"
INFO = ", information"
# What the delivery figures count. The streams come from the simulator's
# generator through its model of the bridge: 62-byte packets, the latency
# timer, 921600 baud.
IN_TIME = "share of the frames generated that reached the host within 50 ms of their due time"
WHOLE = "every frame once, in order, within 50 ms"
SEARCH = "the line rate if its 10 s run held, else a search to 2 % in 4 s streams"
EVERY = "over every frame, one never delivered as inf"
CPU = "this process's CPU (every thread) and the wine server's, per sample delivered"
PACED_QUEUE = (f"{EVERY}, from the frame's true send time to the return of the READBLOCK that gave it "
               "(the blocks run)")

# The blocks run (bench/common/block_reads.h), in both tables: the devices
# stream the simulator's sequence, each on a clock of its own (a crystal
# 23-100 ppm off and a schedule offset), and the simulator tells each
# frame's true send time.
BLOCK_WHOLE = "every frame once, in order, with its count (no gap), within 50 ms of its true send time"
BLOCK_TIMES = "READBLOCK's times against the true send times, after each device's first second"


def block_lines(cpu):
    """(key, label, target) of the blocks run; `cpu` says what its CPU figure counts."""
    return [
        ("block_four_device_line_rate_ratio",
         f"**Four devices at the line rate (15,360 frames/s each) for 10 s: share of their frames delivered whole "
         f"({BLOCK_WHOLE})**", at_least(0.999)),
        ("block_cpu_us_per_sample_four_devices", f"**Four devices at the line rate: {cpu} (us)**", at_most(5)),
        ("block_time_rms_error_us",
         f"**{BLOCK_TIMES}: RMS, the worse of the line rate and 1,000 frames/s (us)**", at_most(100)),
        ("block_time_max_error_us", f"**{BLOCK_TIMES}: largest, the worse of the two rates (us)**", at_most(500)),
        ("block_time_rms_error_us_line_rate", "Of those: RMS at the line rate, the four devices (us)", None),
        ("block_time_max_error_us_line_rate", "Of those: largest at the line rate, the four devices (us)", None),
        ("block_time_rms_error_us_1000", "Of those: RMS at 1,000 frames/s, one device (us)", None),
        ("block_time_max_error_us_1000", "Of those: largest at 1,000 frames/s, one device (us)", None),
        ("block_time_rms_error_us_1000_long",
         "RMS at 1,000 frames/s over the fast device's run, beside it, after the first second (us)", None),
        ("block_time_max_error_us_1000_long", "Largest at 1,000 frames/s over that run (us)", None),
        ("block_time_drift_ppm",
         "**A device 100 ppm fast at 15,000 frames/s: the slope of its times' error against the true send times "
         "(ppm)**", at_most(5)),
        ("block_time_drift_seconds", "Of that: how long it streamed (s)", None),
        ("block_device_alignment_ms",
         "**A step at one instant on four devices with different clock offsets, at the line rate: the largest "
         "difference between the times of the samples where they show it (ms)**", at_most(1)),
        ("block_markers_inserted", "INSERTMARKER calls into a stream at the line rate, 0-4 ms apart", None),
        ("block_marker_misplaced",
         "**Of those, a marker missing, or not between the samples around it by their times, or timed outside "
         "its call**", equal(0)),
        ("block_handle_faults", "Closed handles reaching D2XX, blocks run", equal(0)),
    ]


# Keys with {mode} give one line per delivery mode that has figures;
# per_mode() lists a mode's lines side by side, mode after mode.
ROWS = [
    section("Delivery against the device's line rate"),
    per_mode(
        row("line_rate_ratio_{mode}", f"**{{mode}}: {IN_TIME}, {LINE}**", at_least(0.99), CALLBACK_MODES),
        row("line_rate_ratio_{mode}", f"{{mode}}: {IN_TIME}, {LINE}", modes=("queue",)),
        row("line_rate_ratio_{mode}_pinned", f"{{mode}}: the same{PINNED}{INFO}"),
        row("max_lossless_rate_{mode}",
            f"**{{mode}}: highest paced rate delivered whole ({WHOLE}): {SEARCH} (frames/s)**",
            equal(15360), CALLBACK_MODES),
        row("max_lossless_rate_{mode}",
            f"{{mode}}: highest paced rate delivered whole ({WHOLE}): {SEARCH} (frames/s)", modes=("queue",)),
        row("max_lossless_rate_{mode}_pinned", f"{{mode}}: the same{PINNED}{INFO} (frames/s)"),
    ),
    row("queue_mode_delivery_ratio_line_rate", "**Queue mode: the same share at the line rate, as judged**",
        at_least(0.99)),
    section("Latency, from each frame's due time to its callback (or READSAMPLES' return)"),
    per_mode(
        row("latency_paced_1000_p50_ms_{mode}", f"{{mode}}: p50 at 1,000 frames/s, {EVERY} (ms)", modes=CALLBACK_MODES),
        row("latency_paced_1000_p99_ms_{mode}", f"{{mode}}: p99 at 1,000 frames/s, {EVERY} (ms)", modes=CALLBACK_MODES),
        row("latency_paced_1000_p50_ms_{mode}", f"{{mode}}: p50 at 1,000 frames/s, {PACED_QUEUE} (ms)",
            modes=("queue",)),
        row("latency_paced_1000_p99_ms_{mode}", f"**{{mode}}: p99 at 1,000 frames/s, {PACED_QUEUE} (ms)**", at_most(4),
            ("queue",)),
    ),
    row("latency_paced_1000_p50_ms", "The worse callback mode: p50 at 1,000 frames/s (ms)"),
    row("latency_paced_1000_p99_ms", "**The worse callback mode: p99 at 1,000 frames/s (ms)**", at_most(13)),
    per_mode(
        row("latency_line_rate_p50_ms_{mode}", f"{{mode}}: p50 at the line rate, {EVERY} (ms)"),
        row("latency_line_rate_p99_ms_{mode}", f"**{{mode}}: p99 at the line rate, {EVERY} (ms)**", at_most(6),
            CALLBACK_MODES),
        row("latency_line_rate_p99_ms_{mode}", f"{{mode}}: p99 at the line rate, {EVERY} (ms)", modes=("queue",)),
    ),
    per_mode(
        row("latency_line_rate_pinned_p50_ms_{mode}", f"{{mode}}: p50 at the line rate{PINNED}{INFO} (ms)"),
        row("latency_line_rate_pinned_p99_ms_{mode}", f"{{mode}}: p99 at the line rate{PINNED}{INFO} (ms)"),
    ),
    row("latency_line_rate_pinned_p50_ms", f"The worse callback mode: p50 at the line rate{PINNED}{INFO} (ms)"),
    row("latency_line_rate_pinned_p99_ms", f"The worse callback mode: p99 at the line rate{PINNED}{INFO} (ms)"),
    section("What a sample costs"),
    per_mode(
        row("driver_us_per_sample_{mode}", "{mode}: the driver's own time per sample (us)"),
        row("send_us_per_sample_{mode}", "{mode}: time inside SendMessageW per sample (us)"),
    ),
    row("driver_us_per_sample", "**The worse callback mode: the driver's own time per sample (us)**",
        at_most(1)),
    row("decode_us_per_frame", "Of that, decoding, per frame of a full read (us)"),
    per_mode(
        row("delivery_cpu_us_per_sample_{mode}", f"**{{mode}}: {CPU}, at the line rate (us)**", at_most(10),
            CALLBACK_MODES),
        row("delivery_cpu_us_per_sample_{mode}", f"{{mode}}: {CPU}, at the line rate (us)", modes=("queue",)),
        row("delivery_wineserver_us_per_sample_{mode}", "**{mode}: of that, the wine server's (us)**", at_most(10),
            MODES),
        row("reader_cpu_us_per_sample_{mode}", "{mode}: of that, the driver's reader thread's (us)"),
        row("delivery_cpu_us_per_sample_{mode}_pinned", f"{{mode}}: process and wine server{PINNED} (us)"),
        row("delivery_wineserver_us_per_sample_{mode}_pinned", f"{{mode}}: the wine server's{PINNED} (us)"),
        row("reader_cpu_us_per_sample_{mode}_pinned", f"{{mode}}: the reader's{PINNED} (us)"),
    ),
    row("queue_mode_cpu_us_per_sample", "Queue mode: process and wine server per sample, the same figure (us)"),
    per_mode(
        row("send_roundtrips_per_s_{mode}", "{mode}: bare SendMessageW round trips/s"),
        row("delivery_samples_per_s_{mode}", "{mode}: samples/s delivered from a queued burst"),
        row("delivery_ratio_{mode}", "**{mode}: burst delivery / bare SendMessageW**", at_least(0.95)),
    ),
    section("Several devices, frame counts and times: the queue mode's READBLOCK (the blocks run)"),
    *[row(key, label, target) for key, label, target in block_lines(CPU)],
    section("After CLOSEPORT, the device still attached (a process per repetition)"),
    per_mode(
        row("unload_after_closeport_ms_{mode}", "{mode}: FreeLibrary of the driver right after CLOSEPORT (ms)"),
        row("cpu_after_closeport_percent_{mode}",
            "{mode}: the process's CPU in the second after CLOSEPORT, from Linux's ns account (% of a core)"),
    ),
    row("unload_after_closeport_ms", "**The worst mode: FreeLibrary of the driver right after CLOSEPORT (ms)**",
        at_most(50)),
    row("cpu_after_closeport_percent", "**The worst mode: the process's CPU in the second after CLOSEPORT "
        "(% of a core)**", at_most(0.1)),
    section("Start-up and commands"),
    row("openport_cold_ms", "**OPENPORT, the first in a fresh process (ms)**", at_most(200)),
    row("openport_startup_ms", "**OPENPORT again in the same process, prompt device (ms)**", at_most(130)),
    row("openport_startup_cross_thread_ms", "**OPENPORT that starts the cross-thread mode's event thread (ms)**",
        within_ms_of(10, "openport_startup_ms")),
    row("openport_prescribed_sleep_ms", "Sleeps the start-up prescribes (ms)"),
    row("driver_load_ms", "LoadLibrary of the driver, first in the process (ms)"),
    row("command_roundtrip_median_ms", "**Command round trip, prompt device, median (ms)**", at_most(2.5)),
    row("command_roundtrip_p99_ms", "Command round trip p99 (ms)"),
    row("sleep1_median_ms", "Sleep(1) as granted, median (ms)"),
    section("Idle"),
    row("reader_idle_cpu_percent", "**Reader CPU while slot 1 is open and silent (% of a core)**", at_most(1)),
    row("process_idle_cpu_percent", "Whole process meanwhile, the bare sleeper included (% of a core)"),
    row("bare_sleep3_loop_cpu_percent", "A bare thread that only sleeps 3 ms at a time (% of a core)"),
    row("reader_polls_per_s", "Reader polls per second"),
    section("Commands during a stream of 2,000 frames/s"),
    row("interleave_2000_quiet_lost_frames", "Frames lost in 2 s of stream alone"),
]
for kind, label in (("plain", "A READCOMMAND sent into the running stream"),
                    ("bracketed", "COMMANDMODE, READCOMMAND, EXECUTECOMMAND(\"RST\")"),
                    ("bracketed_late", "The same block, each queue look 2 ms late")):
    ROWS += [
        row(f"interleave_2000_{kind}_ok", f"{label}: commands answered of 12"),
        row(f"interleave_2000_{kind}_ms_median", f"{label}: time per command (block) (ms)"),
        row(f"interleave_2000_{kind}_lost_frames_median", f"{label}: frames lost per command (block)"),
    ]
ROWS += [
    row("interleave_2000_openport_streaming_ms_median", "OPENPORT of a device already streaming (ms)"),
    row("interleave_2000_openport_streaming_late_ms_median", "The same, each queue look 2 ms late (ms)"),
    section("Under the bridge's timing, at the line rate (a repetition per delivery mode)"),
    row("openport_streaming_device_ms", "**OPENPORT of a device that streams until its command mode (ms)**",
        at_most(130)),
    row("openport_streaming_device_result", "Its result", zero_in_every_run("openport_streaming_device_result")),
    row("openport_streaming_device_rst_result", "The result of its \"RST\"",
        zero_in_every_run("openport_streaming_device_rst_result")),
    row("stream_commands_sent", "READCOMMANDs sent into the stream, without COMMANDMODE"),
    row("stream_command_failed", "**Of those, not answered in time with the right value**",
        zero_in_every_run("stream_command_failed")),
    row("stream_command_lost_frames", "**Frames the stream lost meanwhile**",
        zero_in_every_run("stream_command_lost_frames")),
    row("split_replies_sent", "READCOMMANDs whose reply comes in 2, 5 or 8 pieces among the stream", at_least(100)),
    row("split_reply_wrong", "**Of those, not answered with the whole reply's value**",
        zero_in_every_run("split_reply_wrong")),
    row("command_blocks_run", "Blocks of COMMANDMODE, GAIN?, OFFS?, \"RST\", up to 3 ms delivery jitter",
        at_least(500)),
    row("command_blocks_failed", "**Of those, with a failed command or a loss beyond COMMANDMODE's purge**",
        zero_in_every_run("command_blocks_failed")),
    section("Checks"),
    row("burst_whole_{mode}", "{mode}: every frame of every burst arrived (1 = yes)", equal(1)),
    row("paced_1000_lossless_{mode}", "{mode}: 1,000 frames/s streams delivered whole (1 = yes)", equal(1)),
    row("command_failures", "Failed command round trips", equal(0)),
    row("handle_faults_commands", "Closed handles reaching D2XX, start-up run", equal(0)),
    row("handle_faults_{mode}", "{mode}: closed handles reaching D2XX", equal(0)),
    row("handle_faults_{mode}_pinned", f"{{mode}}: closed handles reaching D2XX{PINNED}", equal(0)),
    section("Decoder, native (information)"),
    row("decoder_frames_per_s", "Frame decoder on one full read (frames/s)"),
    row("read_path_frames_per_s", "Decode and scale into a sink (frames/s)"),
]

# The native Linux run, x86-64: libzarnik.so loads the simulator's
# libftd2xx.so from its folder; the simulator's stream and bridge model run
# in the calls that look at a device, on the driver's threads.
LINUX_MODES = (("callback", "Default mode (the callback on the run's thread)"),
               ("cross_thread", "Cross-thread mode (the same thread on Linux)"),
               ("queue", "Queue mode (READSAMPLES on a thread of the harness)"))
LINUX_CPU = ("the whole process's CPU, every thread (the driver's, which run the simulator's stream and bridge "
             "model in their calls, the harness's), per sample delivered")
LINUX_TARGETS = {
    ("line_rate_ratio", "callback"): at_least(0.999),
    ("line_rate_ratio", "queue"): at_least(0.999),
    ("latency_line_rate_p99_ms", "callback"): at_most(5),
    ("delivery_cpu_us_per_sample", "callback"): at_most(2),
}


def linux_per_mode(*lines):
    """(key, label) lines, each once per Linux delivery mode, mode after mode."""
    out = []
    for mode, name in LINUX_MODES:
        for key, label in lines:
            target = LINUX_TARGETS.get((key, mode))
            text = f"{name}: {label}"
            out.append(row(f"{key}_{mode}_linux", f"**{text}**" if target else text, target))
    return out


LINUX_ROWS = [
    section("Linux, native: delivery at the device's line rate (libzarnik.so against the simulator)"),
    *linux_per_mode(("line_rate_ratio", f"{IN_TIME}, {LINE}"),
                    ("line_rate_lossless", f"that stream delivered whole ({WHOLE}; 1 = yes)")),
    section("Linux, native: latency from each frame's due time to its callback (or READSAMPLES' return)"),
    *linux_per_mode(("latency_line_rate_p50_ms", f"p50 at the line rate, {EVERY} (ms)"),
                    ("latency_line_rate_p99_ms", f"p99 at the line rate, {EVERY} (ms)")),
    section("Linux, native: what a sample costs at the line rate, from Linux's ns account (schedstat)"),
    *linux_per_mode(("delivery_cpu_us_per_sample", f"{LINUX_CPU} (us)"),
                    ("driver_threads_cpu_us_per_sample", "of that, the driver's threads ('zrk ...') (us)"),
                    ("simulator_threads_cpu_us_per_sample", "of that, the simulator's threads (us)"),
                    ("harness_threads_cpu_us_per_sample", "of that, the harness's threads (us)"),
                    ("process_cputime_us_per_sample", "the whole process again, from CLOCK_PROCESS_CPUTIME_ID (us)")),
    section("Linux, native: several devices, frame counts and times: the queue mode's READBLOCK (the blocks run)"),
    *[row(f"{key}_linux", label, target) for key, label, target in block_lines(LINUX_CPU)],
    row("latency_paced_1000_p50_ms_queue_linux", f"Queue mode: p50 at 1,000 frames/s, {PACED_QUEUE} (ms)"),
    row("latency_paced_1000_p99_ms_queue_linux", f"**Queue mode: p99 at 1,000 frames/s, {PACED_QUEUE} (ms)**",
        at_most(4)),
    row("paced_1000_lossless_queue_linux", "Queue mode: 1,000 frames/s streams delivered whole (1 = yes)", equal(1)),
    section("Linux, native: what a wake-up costs on this machine, and the driver at rest"),
    row("bare_sleep1_loop_cpu_percent_linux",
        "A bare thread that only sleeps 1 ms at a time, as a 1 ms pacing thread ticks (% of a core)"),
    row("bare_sleep3_loop_cpu_percent_linux",
        "A bare thread that only sleeps 3 ms at a time, the driver's poll interval (% of a core)"),
    row("driver_idle_cpu_percent_linux", "The driver's threads while device 1 is open and silent (% of a core)"),
    row("process_idle_cpu_percent_linux", "The whole process meanwhile (% of a core)"),
    section("Linux, native: start-up and commands (a process per repetition of OPENPORT cold)"),
    row("openport_cold_ms_linux", "OPENPORT, the first in a fresh process (ms)"),
    row("openport_startup_ms_linux", "**OPENPORT again in the same process, prompt device (ms)**", at_most(130)),
    row("openport_startup_cross_thread_ms_linux", "OPENPORT after SETCROSSTHREADCALLBACK (ms)"),
    row("driver_load_ms_linux", "dlopen of libzarnik.so, first in the process (ms)"),
    row("command_roundtrip_median_ms_linux", "Command round trip, prompt device, median (ms)"),
    row("command_roundtrip_p99_ms_linux", "Command round trip p99 (ms)"),
    section("Linux, native: checks"),
    row("command_failures_linux", "Failed command round trips", equal(0)),
    row("handle_faults_startup_linux", "Closed handles reaching D2XX, start-up run", equal(0)),
    *[row(f"handle_faults_{mode}_linux", f"{name}: closed handles reaching D2XX", equal(0))
      for mode, name in LINUX_MODES],
]

# Figures taken from the worse of the callback modes, and of every mode.
WORST_OF_MODES = ("latency_paced_1000_p50_ms", "latency_paced_1000_p99_ms", "latency_line_rate_pinned_p50_ms",
                  "latency_line_rate_pinned_p99_ms", "driver_us_per_sample")
WORST_OF_ALL_MODES = ("unload_after_closeport_ms", "cpu_after_closeport_percent")


def read_repetitions(path):
    reps = {}
    if not path or not os.path.exists(path):
        return reps
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 2:
                continue
            try:
                value = float(parts[1])
            except ValueError:
                continue
            if value == value:  # not NaN
                reps.setdefault(parts[0], []).append(value)
    return reps


def read_native(path):
    """Each repetition's frames/s, by benchmark name."""
    reps, context = {}, {}
    if path and os.path.exists(path):
        with open(path) as f:
            data = json.load(f)
        context = data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") == "iteration" and "items_per_second" in b:
                reps.setdefault(b.get("run_name", b["name"]), []).append(b["items_per_second"])
    out = {}
    for name, key in (("BM_DecodeFrames", "decoder_frames_per_s"), ("BM_ReadPath", "read_path_frames_per_s")):
        if name in reps:
            out[key] = reps[name]
    return out, context


def summarise(reps):
    return {key: {"median": statistics.median(v), "min": min(v), "max": max(v), "n": len(v)}
            for key, v in reps.items()}


def add_worst(figs):
    for key, modes in [(k, CALLBACK_MODES) for k in WORST_OF_MODES] + [(k, MODES) for k in WORST_OF_ALL_MODES]:
        present = [(figs[f"{key}_{m}"], m) for m in modes if f"{key}_{m}" in figs]
        if present:
            worst, mode = max(present, key=lambda p: p[0]["median"])
            figs[key] = dict(worst, mode=mode)


def fmt(v, digits=3):
    if v is None:
        return "n/a"
    if math.isinf(v):
        return "inf (> run)" if v > 0 else "-inf"
    if abs(v) >= 1e9:
        return f"{v / 1e9:.{digits}g} G"
    if abs(v) >= 1e6:
        return f"{v / 1e6:.{digits}g} M"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.{digits}g}"


def cell(fig):
    if fig is None:
        return "n/a"
    text = fmt(fig["median"])
    if fig["n"] == 1:
        return f"{text} (n=1)"
    return f"{text} ({fmt(fig['min'])}–{fmt(fig['max'])}, n={fig['n']})"


def expand(rows, figures):
    """(key, label, target) per line, a {mode} line once per mode with figures."""
    out = []

    def emit(entry, mode):
        _, key, label, target, modes = entry
        if mode not in modes:
            return
        k = key.format(mode=mode) if mode else key
        if not any(k in figs for figs in figures.values()):
            return
        if mode:
            name = MODE_LABELS[mode]
            label = label.replace("**{mode}", "**" + name.capitalize()).replace("{mode}", name)
            label = label.replace(name, name.capitalize(), 1) if label.startswith(name) else label
        out.append(("row", k, label, target))

    for entry in rows:
        if entry[0] == "section":
            out.append(entry)
        elif entry[0] == "per_mode":
            for mode in MODES:
                for r in entry[1]:
                    emit(r, mode)
        elif "{mode}" in entry[1]:
            for mode in MODES:
                emit(entry, mode)
        else:
            emit(entry, None)
    return out


def judge(key, target, figures):
    """Whether the target holds on both bitnesses; the misses, named."""
    misses = []
    for bits, name, _ in BITNESSES:
        fig = figures[bits].get(key)
        if fig is None:
            misses.append(f"no {name} figure")
        elif not target.test(fig["median"], figures[bits]):
            misses.append(name)
    return not misses, misses


def build_table(figures, native):
    lines, results = [], {}
    shown = set()

    def header():
        lines.append("| figure | Zarnik64 | Zarnik32 | target | met |")
        lines.append("|---|---|---|---|---|")

    for entry in expand(ROWS, dict(figures, native=native)):
        if entry[0] == "section":
            lines += ["", f"### {entry[1]}", ""]
            header()
            continue
        _, key, label, target = entry
        shown.add(key)
        if key in native:
            lines.append(f"| {label} | {cell(native[key])} (native) | | | |")
            continue
        mark = ""
        if target:
            ok, misses = judge(key, target, figures)
            mark = "yes" if ok else "**no**: " + ", ".join(misses)
            for bits, _, suffix in BITNESSES:
                if key in figures[bits]:
                    figures[bits][key].update(target=target.text, met=target.test(figures[bits][key]["median"],
                                                                                  figures[bits]))
        lines.append(f"| {label} | {cell(figures['64'].get(key))} | {cell(figures['32'].get(key))} | "
                     f"{target.text if target else ''} | {mark} |")

    others = sorted({k for figs in figures.values() for k in figs} - shown)
    if others:
        lines += ["", "### Other figures", ""]
        header()
        for key in others:
            lines.append(f"| `{key}` | {cell(figures['64'].get(key))} | {cell(figures['32'].get(key))} | | |")

    for bits, _, suffix in BITNESSES:
        for key, fig in figures[bits].items():
            results[key + suffix] = fig
    results.update(native)
    return "\n".join(lines).lstrip("\n"), results


def build_linux_table(linux):
    """The native Linux run's own table: one column, judged on it alone."""
    lines, results, shown = [], {}, set()

    def header():
        lines.append("| figure | libzarnik.so (Linux, x86-64) | target | met |")
        lines.append("|---|---|---|---|")

    for entry in LINUX_ROWS:
        if entry[0] == "section":
            lines += ["", f"### {entry[1]}", ""]
            header()
            continue
        _, key, label, target, _ = entry
        fig = linux.get(key)
        if fig is None and not target:
            continue
        shown.add(key)
        mark = ""
        if target:
            if fig is None:
                mark = "**no**: no figure"
            else:
                ok = target.test(fig["median"], linux)
                fig.update(target=target.text, met=ok)
                mark = "yes" if ok else "**no**"
        lines.append(f"| {label} | {cell(fig)} | {target.text if target else ''} | {mark} |")

    others = sorted(set(linux) - shown)
    if others:
        lines += ["", "### Other Linux figures", ""]
        header()
        for key in others:
            lines.append(f"| `{key}` | {cell(linux[key])} | | |")
    results.update(linux)
    return "\n".join(lines).lstrip("\n"), results


def json_safe(value):
    """JSON has no infinity: a frame that never arrived is written "inf"."""
    if isinstance(value, float) and math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    return value


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def cpu_totals(path):
    """All CPUs' (total, idle) jiffies from a copy of /proc/stat."""
    with open(path) as f:
        fields = f.readline().split()[1:9]
    v = [int(x) for x in fields]
    return sum(v), v[3] + v[4]


def busy_percent_since(path):
    """How busy the machine's CPUs were since that copy, this bench included."""
    try:
        total0, idle0 = cpu_totals(path)
        total1, idle1 = cpu_totals("/proc/stat")
    except (OSError, ValueError, TypeError):
        return None
    return round(100 * (1 - (idle1 - idle0) / max(1, total1 - total0)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native")
    ap.add_argument("--win64")
    ap.add_argument("--win32")
    ap.add_argument("--linux", help="the key value lines of the native Linux run (keys ending in _linux)")
    ap.add_argument("--wine", default="unknown")
    ap.add_argument("--commit", default="unknown")
    ap.add_argument("--started", type=float, help="start of the run, seconds since the epoch")
    ap.add_argument("--load-start", default="unknown")
    ap.add_argument("--pinned-cpu", default="unknown")
    ap.add_argument("--pinned-cpu-busy", default="unknown", help="%% busy over a second before the pinned session")
    ap.add_argument("--proc-stat-start", help="a copy of /proc/stat from the start of the run")
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--json", required=True)
    args = ap.parse_args()

    figures = {"64": summarise(read_repetitions(args.win64)), "32": summarise(read_repetitions(args.win32))}
    for figs in figures.values():
        add_worst(figs)
    native_reps, context = read_native(args.native)
    native = summarise(native_reps)
    table, results = build_table(figures, native)
    linux_table, linux_results = build_linux_table(summarise(read_repetitions(args.linux)))
    results.update(linux_results)
    table += "\n\n" + linux_table
    print(table)

    now = datetime.datetime.now()
    minutes = (now.timestamp() - args.started) / 60 if args.started else None
    run = {
        "date": now.isoformat(timespec="seconds"),
        "commit": args.commit,
        "duration_minutes": round(minutes, 1) if minutes else None,
        "cpu": cpu_model(),
        "processors": os.cpu_count(),
        "kernel": f"{platform.system()} {platform.release()}",
        "wine": args.wine,
        "load_average_start": args.load_start,
        "load_average_end": " ".join(f"{x:.2f}" for x in os.getloadavg()),
        "machine_busy_percent": busy_percent_since(args.proc_stat_start) if args.proc_stat_start else None,
        "pinned_cpu": args.pinned_cpu,
        "pinned_cpu_busy_percent_before": args.pinned_cpu_busy,
        "google_benchmark_build": context.get("library_build_type", "unknown"),
    }
    machine = [
        f"- date: {run['date']}; the run took {minutes:.1f} min" if minutes else f"- date: {run['date']}",
        f"- commit measured: {run['commit']}",
        f"- CPU: {run['cpu']}, {run['processors']} processors; {run['kernel']}",
        f"- Wine: {run['wine']}",
        f"- load average (1, 5, 15 min) at the start: {run['load_average_start']}; "
        f"at the end: {run['load_average_end']}; all CPUs {run['machine_busy_percent']} % busy over the run, "
        "this bench included",
        f"- pinned session on CPU {run['pinned_cpu']}, {run['pinned_cpu_busy_percent_before']} % busy "
        "in the second before it",
    ]
    with open(args.markdown, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("One run of `make bench` (bench/win/zrk_bench.cpp under Wine, against the simulator, and\n"
                "bench/native/decoder_bench.cpp). Each figure is the median of its repetitions, with\n"
                "min-max and their number n; a target is judged on both bitnesses. The 10 s stream at\n"
                "the line rate runs three times per mode and session (ZRK_BENCH_LINE_RUNS sets how\n"
                "often): one stream's CPU per sample differs by a third from run to run.\n\n"
                "The paced streams come from the simulator's generator through its model of a\n"
                "full-speed bridge (62-byte packets, the latency timer the driver sets, 921600 baud);\n"
                "frame k is due when the device starts sending it. A frame is delivered in time when\n"
                "it reached the callback (or READSAMPLES' return) within 50 ms of its due time.\n"
                "Latency percentiles are over every frame generated: one that never arrived (by 2 s\n"
                "after the last was due) counts as later than any, so a percentile it reaches reads\n"
                "inf, longer than the run. CPU per sample is the whole process's (every thread, the\n"
                "simulator's included) plus the wine server's, from Linux's nanosecond account in\n"
                "/proc/<pid>/task/<tid>/schedstat, over the stream. The unpinned session judges the\n"
                "line rate; the pinned session's figures are information.\n\n"
                "The Linux tables come from bench/linux/zrk_bench_linux.cpp, natively: libzarnik.so\n"
                "against the simulator's libftd2xx.so, the same streams and definitions, a process per\n"
                "delivery mode; both callback modes call the callback on the run's thread of the\n"
                "driver. Its CPU per sample is the whole process's (every thread; the simulator's\n"
                "stream and bridge model run in the driver's calls, on its threads; there is no wine\n"
                "server), with the driver's, the simulator's own and the harness's threads apart.\n\n"
                "The blocks run (bench/common/block_reads.h, in both harnesses, a process of its own)\n"
                "reads the queue mode with READBLOCK, devices 1-4 selected by SETSTREAMDEVICES: each\n"
                "device streams on a clock of its own (a crystal 23-100 ppm off, a schedule offset),\n"
                "and a frame's time, count and latency are judged against its true send time, which\n"
                "the simulator reports (SIM_FrameSendTime).\n\n")
        f.write("## Machine\n\n" + "\n".join(machine) + "\n\n")
        f.write("## Figures\n\n" + table + "\n")

    results["bench_run"] = run
    with open(args.json, "w") as f:
        json.dump(json_safe(results), f, indent=2, sort_keys=True, allow_nan=False)
        f.write("\n")


if __name__ == "__main__":
    main()
