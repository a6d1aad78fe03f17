"""The Python package's promises: open() with no arguments reads samples
(the queue mode), a failing read outside the queue mode says so, and every
public name is annotated and documented.

A process of its own: its first open() selects the mode."""
import ast
import inspect
import os
import re
import time

import numpy
import pytest
import zarnik

from simulator import LINE_RATE
from streams import collect, start_line_rate


def test_open_without_arguments_is_the_queue_mode(sim, driver, device):
    assert driver.open() == 1
    start_line_rate(sim)
    assert len(collect(driver, int(LINE_RATE) // 10)[0]) >= LINE_RATE // 10


def public_names():
    """(qualified name, object) of every public name: the module's __all__,
    and the public methods and properties of its classes."""
    for name in zarnik.__all__:
        thing = getattr(zarnik, name)
        yield name, thing
        if inspect.isclass(thing):
            for member, value in vars(thing).items():
                if not member.startswith("_") or member in ("__init__", "__enter__", "__exit__", "__len__"):
                    yield "%s.%s" % (name, member), value


FUNCTIONS = [(name, thing) for name, thing in public_names() if inspect.isfunction(thing)]


@pytest.mark.parametrize("name, function", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
def test_every_public_function_is_annotated_and_documented(name, function):
    assert inspect.getdoc(function), "%s has no docstring" % name
    signature = inspect.signature(function)
    for parameter in signature.parameters.values():
        if parameter.name != "self":
            assert parameter.annotation is not inspect.Parameter.empty, "%s: %s" % (name, parameter.name)
    assert signature.return_annotation is not inspect.Signature.empty, "%s returns no annotation" % name


def documented_assignments(body):
    """The names a body assigns, each with whether a string follows it."""
    for statement, after in zip(body, body[1:] + [None]):
        target = getattr(statement, "target", None) or (getattr(statement, "targets", None) or [None])[0]
        if isinstance(statement, (ast.Assign, ast.AnnAssign)) and isinstance(target, ast.Name):
            yield target.id, (isinstance(after, ast.Expr) and isinstance(getattr(after, "value", None), ast.Constant)
                              and isinstance(after.value.value, str))


def test_every_public_class_attribute_and_constant_is_documented_and_the_package_typed():
    tree = ast.parse(inspect.getsource(zarnik))
    documented = dict(documented_assignments(tree.body))
    for name in zarnik.__all__:
        thing = getattr(zarnik, name)
        if inspect.isclass(thing) and thing.__module__ == zarnik.__name__:
            assert inspect.getdoc(thing), name
        elif not inspect.isfunction(thing):
            assert documented.get(name), "%s has no docstring" % name
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in zarnik.__all__:
            for field, has_doc in documented_assignments(node.body):
                if not field.startswith("_"):
                    assert has_doc, "%s.%s has no docstring" % (node.name, field)
    assert open(os.path.join(os.path.dirname(inspect.getfile(zarnik)), "py.typed")).read() == ""


def test_a_block_is_an_array_of_its_values():
    values = numpy.arange(16, dtype=numpy.float32).reshape(2, 8)
    block = zarnik.Block(values=values, times=numpy.array([1.0, 2.0]))
    assert isinstance(block, numpy.ndarray) and block.shape == (2, 8) and block.dtype == numpy.float32
    assert numpy.shares_memory(numpy.asarray(block), values) and len(block) == 2
    assert numpy.array_equal(block.times, [1.0, 2.0]) and type(block[0]) is numpy.ndarray
    assert numpy.asarray(block, dtype=numpy.float64).dtype == numpy.float64
    assert numpy.array(block) is not values and numpy.array_equal(numpy.array(block), values)


class ScriptedDriver:
    """Stands in for the loaded driver: READBLOCK hands out a script of
    entries (device, channel, value, count, time) once, and the driver's
    clock runs 100 s behind perf_counter."""

    def __init__(self, script):
        self.script = script

    def __getattr__(self, name):
        return lambda *args: 0  # SETQUEUEMODE, OPENPORT, CLOSEPORT, LOSTSAMPLES, ...

    def DRIVERCLOCK(self):
        return time.perf_counter() - 100.0

    def READBLOCK(self, devices, channels, values, counts, times, max, timeout_ms):
        taken, self.script = self.script[:max], self.script[max:]
        for i, entry in enumerate(taken):
            for array, value in zip((devices, channels, values, counts, times), entry):
                array[i] = value
        return len(taken)


def test_rows_begin_where_frames_were_lost_or_the_device_started_again(monkeypatch):
    script = [(1, c, 10 + c, c - 1, 0.001 * c) for c in range(1, 9)]          # a whole round
    script += [(1, c, 20 + c, 7 + c, 0.01 + 0.001 * c) for c in (1, 2, 3)]    # cut short by a full queue
    script += [(1, 0, zarnik.EVENT_GAP, 12, 0.0135), (2, 4, -1.0, 5, 0.0136)]  # the gap; another device
    script += [(1, c, 30 + c, 18 + c, 0.02 + 0.001 * c) for c in (5, 6)]      # the next round's rest
    script += [(1, 0, zarnik.EVENT_REOPENED, 0, 0.025)]
    script += [(1, c, 40 + c, c - 7, 0.03 + 0.001 * c) for c in (7, 8)]       # a fresh start-up
    monkeypatch.setattr(zarnik, "load_driver", lambda folder, name: ScriptedDriver(script))
    zrk = zarnik.Zarnik()
    zrk.open()
    block = zrk.read(0)
    nan = numpy.nan
    expected = [[11, 12, 13, 14, 15, 16, 17, 18], [21, 22, 23, nan, nan, nan, nan, nan],
                [nan, nan, nan, nan, 35, 36, nan, nan], [nan, nan, nan, nan, nan, nan, 47, 48]]
    assert numpy.array_equal(block.values, numpy.array(expected, numpy.float32), equal_nan=True)
    # Each row's time is its last sample's, on perf_counter's clock.
    assert numpy.allclose(block.times - 100.0, [0.008, 0.013, 0.026, 0.038], atol=1e-4)


def test_entries_select_as_numpy_arrays_do():
    entries = zarnik.Entries([1, 0, 2], [3, 0, 5], [1.5, zarnik.EVENT_MARKER, 2.5], [10, 7, 20], [0.1, 0.2, 0.3])
    events = entries[entries.is_event]
    assert len(events) == 1 and events.counts[0] == 7 and events.devices[0] == 0
    last = entries[-1]
    assert len(last) == 1 and last.channels.dtype == numpy.int32 and last.times[0] == 0.3
    assert len(entries[1:]) == 2 and entries[[0, 2]].values.tolist() == [1.5, 2.5]


def test_event_kinds_are_the_headers():
    header = open(os.path.join(os.path.dirname(__file__), "../../../include/zarnik.h")).read()
    kinds = dict((name, int(value)) for name, value in re.findall(r"#define ZRK_EVENT_(\w+) (\d+)", header))
    assert kinds and kinds == {name[len("EVENT_"):]: getattr(zarnik, name)
                               for name in zarnik.__all__ if name.startswith("EVENT_")}
