"""What the pytest plugin builds on: the registry of Interpreters and the call observer."""

import gc
from tkinter import TclError

import pytest

import velmor.tcl
from velmor.tcl import error_fields, internal, interpreter
from velmor.tcl.interpreter import Interpreter


def test_registry_lists_the_live_interpreters_in_order():
    a, b = Interpreter(), Interpreter()
    assert velmor.tcl.interpreters is internal.interpreters
    live = internal.interpreters()
    assert live.index(a) < live.index(b)
    assert interpreter._global_interpreter in live
    ids = id(b)
    del b, live
    gc.collect()
    assert ids not in map(id, internal.interpreters())


@pytest.fixture
def observed():
    seen = []

    def observer(interp, item):
        entry = [interp, item, None]
        seen.append(entry)
        return lambda result, error: entry.__setitem__(2, (result, error))

    previous = internal._set_call_observer(observer)
    yield seen
    internal._set_call_observer(previous)


def test_observer_sees_recorded_calls_and_their_outcomes(interp, observed):
    interp.eval("set a 1")
    interp.eval("set hidden 1", record=False)
    interp.vox.set("b", "x y")
    with pytest.raises(TclError) as info:
        interp.vox.error("boom")
    assert [(i is interp, item) for i, item, _ in observed] == [
        (True, "set a 1"),
        (True, ["set", "b", "x y"]),
        (True, ["error", "boom"]),
    ]
    assert observed[0][2] == ("1", None)
    assert observed[1][2] == ("x y", None)
    assert observed[2][2] == (None, info.value)


def test_observer_that_wants_no_outcome(interp):
    calls = []
    previous = internal._set_call_observer(lambda i, item: calls.append(item))
    try:
        assert interp.eval("set z 3") == "3"
    finally:
        internal._set_call_observer(previous)
    assert calls == ["set z 3"]


def test_failing_outcome_observer_keeps_the_call_error(interp, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    def observer(i, item):
        def done(result, error):
            raise RuntimeError("observer bug")

        return done

    previous = internal._set_call_observer(observer)
    try:
        with pytest.raises(TclError, match="boom"):
            interp.eval("error boom")
    finally:
        internal._set_call_observer(previous)
    assert [str(u.exc_value) for u in unraisable] == ["observer bug"]


def test_observer_must_be_callable():
    with pytest.raises(TypeError):
        internal._set_call_observer(42)


@pytest.mark.parametrize(
    "script, result, code",
    [
        ("error {disk full} {} {POSIX ENOSPC}", "disk full", ("POSIX", "ENOSPC")),
        ("error plain", "plain", ("NONE",)),
        ("no_such_cmd", 'invalid command name "no_such_cmd"', ("TCL", "LOOKUP", "COMMAND", "no_such_cmd")),
    ],
)
def test_error_fields_are_typed_copies(interp, script, result, code):
    with pytest.raises(TclError) as info:
        interp.eval(script)
    fields = error_fields(info.value)
    assert (fields.result, fields.errorcode) == (result, code)
    assert fields.errorinfo == info.value.errorinfo and fields.error is info.value


def test_error_fields_follow_the_cause_of_a_timeout(interp):
    with pytest.raises(TimeoutError) as info, interp.time_limit(0.2):
        interp.eval("after 2000")
    assert error_fields(info.value).errorcode[:2] == ("TCL", "CANCEL")


def test_error_fields_of_a_plain_tkinter_error():
    import tkinter

    with pytest.raises(TclError) as info:
        tkinter.Tcl().eval("error x")
    with pytest.raises(ValueError, match="carries no Tcl error fields"):
        error_fields(info.value)
