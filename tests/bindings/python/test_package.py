"""The Python package's promises: open() with no arguments reads samples
(the queue mode), a failing read outside the queue mode says so, and every
public name is annotated and documented.

A process of its own: its first open() selects the mode."""
import ast
import inspect
import os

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
