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
    assert raised.value.code == -600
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
