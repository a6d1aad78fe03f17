"""The Python binding against libzarnik.so and the simulator, in the
queue mode: samples into numpy arrays, commands, errors, a replug."""
import time

import numpy
import pytest
import zarnik

from simulator import LINE_RATE
from streams import assert_in_order, collect, frame_numbers, start_line_rate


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


def test_read_gives_rows_of_eight_channels_with_their_times(sim, driver, device):
    driver.open()
    start_line_rate(sim)
    before = time.perf_counter()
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
