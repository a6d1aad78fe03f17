"""The Python binding's callback mode on Linux: the driver calls the
Python function on its own thread; a command on the host's thread.

A process of its own: the queue mode, once selected, stays while the
driver is loaded."""
import threading
import time

import numpy
import pytest
import zarnik

from simulator import LINE_RATE
from streams import assert_in_order, start_line_rate


def test_callback_gets_the_line_rate_and_a_command_answers(sim, driver, device):
    got, threads = [], set()
    enough = threading.Event()
    wanted = int(LINE_RATE)

    def on_sample(channel, value):
        got.append((channel, value))
        threads.add(threading.get_ident())
        if len(got) >= wanted:
            enough.set()

    assert driver.open(on_sample=on_sample) == 1
    start_line_rate(sim)
    assert enough.wait(10), "%d of %d samples within 10 s" % (len(got), wanted)
    driver.command_mode()
    assert driver.read("GAIN") == 2.0
    driver.execute("RST")
    driver.close()
    count = len(got)
    time.sleep(0.05)
    assert len(got) == count, "a callback after close()"
    channels = numpy.array([c for c, _ in got[:wanted]], dtype=numpy.int32)
    values = numpy.array([v for _, v in got[:wanted]], dtype=numpy.float32)
    assert_in_order(channels, values)
    assert threads and threading.get_ident() not in threads  # the driver's thread, not the host's


@pytest.mark.parametrize("read, call", [
    (lambda zrk: zrk.read_samples(), "READSAMPLES"),
    (lambda zrk: zrk.read_block(), "READBLOCK"),
])
def test_reading_samples_in_the_callback_mode_says_what_to_do(sim, driver, device, read, call):
    driver.open(on_sample=lambda channel, value: None)
    with pytest.raises(zarnik.ZarnikError) as raised:
        read(driver)
    assert raised.value.call == call and raised.value.code == -200
    assert raised.value.text in str(raised.value) and "queue mode" in str(raised.value)
    with pytest.raises(zarnik.ZarnikError) as raised:
        driver.insert_marker(1)  # markers go into the queue
    assert raised.value.call == "INSERTMARKER" and raised.value.code == -200
    driver.close()
