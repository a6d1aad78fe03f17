"""Reading the simulator's sequence stream back and checking it."""
import time

import numpy

from simulator import ALL_CHANNELS, LINE_RATE, WAVE_SEQUENCE

GAIN, OFFS = 2.0, 0.5  # the simulator's default calibration


def start_line_rate(sim, device=1):
    """Device 1 streams the sequence on all eight channels at the line rate."""
    assert sim.StreamStart(device, LINE_RATE, ALL_CHANNELS, WAVE_SEQUENCE, 0) == 0


def frame_numbers(channels, values):
    """The sequence wave's frame number of each sample: the k-th frame of
    channel c (1..8, cycling) carries raw value k, so frame 8k + c - 1."""
    raw = (values.astype(numpy.float64) + OFFS) / GAIN
    assert numpy.array_equal(raw, numpy.round(raw)), "a value is not raw * gain - offset"
    return raw.astype(numpy.int64) * 8 + channels.astype(numpy.int64) - 1


def assert_in_order(channels, values):
    """Every sample follows the one before it: none lost, none repeated."""
    frames = frame_numbers(channels, values)
    gaps = numpy.flatnonzero(numpy.diff(frames) != 1)
    assert gaps.size == 0, "stream broken after sample %d: frame %d then %d" % (
        gaps[0], frames[gaps[0]], frames[gaps[0] + 1])


def collect(zrk, count, deadline_s=10.0):
    """At least `count` samples from the queue, within a deadline far
    beyond the stream's pace (count / line rate)."""
    channels, values, have = [], [], 0
    end = time.monotonic() + deadline_s
    while have < count and time.monotonic() < end:
        c, v = zrk.read_samples(4096, timeout_ms=100)
        channels.append(c)
        values.append(v)
        have += len(c)
    assert have >= count, "%d of %d samples within %.0f s" % (have, count, deadline_s)
    return numpy.concatenate(channels), numpy.concatenate(values)


FIELDS = ("devices", "channels", "values", "counts", "times")


def join(parts):
    """Entries of several read_block() calls as one."""
    import zarnik
    return zarnik.Entries(*[numpy.concatenate([getattr(part, field) for part in parts]) for field in FIELDS])


def collect_entries(zrk, count, devices=(1,), deadline_s=10.0):
    """Entries from read_block() until each of `devices` gave at least
    `count` samples, within a deadline far beyond the stream's pace."""
    parts, have = [], dict.fromkeys(devices, 0)
    end = time.monotonic() + deadline_s
    while min(have.values()) < count and time.monotonic() < end:
        entries = zrk.read_block(max=4096, timeout_ms=100)
        parts.append(entries)
        for device in devices:
            have[device] += int(numpy.count_nonzero((entries.devices == device) & (entries.channels != 0)))
    assert min(have.values()) >= count, "samples per device %s of %d within %.0f s" % (have, count, deadline_s)
    return join(parts)


def expected_values(counts):
    """The sequence wave's value of each frame count, all eight channels
    streaming: frame 8k + c - 1 carries raw k."""
    return (counts // 8 * GAIN - OFFS).astype(numpy.float32)
