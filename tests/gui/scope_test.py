#!/usr/bin/env python3
"""zrkscope under Wine on a virtual X display, checked from its pixels.

    scope_test.py plot|command|small|late|shot --exe zrkscope.exe --wine WINE --prefix DIR --out DIR [--png FILE]

Each run starts its own Xvfb, uses a Wine prefix of its own that keeps
Wine's X11 driver (tools/setup.sh makes it), scripts the simulator with a
scenario file and runs zrkscope with --report, which writes the screen
rectangles of the plot and the status line, every status line and command
result, and on exit the commands the simulator received.

plot     every channel's colour appears in the plot, the square wave of
         channel 2 lies on the rows its two levels map to, each lane has
         value ticks and numbers, the zero line where zero is in range, and the status
         line changes (on screen and in text) while the device is unplugged
         and recovers, with the calibration read again, when it is back
command  key presses (xdotool) drive the command field, the gain, offset
         and CONFIGCAL controls and the view's settings; the simulator's log
         shows each command inside command mode, and the recording is in
         zrkmon's format with the command results as events
small    at 640 x 480 nothing is cut or covered (controls, plot, legend,
         status line); channels hidden by a click on the legend or a key
         leave the plot and give their lanes' room to the others; a lane's
         range fixed by the user and following the data again; the F1
         and --help texts have aligned columns
late     a device that appears 4 s after the start: zrkscope tries OPENPORT
         again every 2 s and says so, then streams; Close and Open
shot     a screenshot of the demo scenario, cropped to the window's client
         area (--png; there is no window manager to draw a frame)
"""
import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The SVG plot's colours (zrkmon --plot), channel 1..8.
COLOURS = {1: (0x1F, 0x77, 0xB4), 2: (0xFF, 0x7F, 0x0E), 3: (0x2C, 0xA0, 0x2C), 4: (0xD6, 0x27, 0x28),
           5: (0x94, 0x67, 0xBD), 6: (0x8C, 0x56, 0x4B), 7: (0xE3, 0x77, 0xC2), 8: (0x17, 0xBE, 0xCF)}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---- the session: display, prefix, program ----

def winpath(path):
    """Drive Z: is the Unix root in a default prefix."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Session:
    def __init__(self, args, scenario_text, options, screen="1280x800"):
        self.args = args
        self.screen = screen
        self.work = tempfile.mkdtemp(prefix="zrkscope_%s_" % args.mode, dir=args.out)
        self.report = os.path.join(self.work, "report.txt")
        self.scenario = os.path.join(self.work, "scenario.zrk")
        with open(self.scenario, "w") as f:
            f.write(scenario_text)
        self.options = [o.replace("{work}", winpath(self.work)) for o in options]
        self.xvfb = self.program = None
        self.shots = 0

    def __enter__(self):
        check(os.path.exists(os.path.join(self.args.prefix, ".zrk-ready")),
              "no Wine prefix %s (tools/setup.sh makes it)" % self.args.prefix)
        # -displayfd: the server picks a free display and writes its number.
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen + "x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        check(self.display != ":", "Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=self.display, WINEPREFIX=self.args.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=",
                        ZRKSIM_SCENARIO=winpath(self.scenario))
        # Everything Wine starts gets no pipe of ours: a wine server that
        # outlives the test would hold ctest's output open.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.log = open(os.path.join(self.work, "zrkscope.log"), "w")
        exe = os.path.abspath(self.args.exe)
        self.program = subprocess.Popen(
            [self.args.wine, os.path.basename(exe), "--report", winpath(self.report)] + self.options,
            cwd=os.path.dirname(exe), env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        return self

    def __exit__(self, *exc):
        if self.program and self.program.poll() is None:
            self.program.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        self.log.close()
        if exc[0] is None:
            shutil.rmtree(self.work, ignore_errors=True)  # a failed run keeps its screenshots and report
        return False

    # ---- what zrkscope reports ----

    def lines(self, kind):
        try:
            with open(self.report, encoding="utf-8") as f:
                return [l[len(kind) + 1:].rstrip("\n") for l in f if l.startswith(kind + " ")]
        except FileNotFoundError:
            return []

    def rect(self, kind):
        found = self.lines(kind)
        check(found, "zrkscope reported no %s rectangle" % kind)
        return tuple(int(v) for v in found[-1].split())

    def rects(self, kind):
        """The rectangles of the last layout: its lines follow the last 'client'."""
        with open(self.report, encoding="utf-8") as f:
            lines = f.read().splitlines()
        last = max(i for i, l in enumerate(lines) if l.startswith("client "))
        return [tuple(int(v) for v in l.split()[1:]) for l in lines[last:] if l.startswith(kind + " ")]

    def status(self):
        found = self.lines("status")
        return found[-1] if found else ""

    def wait_for(self, what, test, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            check(self.program.poll() is None, "zrkscope ended while waiting for %s" % what)
            if test():
                return
            time.sleep(0.1)
        raise Failure("no %s within %d s; last status: %s" % (what, timeout, self.status()))

    def wait_for_status(self, what, pattern, timeout=20):
        self.wait_for(what, lambda: re.search(pattern, self.status()), timeout)

    def wait_for_result(self, pattern, timeout=10):
        self.wait_for("result matching %r" % pattern, lambda: any(re.search(pattern, r) for r in self.lines("result")),
                      timeout)

    # ---- the screen and the keyboard ----

    def screenshot(self, name):
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], stdout=subprocess.PIPE,
                             check=True).stdout
        png = os.path.join(self.work, name + ".png")
        subprocess.run(["convert", "xwd:-", png], input=xwd, check=True)
        ppm = subprocess.run(["convert", "xwd:-", "ppm:-"], input=xwd, stdout=subprocess.PIPE, check=True).stdout
        return Image(ppm)

    def keys(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "60"] + list(keys), env=self.env, check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "40", "--", text], env=self.env, check=True)

    def close_by_keyboard(self):
        self.keys("ctrl+q")
        try:
            code = self.program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure("zrkscope did not close on Ctrl+Q")
        check(code == 0, "zrkscope exit status %d" % code)


class Image:
    """A binary PPM (P6) as convert writes it."""

    def __init__(self, data):
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace() or data[pos:pos + 1] == b"#":
                if data[pos:pos + 1] == b"#":  # a comment, to the end of its line
                    pos = data.index(b"\n", pos)
                pos += 1
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        check(fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit PPM")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[pos + 1:]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def count(self, rect, colour):
        """Pixels of exactly `colour` in rect (left, top, right, bottom), per row."""
        left, top, right, bottom = rect
        rows = {}
        for y in range(top, bottom):
            n = sum(1 for x in range(left, right) if self.pixel(x, y) == colour)
            if n:
                rows[y] = n
        return rows

    def crop(self, rect):
        left, top, right, bottom = rect
        return [self.pixels[3 * (y * self.width + left):3 * (y * self.width + right)] for y in range(top, bottom)]


# ---- the checks ----

# 200 frames/s per channel: within what a host receives through the
# callback under Wine on a busy machine (each sample is a cross-thread
# message of 100-400 us there).
STREAM = 'stream 1 rate=1600 channels=1-8 wave=demo\n'



def check_colours(image, plot):
    for ch, colour in COLOURS.items():
        n = sum(image.count(plot, colour).values())
        check(n >= 30, "channel %d's colour #%02x%02x%02x: %d pixels in the plot" % ((ch,) + colour + (n,)))


def lane_rows(plot, lane, lanes):
    top, bottom = plot[1], plot[3]
    return top + (bottom - top) * lane // lanes, top + (bottom - top) * (lane + 1) // lanes


def value_row(lane_top, lane_bottom, lo, hi, v):
    """The row zrkscope draws v on, rounded half away from zero as it does."""
    return lane_top + math.floor((hi - v) / (hi - lo) * (lane_bottom - 1 - lane_top) + 0.5)


def check_square_rows(image, plot, lane=1, lanes=8, lo=-1.5 - 0.15, hi=1.5 + 0.15):
    """Channel 2 (a square wave of +-1.5) in lane `lane` (from 0) of `lanes`,
    drawn in the range lo..hi: by default the data's, widened by 5 % of its
    span on each side."""
    left, top, right, bottom = plot
    lane_top, lane_bottom = lane_rows(plot, lane, lanes)

    def row(v):
        return value_row(lane_top, lane_bottom, lo, hi, v)

    rows = image.count((left, lane_top, right, lane_bottom), COLOURS[2])
    total = sum(rows.values())
    check(total > 0, "no pixel of channel 2 in its lane")
    busiest = sorted(rows, key=rows.get, reverse=True)[:2]
    expected = sorted([row(1.5), row(-1.5)])
    check(sorted(busiest) == expected,
          "channel 2's busiest rows %s, expected %s" % (sorted(busiest), expected))
    on_levels = sum(rows[r] for r in busiest)
    check(on_levels >= 0.6 * total, "only %d of channel 2's %d pixels on its two levels" % (on_levels, total))
    for r in busiest:
        check(rows[r] >= 0.25 * (right - left), "level row %d holds only %d pixels" % (r, rows[r]))


ZERO_LINE, GRID = (0x90, 0x90, 0x90), (0xE4, 0xE4, 0xE4)


def check_scales(image, plot):
    """Every lane has value ticks: grid rows across it (or the zero line at
    a tick of 0) and numbers in the margin to its left; channel 2 (+-1.5) has the zero line on the row of
    0, channel 8 (always above zero in the demo wave) none; the time axis
    has its labels below."""
    left, top, right, bottom = plot
    width = right - left
    for lane in range(8):
        lane_top, lane_bottom = lane_rows(plot, lane, 8)
        # The tick at 0 is under the zero line.
        ticks = [y for colour in (GRID, ZERO_LINE)
                 for y, n in image.count((left, lane_top, right, lane_bottom), colour).items() if n >= width // 2]
        check(ticks, "no tick's grid line in lane %d" % (lane + 1))
        numbers = sum(1 for y in range(lane_top, lane_bottom) for x in range(left - 50, left - 3)
                      if dark(image.pixel(x, y)))
        check(numbers >= 4, "no tick numbers left of lane %d" % (lane + 1))  # "4" alone has a few dark pixels
    lane_top, lane_bottom = lane_rows(plot, 1, 8)
    zero = image.count((left, lane_top, right, lane_bottom), ZERO_LINE)
    expected = value_row(lane_top, lane_bottom, -1.65, 1.65, 0)
    check(zero.get(expected, 0) >= width // 2, "channel 2's zero line: %s, expected row %d" % (zero, expected))
    lane_top, lane_bottom = lane_rows(plot, 7, 8)
    zero = image.count((left, lane_top, right, lane_bottom), ZERO_LINE)
    check(not zero, "a zero line in channel 8's lane, whose range is above zero: %s" % zero)
    labels = sum(1 for y in range(bottom + 2, bottom + 20) for x in range(left, right) if dark(image.pixel(x, y)))
    check(labels >= 50, "no time axis labels")


def run_plot(args):
    scenario = ('device "ZRK-8 USB scope test"\nsetting 1 GAIN 1\nsetting 1 OFFS 0\n' + STREAM +
                'at 5 unplug 1\nat 6 setting 1 GAIN 3\nat 7 replug 1\n')
    with Session(args, scenario, ["--window", "1"]) as s:
        s.wait_for_status("a stream", r"\| [1-9]\d\d\d samples/s")
        check(re.search(r"\| (sample queue|cross-thread callback) \|", s.status()), "no delivery mode: " + s.status())
        check("gain 1, offset 0" in s.status(), "no calibration: " + s.status())
        time.sleep(1.2)  # a whole time window of samples
        before = s.status()
        live = s.screenshot("streaming")
        check("away" not in before and "away" not in s.status(), "the unplug came before the first screenshot")
        plot = s.rect("plot")
        check_colours(live, plot)
        check_square_rows(live, plot)
        check_scales(live, plot)

        s.wait_for_status("device 1 away", r"device 1 away")
        away = s.screenshot("unplugged")
        status = s.rect("statusline")
        check(live.crop(status) != away.crop(status), "the status line looks the same while device 1 is away")

        # The reopen after the replug reads the calibration the device has now.
        s.wait_for_status("recovery after the replug", r"^devices 1 \| .* \| gain 3, offset 0 \| [1-9]\d* samples/s$")
        s.close_by_keyboard()


def run_late(args):
    """The device appears 4 s after the start: zrkscope says it tries again
    (on screen and in text), then streams; Close (Ctrl+O) stops it and the
    Open button starts it again."""
    scenario = ('device "ZRK-8 USB scope test"\nsetting 1 GAIN 1\nsetting 1 OFFS 0\nunplug 1\n' + STREAM +
                'at 4 replug 1\n')
    with Session(args, scenario, ["--window", "1"]) as s:
        s.wait_for_status("the retries", r"^no ZRK device; trying again \(OPENPORT: -600 ")
        waiting = s.screenshot("waiting")
        status = s.rect("statusline")
        s.wait_for_status("a stream after the device came", r"^devices 1 \| .* \| [1-9]\d\d\d samples/s$", 15)
        time.sleep(1.2)
        live = s.screenshot("streaming")
        check(waiting.crop(status) != live.crop(status), "the status line looks the same before and after")
        check_colours(live, s.rect("plot"))
        attempts = [r for r in s.lines("result") if r.startswith("OPENPORT: -600")]
        check(len(attempts) >= 2, "OPENPORT failed only %d times before the device came" % len(attempts))

        s.keys("ctrl+o")
        s.wait_for_status("closed", r"^closed; ")
        check(s.lines("result")[-1] == "CLOSEPORT: 0 success", "no CLOSEPORT: %s" % s.lines("result")[-1:])
        click(s, s.rect("openbutton"))
        s.wait_for_status("a stream after Open", r"^devices 1 \| .* \| [1-9]\d\d\d samples/s$", 10)
        s.close_by_keyboard()


def consecutive(sent, commands):
    return any(sent[i:i + len(commands)] == commands for i in range(len(sent)))


HEADER_KEYS = ["driver", "ftd2xx.dll", "start", "delivery", "devices", "device 1", "calibration", "time_s", "index",
               "value", "channels"]


def check_csv(path, events):
    """zrkmon's long format and header: '#' metadata (the same keys in the same
    order, the tool's own name first), the column line, rows, '#' events."""
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f]
    columns = lines.index("time_s,channel,index,value")
    pairs = [line[2:].split(": ", 1) for line in lines[:columns]]
    check([k for k, _ in pairs] == ["zrkscope"] + HEADER_KEYS, "CSV metadata keys %s" % [k for k, _ in pairs])
    metadata = dict(pairs)
    for key, pattern in [("zrkscope", r"\d+\.\d+"), ("driver", r"Zarnik(64|32)\.dll "), ("start", r"\d{4}-\d\d-\d\dT"),
                         ("delivery", "cross-thread$"), ("devices", "1"), ("device 1", "ZRK-8 USB scope test, serial"),
                         ("calibration", "gain 1, offset 0"), ("time_s", ".*arrival at zrkscope"),
                         ("channels", "1 2 3 4 5 6 7 8")]:
        check(re.match(pattern, metadata.get(key, "")), "CSV metadata %s: %r" % (key, metadata.get(key)))
    rows, seen_events, last, count = 0, [], {}, {}
    for line in lines[columns + 1:]:
        if line.startswith("# event at "):
            seen_events.append(line.split(": ", 1)[1])
            continue
        r = line.split(",")
        check(len(r) == 4 and re.fullmatch(r"\d+\.\d{6}", r[0]) and r[1] in "12345678", "CSV row %r" % r)
        t, ch = float(r[0]), int(r[1])
        float(r[3])
        check(t >= last.get(ch, 0), "channel %d goes back in time at %s" % (ch, r[0]))
        # Each channel's samples numbered from 0 where the recording began.
        check(r[2] == str(count.get(ch, 0)), "channel %d's sample %d has index %s" % (ch, count.get(ch, 0), r[2]))
        last[ch] = t
        count[ch] = count.get(ch, 0) + 1
        rows += 1
    check(rows > 1000, "only %d CSV rows" % rows)
    for e in events:
        check(e in seen_events, "no event %r in the CSV: %s" % (e, seen_events))


def run_command(args):
    scenario = ('device "ZRK-8 USB scope test"\nsetting 1 GAIN 1\nsetting 1 OFFS 0\n'
                'reply 1 "FWVER?" "4.2\\r" delay=20\n' + STREAM)
    with Session(args, scenario, ["--cross-thread", "--common-range", "--csv", "{work}\\recorded.csv"]) as s:
        s.wait_for_status("a stream", r"\| [1-9]\d* samples/s")
        check("| cross-thread callback |" in s.status(), "not the callback: " + s.status())
        time.sleep(1)
        check_colours(s.screenshot("common"), s.rect("plot"))

        def replace(field_key, text):
            s.keys(field_key, "End", "shift+Home")
            s.type(text)

        replace("alt+g", "5")
        replace("alt+o", "0.25")
        replace("alt+c", "FWVER?")
        s.keys("Return")
        s.wait_for_result(r"^FWVER\?: 0 success, value 4\.2$")
        replace("alt+c", "BOGUS")
        s.keys("Return")
        s.wait_for_result(r"^BOGUS: -400 device refused")
        s.keys("alt+w")
        s.wait_for_result(r"^GAIN=5: 0 success; OFFS=0\.25: 0 success")
        s.keys("alt+f")
        s.wait_for_result(r"^CONFIGCAL: 0 success$")
        s.wait_for_status("the new calibration", r"\| gain 5, offset 0\.25 \|")
        s.keys("alt+e")
        s.wait_for_result(r"^read: gain 5, offset 0\.25$")

        for keys, view in [(["ctrl+4"], "window=60 common=1 paused=0"), (["ctrl+1"], "window=1 common=1 paused=0"),
                           (["ctrl+m"], "window=1 common=0 paused=0"), (["alt+m"], "window=1 common=1 paused=0"),
                           (["ctrl+p"], "window=1 common=1 paused=1"), (["alt+p"], "window=1 common=1 paused=0")]:
            s.keys(*keys)
            s.wait_for("view %s after %s" % (view, keys), lambda: s.lines("view")[-1:] == [view], 5)
        s.close_by_keyboard()

        sent = s.lines("sim-write")
        for commands in (["", "FWVER?", "RST"], ["", "BOGUS", "RST"], ["", "GAIN=5", "OFFS=0.25", "RST"],
                         ["", "GAIN?", "OFFS?", "RST"]):
            check(consecutive(sent, commands), "no %s in the simulator's log: %s" % (commands, sent))
        check_csv(os.path.join(s.work, "recorded.csv"), ["FWVER?: 0 success, value 4.2", "CONFIGCAL: 0 success"])


def inside(inner, outer):
    return outer[0] <= inner[0] and outer[1] <= inner[1] and inner[2] <= outer[2] and inner[3] <= outer[3]


def apart(a, b):
    return a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1]


def dark(pixel):
    return sum(pixel) < 300


def check_legend_whole(image, legend):
    """The legend's last column (rate/s) is drawn, and its text ends inside."""
    left, top, right, bottom = legend
    xs = [x for y in range(top, bottom) for x in range(left, right) if dark(image.pixel(x, y))]
    check(xs, "no text in the legend")
    check(max(xs) <= right - 3, "the legend's text reaches its right edge at x %d (edge %d)" % (max(xs), right))
    check(max(xs) >= right - 40, "the legend's last column is missing: text ends at x %d, edge %d" % (max(xs), right))


def check_columns_aligned(image, box):
    """A two-column text (keys, options): on every line that has a second
    column, it starts at the same x. The columns are at least three blanks
    apart, words within a column one; a line that starts indented continues
    the second column."""
    left, top, right, bottom = box
    bands, band = [], []
    for y in range(top, bottom + 1):
        row = [x for x in range(left, right) if dark(image.pixel(x, y))] if y < bottom else []
        if row:
            band.append(row)
            continue
        # A line of text; a few rows alone are the light tip of a glyph
        # (a parenthesis) cut off from its line by anti-aliasing.
        if len(band) >= 4:
            bands.append(sorted(set(x for r in band for x in r)))
        band = []
    check(len(bands) >= 5, "only %d lines of text in the box" % len(bands))
    first = min(b[0] for b in bands)
    gap = 17  # pixels: more than a blank and its neighbours' bearings, less than three blanks
    starts = []
    for xs in bands:
        if xs[0] - first > gap:
            starts.append(xs[0])
            continue
        for a, b in zip(xs, xs[1:]):
            if b - a > gap:
                starts.append(b)
                break
    check(len(starts) >= 5, "only %d lines with a second column" % len(starts))
    # Letters start up to a few pixels into their cell of the fixed-pitch
    # font; a column out of line is off by a character (7 pixels) or more.
    check(max(starts) - min(starts) <= 3, "the second column starts at x %s" % sorted(set(starts)))


def open_and_check_textbox(s, name):
    s.wait_for("the text box", lambda: s.lines("textbox"), 10)
    box = s.rect("textbox")
    end = time.monotonic() + 10
    while True:  # a new window is black on the screen until it is painted
        image = s.screenshot(name)
        if any(image.pixel(x, (box[1] + box[3]) // 2) != (0, 0, 0) for x in range(box[0], box[2])):
            break
        check(time.monotonic() < end, "the text box is not painted")
        time.sleep(0.3)
    time.sleep(0.3)
    check_columns_aligned(s.screenshot(name), box)
    s.keys("Escape")


def click(s, rect):
    x, y = (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=s.env, check=True)


def check_hiding(s):
    """A click on channel 1's legend row hides it: its colour leaves the plot
    and channel 2's lane is the first of seven. Key 1 shows it again, key 4
    hides channel 4 (then channel 2 is the second of seven lanes)."""
    plot = s.rect("plot")
    steps = [(lambda: click(s, s.rect("legendrow1")), "2 3 4 5 6 7 8", 1, 0),
             (lambda: s.keys("1"), "1 2 3 4 5 6 7 8", None, 1),
             (lambda: s.keys("4"), "1 2 3 5 6 7 8", 4, 1)]
    for act, shown, hidden, lane in steps:
        act()
        s.wait_for("channels shown %s" % shown, lambda: s.lines("channels")[-1:] == ["shown " + shown], 5)
        time.sleep(0.3)  # a redraw
        image = s.screenshot("shown " + shown)
        lanes = len(shown.split())
        check_square_rows(image, plot, lane, lanes)
        for ch, colour in COLOURS.items():
            n = sum(image.count(plot, colour).values())
            if ch == hidden:
                check(n == 0, "hidden channel %d still has %d pixels in the plot" % (ch, n))
            else:
                check(n >= 30, "channel %d shown with only %d pixels" % (ch, n))


def check_fixed_range(s):
    """Channel 2's range fixed at -3 to 3 (Alt+N, the two fields, Alt+X)
    puts its levels on the rows of that range; Alt+A lets it follow the data
    again. Channel 4 is hidden (check_hiding), so channel 2 is the second of
    seven lanes."""
    def replace(text):
        s.keys("End", "shift+Home")
        s.type(text)

    s.keys("alt+n", "2", "Tab")
    replace("-3")
    s.keys("Tab")
    replace("3")
    s.keys("alt+x")
    s.wait_for_result(r"^channel 2: range fixed at -3 to 3$")
    time.sleep(0.3)
    check_square_rows(s.screenshot("fixed"), s.rect("plot"), 1, 7, -3, 3)
    s.keys("alt+a")
    s.wait_for_result(r"^channel 2: range follows the data$")
    time.sleep(0.3)
    check_square_rows(s.screenshot("following"), s.rect("plot"), 1, 7)


def run_small(args):
    """640 x 480: every control inside the window and apart from the others,
    the plot, legend and status line whole; F1's keys and --help's options
    in aligned columns."""
    scenario = 'device "ZRK-8 USB scope test"\nsetting 1 GAIN 1\nsetting 1 OFFS 0\n' + STREAM
    with Session(args, scenario, ["--window", "1"], screen="640x480") as s:
        s.wait_for_status("a stream", r"\| [1-9]\d\d\d samples/s")
        time.sleep(1.2)
        image = s.screenshot("small")
        client = s.rect("client")
        check(inside(client, (0, 0, 640, 480)), "the window %s is larger than the screen" % (client,))
        controls = s.rects("control")
        check(len(controls) >= 16, "only %d controls reported" % len(controls))
        parts = [s.rect("legend"), s.rect("statusline"), s.rect("plot")]
        for r in controls + parts:
            check(inside(r, client), "%s is cut by the window's edge %s" % (r, client))
        for i, a in enumerate(controls + parts[:2]):
            for b in (controls + parts[:2])[i + 1:]:
                check(apart(a, b), "%s and %s overlap" % (a, b))
        check_legend_whole(image, s.rect("legend"))
        check_colours(image, s.rect("plot"))
        check_hiding(s)
        check_fixed_range(s)
        s.keys("F1")
        open_and_check_textbox(s, "keys")
        s.wait_for("the plot back", lambda: "closed" in s.lines("textbox"), 10)
        s.close_by_keyboard()
    with Session(args, "", ["--help"], screen="640x480") as s:
        open_and_check_textbox(s, "help")
        try:
            code = s.program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("zrkscope --help did not end with its text box")
        check(code == 0 and "closed" in s.lines("textbox"), "zrkscope --help exit status %d" % code)


def run_shot(args):
    """The demo scenario, as in the README."""
    with open(os.path.join(ROOT, "sim", "scenarios", "demo.zrk")) as f:
        scenario = f.read()
    with Session(args, scenario, ["--window", "5"]) as s:
        s.wait_for_status("a stream", r"\| [1-9]\d\d\d samples/s")
        time.sleep(5)
        s.screenshot("demo")
        left, top, right, bottom = s.rect("client")
        subprocess.run(["convert", os.path.join(s.work, "demo.png"), "-crop",
                        "%dx%d+%d+%d" % (right - left, bottom - top, left, top), "+repage", args.png], check=True)
        s.close_by_keyboard()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["plot", "command", "small", "late", "shot"])
    p.add_argument("--exe", required=True)
    p.add_argument("--wine", required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--out", default=tempfile.gettempdir())
    p.add_argument("--png")
    args = p.parse_args()
    args.prefix = os.path.abspath(args.prefix)
    os.makedirs(args.out, exist_ok=True)
    try:
        {"plot": run_plot, "command": run_command, "small": run_small, "late": run_late,
         "shot": run_shot}[args.mode](args)
    except Failure as f:
        print("FAIL (%s): %s" % (args.mode, f))
        return 1
    print("ok (%s)" % args.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
