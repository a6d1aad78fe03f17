"""The Python binding against libzarnik.so and the simulator, in the
queue mode: samples into numpy arrays, commands, errors, a replug."""
import time

import numpy
import pytest
import zarnik

from simulator import LINE_RATE
from streams import (assert_in_order, collect, collect_entries, expected_values, frame_numbers, join,
                     start_line_rate)


def test_loads_the_linux_library(driver):
    assert zarnik.driver_name() == "libzarnik.so"
    assert driver.version() == pytest.approx(2.1)


@pytest.mark.parametrize("code, text", [
    (0, "success"),
    (-1, "calibration could not be read"),
    (-100, "timeout (no reply within 800 ms)"),
    (-600, "no device found, or its calibration could not be read"),
    (12345, "unknown result"),
])
def test_result_texts(driver, code, text):
    assert driver.result_text(code) == text


def test_open_without_a_device_raises_with_the_text(sim, driver):
    driver.close()
    sim.Reset()
    with pytest.raises(zarnik.ZarnikError) as raised:
        driver.open(queue=0)
    assert raised.value.code == -600 and raised.value.call == "OPENPORT"
    assert raised.value.text == driver.result_text(-600)
    assert raised.value.text in str(raised.value)


def test_samples_at_the_line_rate(sim, driver, device):
    assert driver.open(queue=0) == 1
    start_line_rate(sim)
    channels, values = collect(driver, int(LINE_RATE))  # a second's worth
    assert channels.dtype == numpy.int32 and values.dtype == numpy.float32
    assert set(numpy.unique(channels)) == set(range(1, 9))
    assert_in_order(channels, values)
    assert driver.lost_samples() == 0


@pytest.mark.parametrize("name, value, stored", [
    ("LEVEL", 3.5, "3.5"),
    ("THRESHOLD", 0.25, "0.25"),
    ("BIAS", -2.0, "-2"),
    ("AVERAGING", 16.0, "16"),
])
def test_write_then_read(sim, driver, device, name, value, stored):
    driver.open(queue=0)
    driver.command_mode()
    driver.write(name, value)
    # The device got the whole name: UTF-16 read as anything else cuts it.
    assert sim.setting(device, name) == stored
    assert driver.read(name) == value
    driver.execute("RST")


def test_commands_beside_the_stream(sim, driver, device):
    """A command block between two stretches of streaming: the stream
    resumes after RST, in order again."""
    driver.open(queue=0)
    start_line_rate(sim)
    collect(driver, 2000)
    driver.command_mode()
    assert driver.read("GAIN") == 2.0
    assert driver.read("OFFS") == 0.5
    driver.execute("RST")
    driver.read_samples(65536, timeout_ms=0)  # what came before the purge
    assert_in_order(*collect(driver, 4000))


@pytest.mark.parametrize("call, code", [
    pytest.param(lambda z: z.execute("BOGUS"), -400, id="refused"),  # the device answers "?"
    pytest.param(lambda z: z.read("NOSUCHSETTING"), -400, id="unknown setting"),
    pytest.param(lambda z: z.execute("X" * 27), -200, id="too long"),  # beyond the request field
    pytest.param(lambda z: z.write("A" * 25, 1.0), -200, id="too long with its value"),  # 25 + "=1"
])
def test_errors_raise_with_the_drivers_text(driver, device, call, code):
    driver.open(queue=0)
    driver.command_mode()
    with pytest.raises(zarnik.ZarnikError) as raised:
        call(driver)
    assert raised.value.code == code
    assert raised.value.call in ("EXECUTECOMMAND", "READCOMMAND", "WRITECOMMAND")
    assert str(raised.value).startswith(raised.value.call)
    assert raised.value.text == driver.result_text(code)
    assert raised.value.text in str(raised.value)


def test_samples_flow_again_after_unplug_and_replug(sim, driver, device):
    driver.open(queue=0)
    start_line_rate(sim)
    before = frame_numbers(*collect(driver, 2000))
    assert sim.Unplug(device) == 0
    # The driver looks at device 1 every 500 ms; once it has seen it gone
    # the queue runs dry.
    end = time.monotonic() + 10
    while time.monotonic() < end and len(driver.read_samples(65536, timeout_ms=300)[0]):
        pass
    assert len(driver.read_samples(65536, timeout_ms=300)[0]) == 0, "samples still come from an unplugged device"
    assert sim.Replug(device) == 0
    channels, values = collect(driver, 4000)
    assert_in_order(channels, values)
    assert frame_numbers(channels, values)[0] > before[-1]  # the stream goes on, not old samples
    assert driver.device_count() == 1


def start_channels(sim, mask, rate=LINE_RATE):
    assert sim.StreamStart(1, rate, mask, 0, 0) == 0


def test_read_gives_rows_of_eight_channels_with_the_times_the_device_sent_them(sim, driver, device):
    driver.open()
    before = time.perf_counter()
    start_line_rate(sim)
    block = driver.read(0.5)
    after = time.perf_counter()
    rows = block.values
    assert rows.dtype == numpy.float32 and rows.shape[1] == 8 and block.times.shape == (rows.shape[0],)
    assert rows.shape[0] >= 400  # 960 rows at the line rate; a loaded machine may lag
    # The sequence wave: the k-th round carries raw k on every channel.
    assert numpy.array_equal(rows, numpy.repeat(rows[:, :1], 8, axis=1)), "a row mixes rounds"
    assert numpy.array_equal(numpy.diff(rows[:, 0]), numpy.full(rows.shape[0] - 1, 2.0, numpy.float32))
    assert numpy.all(numpy.diff(block.times) >= 0)
    assert before <= block.times[0] and block.times[-1] <= after
    # Each row's time is when the device sent its channel 8, not when the
    # driver's 3 ms poll brought it: on perf_counter's clock, which is the
    # simulator's on Linux.
    rounds = ((rows[:, 0] + 0.5) / 2).astype(numpy.int64)
    sent = numpy.array([sim.send_time(device, 8 * k + 7) for k in rounds])
    error = numpy.abs(block.times - sent)
    assert numpy.median(error) < 1e-3, "median %.3f ms from the send times" % (numpy.median(error) * 1e3)
    assert block.lost == 0 and len(block) == rows.shape[0]
    assert numpy.shares_memory(numpy.asarray(block), rows) and block.shape == rows.shape


def test_reads_and_blocks_join_without_a_seam(sim, driver, device):
    """A read that ends inside a round leaves it to the next one."""
    driver.open()
    start_line_rate(sim)
    parts = [driver.read(0.013) for _ in range(5)]  # ends mid-round more often than not
    parts += [block for _, block in zip(range(5), driver.blocks(0.02))]
    first = numpy.concatenate([block.values[:, 0] for block in parts])
    whole = numpy.concatenate([block.values for block in parts])
    assert not numpy.isnan(whole).any(), "a round split between two reads"
    assert numpy.array_equal(numpy.diff(first), numpy.full(len(first) - 1, 2.0, numpy.float32))
    assert numpy.all(numpy.diff(numpy.concatenate([block.times for block in parts])) >= 0)


@pytest.mark.parametrize("mask, columns", [
    (0x01, [1]),
    (0x05, [1, 3]),
    (0x81, [1, 8]),
    (0x7E, [2, 3, 4, 5, 6, 7]),
])
def test_channels_not_streaming_are_nan(sim, driver, device, mask, columns):
    driver.open()
    start_channels(sim, mask, rate=4000)
    rows = numpy.concatenate([driver.read(0.1).values for _ in range(3)])
    assert rows.shape[0] >= 20
    streaming = numpy.array([c - 1 for c in columns])
    silent = numpy.setdiff1d(numpy.arange(8), streaming)
    assert not numpy.isnan(rows[:, streaming]).any()
    assert numpy.isnan(rows[:, silent]).all()
    assert numpy.array_equal(numpy.diff(rows[:, streaming[0]]), numpy.full(len(rows) - 1, 2.0, numpy.float32))


def test_read_zero_seconds_takes_what_is_queued_and_bad_times_are_refused(sim, driver, device):
    driver.open()
    start_line_rate(sim)
    time.sleep(0.2)
    start = time.perf_counter()
    block = driver.read(0)
    assert time.perf_counter() - start < 0.5 and len(block) >= 100
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            driver.read(bad)


def test_blocks_end_at_close(sim, driver, device):
    driver.open()
    start_line_rate(sim)
    seen = 0
    for block in driver.blocks(0.05):
        seen += 1
        if seen == 3:
            driver.close()
    assert seen == 3


def test_read_setting_and_the_older_read_of_a_setting(driver, device):
    driver.open()
    driver.command_mode()
    assert driver.read_setting("GAIN") == 2.0 and driver.read("OFFS") == 0.5
    with pytest.raises(zarnik.ZarnikError) as raised:
        driver.read_setting("NOSUCHSETTING")
    assert raised.value.call == "READCOMMAND" and str(raised.value).startswith("READCOMMAND NOSUCHSETTING: -400")
    driver.execute("RST")


def test_read_block_gives_each_samples_device_count_and_send_time(sim, driver, device):
    driver.open()
    start_line_rate(sim)
    got = collect_entries(driver, int(LINE_RATE))
    now = driver.driver_clock()
    kinds = [got.devices.dtype, got.channels.dtype, got.values.dtype, got.counts.dtype, got.times.dtype]
    assert kinds == [numpy.int32, numpy.int32, numpy.float32, numpy.int64, numpy.float64]
    samples = got[~got.is_event]
    assert (samples.devices == 1).all() and set(numpy.unique(samples.channels)) == set(range(1, 9))
    # Counts number the frames since the device's start-up, which came
    # before the stream: the simulator's frame numbers, none missing.
    assert numpy.array_equal(samples.counts, numpy.arange(len(samples)))
    assert numpy.array_equal(samples.counts, frame_numbers(samples.channels, samples.values))
    assert numpy.array_equal(samples.values, expected_values(samples.counts))
    sent = numpy.array([sim.send_time(device, frame) for frame in samples.counts[::61]])
    error = numpy.abs(samples.times[::61] - sent)
    assert numpy.median(error) < 1e-3, "median %.3f ms from the send times" % (numpy.median(error) * 1e3)
    # Estimates, not stamps: a new fit may set a time a little before the
    # one it follows, never by as much as a millisecond.
    assert numpy.all(numpy.diff(samples.times) > -1e-3) and samples.times[-1] <= now + 1e-3
    assert samples.times[-1] - samples.times[0] == pytest.approx(len(samples) / LINE_RATE, rel=0.01)
    assert driver.read_block(max=1, timeout_ms=0).values.shape in ((0,), (1,))


def test_read_block_refuses_a_max_below_one_and_read_blocks_ends_at_close(sim, driver, device):
    driver.open()
    with pytest.raises(ValueError):
        driver.read_block(max=0)
    start_line_rate(sim)
    seen = 0
    for entries in driver.read_blocks(max=256, timeout_ms=100):
        assert 0 < len(entries) <= 256
        seen += 1
        if seen == 3:
            driver.close()
    assert seen == 3


def test_four_devices_stream_on_their_own_counts_and_one_timeline(sim, driver, four_devices):
    driver.set_stream_devices(four_devices)
    assert driver.open() == 4
    for device in four_devices:
        info = driver.device_info(device)
        assert info == zarnik.DeviceInfo("ZS%06d" % device, "ZRK-8 USB unit %d" % device, True)
    rate = 2000.0
    for device in four_devices:
        assert sim.StreamStart(device, rate, 0xFF, 0, 0) == 0
    step_at = sim.Now() + 0.5
    assert sim.StepAt(0xF, step_at, 1000.0) == 0
    got = collect_entries(driver, int(rate), devices=four_devices)
    firsts = []
    for device in four_devices:
        mine = got[(got.devices == device) & ~got.is_event]
        assert numpy.array_equal(mine.counts, numpy.arange(len(mine))), "device %d lost or mixed frames" % device
        stepped = mine.values - expected_values(mine.counts) > 500
        assert stepped.any() and stepped[numpy.argmax(stepped):].all(), "device %d: no clean step" % device
        firsts.append(mine.times[numpy.argmax(stepped)])
    # Each device's first stepped frame left it within a frame (0.5 ms)
    # after the step; its time says so whatever the device's clock, and
    # the four line up on the one timeline.
    assert all(step_at - 2e-3 <= t <= step_at + 3e-3 for t in firsts), [t - step_at for t in firsts]
    assert max(firsts) - min(firsts) <= 2e-3, [t - step_at for t in firsts]
    with pytest.raises(zarnik.ZarnikError) as raised:
        driver.device_info(5)
    assert raised.value.call == "DEVICEINFO" and raised.value.code == -200


def test_a_device_whose_start_up_fails_is_left_out_and_the_others_stream(sim, driver, four_devices):
    assert sim.SetReply(3, b"GAIN?", b"?\r", 2, 0, 0) == 0  # device 3 refuses its calibration
    driver.set_stream_devices([1, 2, 3])
    assert driver.open() == 4
    assert [driver.device_info(device).streaming for device in four_devices] == [True, True, False, False]
    for device in four_devices:
        sim.StreamStart(device, 2000.0, 0xFF, 0, 0)
    got = collect_entries(driver, 1000, devices=[1, 2])
    time.sleep(0.1)
    got = join([got, driver.read_block(max=65536, timeout_ms=0)])
    assert set(numpy.unique(got.devices[~got.is_event])) == {1, 2}


def test_commands_to_another_device_reach_it_alone(sim, driver, four_devices):
    driver.open()
    driver.execute_to(2, "")  # command mode
    driver.write_to(2, "LEVEL", 3.5)
    assert sim.setting(2, "LEVEL") == "3.5" and sim.setting(1, "LEVEL") is None
    assert driver.read_setting_to(2, "LEVEL") == 3.5 and driver.read_setting_to(4, "GAIN") == 2.0
    driver.execute_to(2, "RST")
    for call, code in [(lambda: driver.execute_to(2, "BOGUS"), -400), (lambda: driver.execute_to(5, "RST"), -200),
                       (lambda: driver.read_setting_to(0, "GAIN"), -200)]:
        with pytest.raises(zarnik.ZarnikError) as raised:
            call()
        assert raised.value.code == code and raised.value.call in ("EXECUTECOMMANDTO", "READCOMMANDTO")


def test_a_command_to_a_device_that_is_not_open_is_refused(driver, device):
    driver.open()
    with pytest.raises(zarnik.ZarnikError) as raised:
        driver.read_setting_to(2, "GAIN")
    assert raised.value.call == "READCOMMANDTO" and raised.value.code == -200
    assert str(raised.value).startswith("READCOMMANDTO 2 GAIN: -200")


def test_a_marker_lies_between_the_samples_around_the_call(sim, driver, device):
    driver.open()
    start_line_rate(sim)
    collect_entries(driver, 2000)
    before = driver.driver_clock()
    driver.insert_marker(42)
    after = driver.driver_clock()
    got = collect_entries(driver, 2000)
    markers = numpy.flatnonzero(got.channels == 0)
    assert len(markers) == 1, got
    at = int(markers[0])
    marker = got[at:at + 1]
    assert (marker.devices[0], marker.values[0], marker.counts[0]) == (0, zarnik.EVENT_MARKER, 42)
    assert before <= marker.times[0] <= after
    assert 0 < at < len(got) - 1, "the marker is not inside the stream"
    assert got.times[at - 1] <= marker.times[0] <= got.times[at + 1]


def test_a_full_queue_leaves_a_gap_event_of_the_frames_it_dropped(sim, driver, device):
    driver.open(queue=4096)
    start_line_rate(sim)
    time.sleep(0.5)  # 7,680 frames for a queue of 4,096
    # The gap event comes once the read has made room, before the frames
    # after the gap.
    got = join([driver.read_block(max=65536, timeout_ms=0), collect_entries(driver, 1000),
                driver.read_block(max=65536, timeout_ms=0)])
    gaps = got[(got.channels == 0) & (got.values == zarnik.EVENT_GAP)]
    samples = got[~got.is_event]
    missing = numpy.diff(samples.counts) - 1
    assert len(gaps) >= 1 and (gaps.devices == 1).all()
    assert gaps.counts.sum() == missing.sum() > 0, (gaps.counts, missing[missing != 0])
