import os
import sys

import pytest

sys.path.insert(0, os.environ.get("ZRK_BINDING_DIR", os.path.join(os.path.dirname(__file__), "../../../bindings/python")))
sys.path.insert(0, os.path.dirname(__file__))

import zarnik  # noqa: E402
from simulator import Simulator  # noqa: E402


@pytest.fixture(scope="session")
def sim():
    s = Simulator()
    s.LogIdlePolls(0)  # the driver's polls would fill the call log
    return s


@pytest.fixture(scope="session")
def driver():
    """One driver for the whole process: a mode chosen with SETQUEUEMODE
    stays while the library is loaded, as a host's would."""
    return zarnik.Zarnik(os.environ["ZRK_DRIVER_DIR"])


@pytest.fixture
def device(sim, driver):
    """A closed driver and one ZRK device with the simulator's default
    calibration (GAIN 2.0, OFFS 0.5): a sample is 2 * raw - 0.5."""
    driver.close()
    sim.Reset()
    sim.LogIdlePolls(0)
    assert sim.AddDevice(b"ZRK-8 USB demo unit") == 1
    yield 1
    driver.close()
    sim.Reset()


@pytest.fixture
def four_devices(sim, driver):
    """Four ZRK devices, each on a clock of its own (a rate error and a
    phase); the driver streams device 1 alone until a test selects more,
    and is set back to that afterwards."""
    driver.close()
    sim.Reset()
    sim.LogIdlePolls(0)
    for device, (ppm, offset_us) in enumerate([(0, 0), (100, 130), (-60, 270), (30, 410)], start=1):
        assert sim.AddDevice(b"ZRK-8 USB unit %d" % device) == device
        assert sim.SetClock(device, ppm, offset_us) == 0
    yield [1, 2, 3, 4]
    driver.close()
    driver.set_stream_devices([1])
    sim.Reset()
