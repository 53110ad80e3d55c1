"""Interpreter: start-up, delegation, evaluation, casts, typed variables, package top level."""

import contextlib
import gc
import logging
import sys
import weakref
from tkinter import TclError, Tk

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import velmor.tcl
import velmor.tcl.interpreter as imod
import velmor.tcl.namespace
from velmor.tcl.array import Array
from velmor.tcl.internal import GetListFromAny, TclDLL
from velmor.tcl.interpreter import Interpreter
from velmor.tcl.nestmap import NestMap


def newest(history):
    return history.__history__[-1].api if history.__history__ else None


# ---------------------------------------------------------------------------
# Module and class face


def test_module_names_in_order():
    names = [n for n in vars(imod) if not n.startswith("__")]
    assert names == [
        "logging",
        "Tk",
        "TclError",
        "Tcl_Obj",
        "NestMap",
        "Array",
        "History",
        "tclobj",
        "GetListFromAny",
        "TclDLL",
        "TclNamespace",
        "TclCommand",
        "listify",
        "Vox",
        "get_entry_points",
        "TCL_INIT_ENTRYPOINT",
        "TCL_ALLOWED_ENTRYPOINT_KEYS",
        "logger",
        "Interpreter",
        "_global_interpreter",
    ]
    assert imod.TCL_INIT_ENTRYPOINT == "velmor.tcl"
    assert imod.TCL_ALLOWED_ENTRYPOINT_KEYS == "tcl_init"
    assert imod.logger.name == "velmor.tcl.interpreter"


def test_class_face():
    assert issubclass(Interpreter, Tk)
    assert Interpreter.__MAX_HISTORY__ == 9999
    assert Interpreter.__dict__["set_int"] is Interpreter.__dict__["set_var"]
    assert Interpreter.__dict__["set_double"] is Interpreter.__dict__["set_var"]
    for name in ("cast_list", "cast_array", "cast_keyed_list", "generate_callback_cmd_name"):
        assert isinstance(Interpreter.__dict__[name], staticmethod), name
    methods = [n for n in Interpreter.__dict__ if not n.startswith("__") or n in ("__init__", "__getattr__")]
    assert methods[:3] == ["__init__", "_load_entrypoint", "__getattr__"]
    # close() after the casts, then what came later
    assert methods[-3:] == ["cast_any", "close", "time_limit"]


def test_global_interpreter_all():
    g = imod._global_interpreter
    assert isinstance(g, Interpreter)
    assert g.__all__[:4] == ["generate_callback_cmd_name", "create_callback", "remove_callback", "eval"]
    assert g.__all__.index("cast_any") == 25
    for name in ("tk", "history", "Vox", "vox", "global_ns", "local_ns", "vars", "objs"):
        assert name in g.__all__
    for name in ("__init__", "_load_entrypoint", "__MAX_HISTORY__", "__callbacks__"):
        assert name not in g.__all__


# ---------------------------------------------------------------------------
# Start-up


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        Interpreter(1)


def test_startup_state(interp):
    tk = interp.tk
    assert [tk.eval(f"set ::{n}") for n in ("argc", "tcl_interactive", "argv0", "argv")] == ["0", "0", "", ""]
    assert tk.eval("llength $::argv") == "0"
    tk.eval("package present Tclx")
    assert interp.Vox is interp.vox
    assert interp.__callbacks__ == {}
    assert interp.vars is not None and interp.objs is not None
    # the package's own hook loaded hobnail
    assert tk.eval("namespace exists ::hobnail::_cbBkup") == "1"


def test_delegation_to_tk(interp):
    interp.call("set", "x", 5)
    assert interp.tk.eval("set x") == "5"
    with pytest.raises(AttributeError) as err:
        interp.no_such_thing
    assert str(err.value) == "'Interpreter' object has no attribute 'no_such_thing'"

    class Sub(Interpreter):
        pass

    with pytest.raises(AttributeError, match=r"^'Interpreter' object has no attribute 'zz'$"):
        Sub().zz


class FakeEP:
    def __init__(self, name, obj, module="fake.module"):
        self.name, self.module, self._obj = name, module, obj

    def load(self):
        return self._obj


@pytest.fixture
def hooks(monkeypatch):
    """Install fake entry points: hooks(ep, ...) makes get_entry_points return them."""
    seen = []

    def install(*eps):
        monkeypatch.setattr(imod, "get_entry_points", lambda group: seen.append(group) or list(eps))
        return seen

    return install


def test_no_hooks(hooks):
    seen = hooks()
    it = Interpreter()
    assert seen == ["velmor.tcl"]
    assert it.tk.eval("namespace exists ::hobnail") == "0"


@pytest.mark.parametrize("name", ["tcl_init", "init", ""], ids=["tcl_init", "substring", "empty"])
def test_allowed_hook_runs(hooks, caplog, name):
    called = []
    hooks(FakeEP(name, called.append, module="my.hooks"))
    with caplog.at_level(logging.DEBUG, logger="velmor.tcl.interpreter"):
        it = Interpreter()
    assert called == [it]
    assert "Loading Tcl-Init from my.hooks" in [r.getMessage() for r in caplog.records]


def test_unknown_hook_stops_startup(hooks):
    called = []
    hooks(
        FakeEP("tcl_init", called.append),
        FakeEP("setup", called.append, module="x.y"),
        FakeEP("tcl_init", called.append),
    )
    with pytest.raises(ValueError) as err:
        Interpreter()
    assert str(err.value) == "Unknown Tcl entrypoint: setup from x.y"
    assert len(called) == 1


def test_non_callable_hook(hooks):
    hooks(FakeEP("tcl_init", 5))
    with pytest.raises(TypeError) as err:
        Interpreter()
    assert str(err.value) == "Tcl-Init must be callable, got: 5"


def test_hook_settings_read_at_call_time(hooks, monkeypatch):
    called = []
    hooks(FakeEP("setup", called.append))
    monkeypatch.setattr(imod, "TCL_ALLOWED_ENTRYPOINT_KEYS", ("setup",))
    Interpreter()
    assert len(called) == 1


def test_hook_errors_propagate(hooks):
    def boom(interp):
        raise KeyError("boom")

    hooks(FakeEP("tcl_init", boom))
    with pytest.raises(KeyError):
        Interpreter()


# ---------------------------------------------------------------------------
# Evaluation


def test_eval_result_and_typecast(interp):
    assert interp.eval("expr 1+2") == "3"
    assert interp.eval("expr 1+2", typecast=True) == 3
    assert interp.eval("expr 1+2", typecast="yes") == 3
    assert interp.eval("expr 1+2", typecast=0) == "3"
    assert interp.eval("expr 1+2", typecast=None) == "3"


def test_eval_error_is_errorinfo(interp):
    with pytest.raises(TclError) as err:
        interp.eval("proc p {} {nosuchcmd 1}; p")
    exc = err.value
    msg = str(exc)
    assert msg.startswith('invalid command name "nosuchcmd"\n')
    assert '(procedure "p" line 1)' in msg
    assert msg == interp.get_errorInfo()
    assert exc.args == (msg,)
    assert exc.__cause__ is None and exc.__context__ is None and exc.__suppress_context__
    # errorInfo stays after a successful script
    interp.eval("set ok 1")
    assert interp.get_errorInfo() == msg


def test_eval_records(interp):
    code = "set y 2"
    interp.eval(code)
    assert newest(interp.history) == code
    with pytest.raises(TclError):
        interp.eval("error failing")
    assert newest(interp.history) == "error failing"
    n = len(interp.history.__history__)
    interp.eval("set z 3", record=False)
    interp.eval("set z 3", record=0)
    assert len(interp.history.__history__) == n


def test_eval_non_str(interp):
    with pytest.raises(TypeError):
        interp.eval(42)


# ---------------------------------------------------------------------------
# Casts

S = Interpreter  # static casts are called on the class as on an instance


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda i: S.cast_list("1 2 3"), ("1", "2", "3")),
        (lambda i: i.cast_list("1 2 3", item_cast=int), (1, 2, 3)),
        (lambda i: S.cast_list(""), ()),
        (lambda i: S.cast_list("a {b c}"), ("a", "b c")),
        (lambda i: i.cast_int([5]), 5),
        (lambda i: i.cast_int("0x10"), 16),
        (lambda i: i.cast_int(7), 7),
        (lambda i: i.cast_double("2.5"), 2.5),
        (lambda i: i.cast_double([2.5]), 2.5),
        (lambda i: i.cast_double("3"), 3.0),
        (lambda i: i.cast_boolean("yes"), True),
        (lambda i: i.cast_boolean("on"), True),
        (lambda i: i.cast_boolean("off"), False),
        (lambda i: i.cast_boolean("2"), True),
        (lambda i: i.cast_boolean("0.0"), False),
        (lambda i: i.cast_boolean("1e3"), True),
        (lambda i: i.cast_boolean([0]), False),
        (lambda i: S.cast_array("a 1 b 2"), {"a": "1", "b": "2"}),
        (lambda i: i.cast_array("a 1 b 2", item_cast=int), {"a": 1, "b": 2}),
        (lambda i: S.cast_keyed_list("{a 1} {b 2}"), {"a": "1", "b": "2"}),
    ],
    ids=[
        "list",
        "list-item_cast",
        "list-empty",
        "list-braces",
        "int-of-list",
        "int-hex",
        "int-int",
        "double",
        "double-of-list",
        "double-of-int-text",
        "bool-yes",
        "bool-on",
        "bool-off",
        "bool-2",
        "bool-0.0",
        "bool-1e3",
        "bool-list",
        "array",
        "array-item_cast",
        "keyed",
    ],
)
def test_casts(interp, call, expected):
    result = call(interp)
    assert result == expected
    assert type(result) is type(expected) or isinstance(result, (Array, NestMap))


def test_cast_types(interp):
    assert type(S.cast_array("a 1")) is Array
    assert type(S.cast_keyed_list("{a 1}")) is NestMap
    assert type(interp.cast_boolean("2")) is bool


def test_cast_keyed_list_item_cast_nested(interp):
    nm = S.cast_keyed_list("{a 1} {b {{c 2} {d 3}}}", item_cast=int)
    assert nm["a"] == 1
    assert nm["b"]["c"] == 2 and nm["b"]["d"] == 3


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda i: S.cast_list("{a"), TclError),
        (lambda i: i.cast_list('"a'), TclError),
        (lambda i: i.cast_int("abc"), None),
        (lambda i: i.cast_int("1.5"), None),
        (lambda i: i.cast_double("abc"), None),
        (lambda i: i.cast_boolean("maybe"), TclError),
    ],
    ids=["list-brace", "list-quote", "int", "int-float", "double", "boolean"],
)
def test_cast_errors(interp, call, exc):
    with pytest.raises(ValueError) as err:
        call(interp)
    if exc is not None:
        assert type(err.value.__cause__) is exc
        assert err.value.args == (err.value.__cause__,)


def test_cast_boolean_resets_result(interp, monkeypatch):
    seen = []
    monkeypatch.setattr(imod.TclDLL, "Tcl_ResetResult", lambda i: seen.append(i))
    interp.cast_boolean("1")
    assert seen == [interp]


def test_cast_any_preference(interp):
    class MyInt(int):
        pass

    seven, half = 7, 2.5
    assert interp.cast_any(seven) is seven and interp.cast_any(half) is half
    klobj = interp.tk.eval("keylset kl a 1 b 2") or interp.tk.call("set", "kl")
    cases = [
        ("1", 1),
        ("-12", -12),
        ("0x1f", 31),
        ("1.5", 1.5),
        ("1e2", 100.0),
        ("true", True),
        ("no", False),
        ("{a 1} {b 2}", NestMap(a="1", b="2")),
        ("{hello world}", NestMap(hello="world")),
        ("  ", NestMap()),
        ("hello world", "hello world"),
        ("", ""),
        ("{a", "{a"),
        (("a b", 1), ("a b", "1")),
        ((("x", 2), [3]), ("x 2", "3")),
        (True, True),
        (MyInt(3), 3),
        (klobj, NestMap(a="1", b="2")),
    ]
    for value, expected in cases:
        result = interp.cast_any(value)
        assert result == expected and type(result) is type(expected), (value, result)
    assert type(interp.cast_any(MyInt(3))) is int


@settings(deadline=None)
@given(text=st.text())
def test_casts_raise_only_value_error(text):
    interp = imod._global_interpreter
    for cast in (
        interp.cast_int,
        interp.cast_double,
        interp.cast_boolean,
        S.cast_list,
        S.cast_array,
        S.cast_keyed_list,
    ):
        with contextlib.suppress(ValueError):
            cast(text)
    result = interp.cast_any(text)
    assert isinstance(result, (str, int, float, bool, NestMap))


# ---------------------------------------------------------------------------
# Typed variable access


@pytest.mark.parametrize(
    "setter, value, getter, expected",
    [
        ("set_var", 5, "get_var", "5"),
        ("set_var", 5, "get_int", 5),
        ("set_var", 5, "get_double", 5.0),
        ("set_int", 7, "get_int", 7),
        ("set_double", 2.5, "get_double", 2.5),
        ("set_var", "a b", "get_var", "a b"),
        ("set_boolean", "non-empty", "get_var", "1"),
        ("set_boolean", [], "get_var", "0"),
        ("set_var", "yes", "get_boolean", True),
        ("set_var", "true", "get_boolean", True),
        ("set_var", 3, "get_boolean", True),
        ("set_var", "0", "get_boolean", False),
        ("set_list", ["a b", "c"], "get_var", "{a b} c"),
        ("set_list", ["a b", "c"], "get_list", ("a b", "c")),
        ("set_list", (x for x in (1, 2)), "get_list", ("1", "2")),
        ("set_list", [], "get_list", ()),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_typed_round_trip(interp, setter, value, getter, expected):
    assert getattr(interp, setter)("v", value) is None
    result = getattr(interp, getter)("v")
    assert result == expected and type(result) is type(expected)


def test_typed_qualified_names(interp):
    interp.tk.eval("namespace eval ::tq {}")
    interp.set_int("::tq::n", 4)
    assert interp.get_int("::tq::n") == 4
    assert interp.tk.eval("set ::tq::n") == "4"


def test_typed_errors(interp):
    with pytest.raises(KeyError):
        interp.get_var("no_such_variable")
    interp.set_var("w", "abc")
    with pytest.raises(ValueError):
        interp.get_int("w")


def test_keyed_list_round_trip(interp):
    interp.set_keyed_list("kl", {"a": "1", "b": {"c": "x y"}})
    assert interp.tk.eval("keylget kl b.c") == "x y"
    nm = interp.get_keyed_list("kl")
    assert type(nm) is NestMap
    assert nm["a"] == "1" and nm["b"]["c"] == "x y"
    nm["a"] = "2"
    interp.set_keyed_list("kl", nm)
    assert interp.tk.eval("keylget kl a") == "2"
    assert interp.get_keyed_list("kl") == nm


def test_set_keyed_list_bad_object_leaves_variable(interp):
    interp.set_var("kk", "keep")
    with pytest.raises(TypeError):
        interp.set_keyed_list("kk", 5)
    assert interp.get_var("kk") == "keep"


def test_array_round_trip(interp):
    interp.set_array("arr", {"a": 1, "b c": "x"})
    arr = interp.get_array("arr")
    assert isinstance(arr, Array)
    assert dict(arr) == {"a": "1", "b c": "x"}
    interp.set_array("arr", Array({"a": "2"}))
    assert interp.get_array("arr")["a"] == "2"


# ---------------------------------------------------------------------------
# Weak references and the package top level


def test_objects_do_not_keep_interpreter_alive():
    it = Interpreter()
    vox, code, ns = it.vox, it.vox.set, it.global_ns
    ref = weakref.ref(it)
    del it
    gc.collect()
    assert ref() is None
    with pytest.raises(ReferenceError):
        vox.tcl.tk
    with pytest.raises(ReferenceError):
        code("x", 1)
    with pytest.raises(ReferenceError):
        ns.vars["x"]


def test_package_top_level():
    import velmor.tcl.history as h
    import velmor.tcl.vox as v

    g = imod._global_interpreter
    assert type(h).__name__ == "module" and h.__name__ == "velmor.tcl.history"
    assert v.__name__ == "velmor.tcl.vox"
    assert velmor.tcl.tk is g.tk
    assert velmor.tcl.Vox is g.Vox
    assert velmor.tcl.eval.__self__ is g
    assert velmor.tcl.cast_list("a {b c}") == ("a", "b c")
    assert velmor.tcl.cast_array("a 1", item_cast=int) == {"a": 1}
    velmor.tcl.eval("set ::pkg_level 42")
    assert g.get_int("pkg_level") == 42
    proxy = weakref.proxy(velmor.tcl)
    assert proxy.tk is g.tk


class LongWay(Interpreter):
    """Overrides a cast, so cast_any takes every attempt through the methods."""

    def cast_int(self, value):
        return Interpreter.cast_int(self, value)


@pytest.fixture(scope="module")
def long_way():
    return LongWay()


def written_cast_any(interp, text):
    """cast_any of a str as its attempts read, one public method after another."""
    for cast in (interp.cast_int, interp.cast_double, interp.cast_boolean):
        try:
            return cast(text)
        except (TypeError, ValueError):
            pass
    if text:
        try:
            return Interpreter.cast_keyed_list(text)
        except (TypeError, ValueError):
            pass
    return text


def same_cast(got, want):
    assert type(got) is type(want), (got, want)
    assert got == want or (got != got and want != want)  # NaN never equals itself


# Words Tcl reads as numbers or booleans in unusual spellings, and texts next to them.
UNUSUAL = [
    "0x1F",
    "0X1f",
    "1e3",
    "1E+3",
    " 7 ",
    "\t7\n",
    "\v5",
    "0o17",
    "0O17",
    "017",
    "08",
    "0b101",
    "0B2",
    "0x",
    "1_000",
    "-0",
    "+5",
    "+-5",
    "--5",
    "1.",
    ".5",
    ".",
    "-.5e-2",
    "5e",
    "1e400",
    "NaN",
    "nan",
    "-NaN",
    "Inf",
    "-inf",
    "+Infinity",
    "infinit",
    "t",
    "tr",
    "TRUE",
    "true ",
    " true",
    "f",
    "of",
    "o",
    "on",
    "ON",
    "off",
    "offf",
    "y",
    "yes",
    "no",
    "n",
    "0",
    "1",
    "00",
    "2",
    "99999999999999999999",
    "-99999999999999999999",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551616",
    " ",
    "",
    "  \t ",
    "hello",
    "hello world",
    "{hello world}",
    "{a 1} {b 2}",
    "{a 1} b",
    "{a 1",
    "{a b c}",
    '"a b" "c d"',
    "a\\ b",
    "{a 1} {a.b 2}",
    "{a {{b 1}}}",
    "{k {}}",
    "7\x00",
    "a\x00b",
    "{a\x00 1}",
    "\U0001f600",
    "{\U0001f600 1}",
    "1\U0001f600",
    "\ud800",
    "{\ud800 1}",
    "5\ud800",
    "\u00a07",
    "7\u00a0",
    "\u0663",
    "1" * 500,
    "-" + "9" * 450,
    "0x" + "f" * 30,
]


@pytest.mark.parametrize("text", UNUSUAL, ids=ascii)
def test_cast_any_matches_written_order(text):
    interp = imod._global_interpreter
    same_cast(interp.cast_any(text), written_cast_any(interp, text))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("0x1F", 31),
        ("1e3", 1000.0),
        (" 7 ", 7),
        ("0o17", 15),
        ("t", True),
        ("of", False),
        ("NaN", "NaN"),
        ("Inf", float("inf")),
        ("1_000", "1_000"),
        ("-0", 0),
        ("0b101", 5),
        ("true ", "true "),
        ("{a 1} {a.b 2}", "{a 1} {a.b 2}"),
        (" ", NestMap()),
    ],
    ids=ascii,
)
def test_cast_any_unusual_spellings(text, expected):
    same_cast(imod._global_interpreter.cast_any(text), expected)


numberish = st.from_regex(r"[ \t\n]?[-+]?(0[xobXOB])?[0-9a-fA-F._eEnNiItT]{0,8}[ \t]?", fullmatch=True)
words = st.sampled_from(UNUSUAL)
listish = st.lists(st.sampled_from(["a", "1", "{", "}", " ", '"', "\\", "{a 1}", "b c", "\x00"]), max_size=6).map(
    "".join
)


@settings(deadline=None)
@given(text=st.one_of(numberish, words, listish, st.text(max_size=12)))
def test_cast_any_is_written_order(long_way, text):
    interp = imod._global_interpreter
    want = written_cast_any(interp, text)
    same_cast(interp.cast_any(text), want)
    same_cast(long_way.cast_any(text), want)


def test_cast_any_patched_scalar_casts_still_run(monkeypatch):
    interp = Interpreter()
    seen = []
    for name in ("cast_int", "cast_double", "cast_boolean"):

        def fake(self, value, name=name):
            seen.append(name)
            raise ValueError(name)

        monkeypatch.setattr(Interpreter, name, fake)
    assert interp.cast_any("12") == "12"
    assert seen == ["cast_int", "cast_double", "cast_boolean"]


@pytest.mark.parametrize("name", ["cast_int", "cast_double", "cast_boolean", "getint", "getdouble"])
def test_cast_any_instance_patch_still_runs(name):
    interp = Interpreter()
    setattr(interp, name, lambda value: "patched " + name)
    # cast_int and cast_double reach getint and getdouble through the instance.
    assert interp.cast_any("hello world") == "patched " + name


def test_cast_any_subclass_cast_runs():
    class Words(Interpreter):
        def cast_boolean(self, value):
            return "boolean of " + value

    assert Words().cast_any("hello") == "boolean of hello"


@pytest.mark.parametrize("target", ["class_method", "from_tcl", "package_cast_list", "module_split"])
def test_cast_any_patched_keyed_list_attempt_runs(monkeypatch, target):
    seen = []

    def split(value):
        seen.append(value)
        return ("k v", "w x") if value == "hello world" else tuple(value.split())

    if target == "class_method":
        monkeypatch.setattr(Interpreter, "cast_keyed_list", staticmethod(lambda value: seen.append(value) or "kl"))
    elif target == "from_tcl":
        monkeypatch.setattr(NestMap, "from_tcl", staticmethod(lambda value: seen.append(value) or "kl"))
    elif target == "package_cast_list":
        monkeypatch.setattr(velmor.tcl, "cast_list", split)
    else:
        monkeypatch.setattr(imod, "GetListFromAny", split)
    result = imod._global_interpreter.cast_any("hello world")
    assert seen and seen[0] == "hello world"
    assert result != "hello world"


def test_startup_hook_on_plain_tcl():
    import tkinter

    from velmor.tcl import _startup

    app = tkinter.Tcl()

    class Target:
        tk = app.tk

    _startup.tcl_init(Target())
    assert app.eval("lindex $::auto_path end") == _startup.TCL_LIBRARY
    assert app.eval("package present hobnail") == "1.0"
    assert app.eval("namespace exists ::hobnail::_cbBkup") == "1"
    assert app.eval("info exists ::dir") == "0"


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"abc", "abc"),
        (b"", ""),
        (b"\xc8\x00", "\u00c8\x00"),
        (b"12", 12),
        ((b"a b", ("x", b"y z")), ("a b", "x {y z}")),
    ],
    ids=["text", "empty", "high-byte-and-nul", "number", "inside-tuples"],
)
def test_cast_any_reads_bytes_as_tcl_text(interp, value, expected):
    result = interp.cast_any(value)
    assert result == expected and type(result) is type(expected)


def test_byte_array_results_are_text_not_repr(interp):
    text = "".join(f"{{k{i} v}} " for i in range(50))
    long = interp.tk.call("binary", "format", "a*", text)
    assert isinstance(long, bytes)
    keyed = interp.cast_any(long)
    assert sorted(keyed) == sorted(f"k{i}" for i in range(50))
    assert interp.cast_any(interp.tk.call("binary", "encode", "base64", "hello")) == "aGVsbG8="


# ---------------------------------------------------------------------------
# Threads: an interpreter answers only to the thread that made it


def _in_thread(fn):
    """Run fn in a new thread; return what it returned or raised."""
    import threading

    box = []

    def work():
        try:
            box.append(("ok", fn()))
        except BaseException as exc:  # noqa: B902 - handed back to the test
            box.append(("raised", exc))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    return box[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda it: it.eval("set x 1"),
        lambda it: it.cast_int("5"),
        lambda it: it.cast_double("2.5"),
        lambda it: it.cast_boolean("yes"),
        lambda it: it.cast_any("5"),
        lambda it: it.get_var("x"),
        lambda it: it.set_var("x", 2),
        lambda it: it.set_list("x", [1, 2]),
        lambda it: it.get_array("a"),
        lambda it: it.vox.set("x", 3),
        lambda it: it.vars["x"],
        lambda it: it.global_ns.children(),
        lambda it: it.create_callback(lambda: 1, "thread_cb"),
        lambda it: TclDLL.Tcl_ResetResult(it),
    ],
    ids=[
        "eval",
        "cast_int",
        "cast_double",
        "cast_boolean",
        "cast_any",
        "get_var",
        "set_var",
        "set_list",
        "get_array",
        "vox",
        "vars",
        "namespace",
        "create_callback",
        "Tcl_ResetResult",
    ],
)
def test_other_threads_get_tkinters_runtime_error(interp, call):
    interp.eval("set x 1; array set a {k v}")
    recorded = interp.history.filter(count=100)
    kind, value = _in_thread(lambda: call(interp))
    assert kind == "raised" and type(value) is RuntimeError, (kind, value)
    assert str(value) == "Calling Tcl from different apartment"
    # Nothing ran, so nothing was recorded.
    assert interp.history.filter(count=100) == recorded
    # The owner's interpreter is untouched and still works.
    assert interp.get_var("x") == "1"
    assert "thread_cb" not in interp.__callbacks__


def test_pure_functions_work_on_any_thread(interp):
    kind, value = _in_thread(
        lambda: (Interpreter.cast_list("a {b c}"), Interpreter.cast_keyed_list("{a 1}")["a"], GetListFromAny("x y"))
    )
    assert (kind, value) == ("ok", (("a", "b c"), "1", ("x", "y")))


def test_threads_each_with_their_own_interpreter():
    import threading

    n_threads, n_calls = 8, 10_000
    failures = []
    barrier = threading.Barrier(n_threads)

    def work(k):
        try:
            it = Interpreter()
            barrier.wait()
            for i in range(n_calls):
                step = i % 5
                if step == 0:
                    assert it.eval("set v %d.%d" % (k, i)) == "%d.%d" % (k, i)
                elif step == 1:
                    assert it.cast_int(str(i)) == i
                elif step == 2:
                    assert it.cast_any("{a %d} {b %d}" % (k, i)) == {"a": str(k), "b": str(i)}
                elif step == 3:
                    it.set_list("l", [k, i, "x y"])
                    assert it.get_list("l") == (str(k), str(i), "x y")
                else:
                    assert it.vox.llength([k, i]) == 2
                    with pytest.raises(ValueError):
                        it.cast_list("{%d" % i)
        except BaseException as exc:  # noqa: B902 - reported below
            failures.append((k, repr(exc)))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_threads_making_and_dropping_interpreters_at_once():
    # TclX keeps one table of interpreters for the whole process; loading it
    # on some threads while others delete interpreters (closed, or dropped)
    # corrupted it, and Tcl aborted the process ("signal interp lost") or it
    # crashed.  The rounds line the threads up so that half of them load
    # while the other half delete; it runs in a process of its own.
    code = """if True:
        import threading
        from velmor.tcl.interpreter import Interpreter
        N, ROUNDS = 8, 150
        barrier = threading.Barrier(N)
        failures = []
        def work(k):
            it = None
            try:
                for r in range(ROUNDS):
                    barrier.wait()
                    if (r + k) % 2 == 0:
                        it = Interpreter()
                        assert it.eval("keylset l a %d; keylget l a" % r) == str(r)
                    elif it is not None and r % 4 < 2:
                        it.close()
                    else:
                        it = None
            except BaseException as exc:
                failures.append(repr(exc))
                barrier.abort()
        threads = [threading.Thread(target=work, args=(k,)) for k in range(N)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(failures or "done")
    """
    out = _child(code)
    assert (out.returncode, out.stdout.strip()) == (0, "done"), out.stderr[-3000:]


def test_require_tclx_takes_only_an_application_object():
    from velmor.tcl.internal import _require_tclx

    with pytest.raises(TypeError, match="application object"):
        _require_tclx(Interpreter())
    it = Interpreter()
    assert _require_tclx(it.tk) == it.eval("package present Tclx")


# ---------------------------------------------------------------------------
# Lone surrogates: refused inside containers as tkinter refuses them at the top


LONE = "a\ud800b"


@pytest.mark.parametrize(
    "call",
    [
        lambda it: it.set_list("x", [LONE]),
        lambda it: it.vox.set("x", [LONE]),
        lambda it: it.vars.__setitem__("x", (LONE,)),
        lambda it: it.set_array("x", {"k": LONE}),
        lambda it: it.set_array("x", {LONE: "v"}),
        lambda it: it.set_keyed_list("x", {"k": {"j": LONE}}),
        lambda it: velmor.tcl.namespace.TclCommand(("::list", LONE), tcl=it)(),
        lambda it: velmor.tcl.namespace.TclCommand("::list", tcl=it)("x", [LONE]),
        lambda it: velmor.tcl.namespace.TclArrayVariable("arr", tcl=it).update({"k": [LONE]}),
        lambda it: it.set_var("x", LONE),
        lambda it: velmor.tcl.namespace.TclArrayVariable("arr", tcl=it).__setitem__("k", LONE),
        lambda it: velmor.tcl.namespace.TclVariable("arr", tcl=it).set(LONE, array_index="k"),
    ],
    ids=[
        "set_list",
        "vox.set",
        "vars",
        "set_array",
        "set_array-key",
        "set_keyed_list",
        "TclCommand-words",
        "TclCommand-args",
        "TclArrayVariable",
        "set_var-top-level",
        "array-element",
        "TclVariable-element",
    ],
)
def test_lone_surrogates_raise_unicode_encode_error(interp, call):
    interp.set_var("x", "before")
    with pytest.raises(UnicodeEncodeError):
        call(interp)
    assert interp.get_var("x") == "before"


class Boom:
    def __str__(self):
        raise RuntimeError("no text")


class Gives:
    def __init__(self, value):
        self.value = value

    def __tclobj__(self):
        return self.value


# Values tkinter would str() where it cannot report a failure (inside a
# container, or as an array element's new value): the failure is raised.
@pytest.mark.parametrize(
    "call",
    [
        lambda it: velmor.tcl.namespace.TclArrayVariable("arr", tcl=it).__setitem__("k", Gives(Boom())),
        lambda it: velmor.tcl.namespace.TclVariable("arr", tcl=it).set(Gives(LONE), array_index="k"),
        lambda it: it.vars.__setitem__("x", Gives(["a", Boom()])),
        lambda it: it.set_var("x", [Gives(("a", Boom()))]),
        lambda it: it.set_array("x", {"k": Gives(Boom())}),
        lambda it: it.set_keyed_list("x", {"k": Gives(Boom())}),
        lambda it: velmor.tcl.namespace.TclCommand("::list", tcl=it)(Gives([Boom()])),
    ],
    ids=[
        "array-element",
        "element-lone-surrogate",
        "vars-container",
        "nested-container",
        "set_array",
        "set_keyed_list",
        "TclCommand-args",
    ],
)
def test_unconvertible_values_raise_instead_of_crashing(interp, call):
    interp.set_var("x", "before")
    with pytest.raises((RuntimeError, UnicodeEncodeError)):
        call(interp)
    assert interp.get_var("x") == "before"


class Named:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


HOSTILE = st.recursive(
    st.one_of(
        st.text(max_size=4),
        st.integers(),
        st.builds(Named, st.text(max_size=4)),
        st.just(Boom()),
        st.builds(Gives, st.just(Boom())),
        st.builds(Gives, st.lists(st.text(max_size=3))),
    ),
    lambda c: st.lists(c, max_size=3) | st.tuples(c, c),
    max_leaves=8,
)


@settings(deadline=None, max_examples=200)
@given(value=HOSTILE)
def test_array_element_takes_a_value_as_a_variable_does(shared_interp, value):
    # Element and plain variable go through different tkinter calls; either
    # both refuse a value with the same error, or both store the same text.
    it = shared_interp
    arr = velmor.tcl.namespace.TclArrayVariable("harr", tcl=it)
    try:
        it.vars["hv"] = value
    except (UnicodeEncodeError, RuntimeError) as e:
        with pytest.raises(type(e)):
            arr["k"] = value
        return
    arr["k"] = value
    assert it.tk.eval("set harr(k)") == it.tk.eval("set hv")


def test_values_tkinter_would_str_reach_tcl_as_their_str(interp):
    import fractions

    half = fractions.Fraction(1, 2)
    velmor.tcl.namespace.TclArrayVariable("arr", tcl=interp)["k"] = Gives(half)
    interp.vars["x"] = Gives(["a", half, ("b", half)])
    assert interp.tk.eval("set arr(k)") == "1/2"
    assert interp.tk.eval("set x") == "a 1/2 {b 1/2}"


def test_escaped_surrogates_still_pass(interp):
    # tkinter encodes U+DC80..U+DCFF as the raw bytes they escape.
    interp.set_list("x", ["\udcff", "y"])
    assert interp.tk.eval("llength $x") == "2"


# ---------------------------------------------------------------------------
# Numeric text longer than int() would read


@pytest.fixture
def digit_limit():

    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(1000)
    yield 1000
    sys.set_int_max_str_digits(old)


@pytest.mark.parametrize(
    "text, digits",
    [
        ("9" * 1000, 1000),
        (" -" + "9" * 1000 + " ", 1000),
        ("+" + "9" * 1000, 1000),
        ("0x" + "f" * 1000, 1000),
    ],
    ids=["digits", "sign-and-blanks", "plus", "hex-prefix"],
)
def test_numeric_text_at_the_limit_is_read(interp, digit_limit, text, digits):
    assert interp.cast_int(text) == int(text.strip(), 0 if "x" in text else 10)
    assert interp.cast_any(text) == interp.cast_int(text)
    longer = text.replace("9" * 1000, "9" * 1001).replace("f" * 1000, "f" * 1001)
    with pytest.raises(
        ValueError,
        match=r"Exceeds the limit \(1000 digits\) for integer string "
        r"conversion: value has 1001 digits",
    ):
        interp.cast_int(longer)


def test_long_numeric_text_is_refused_before_tcl_reads_it(interp, digit_limit):
    big = "1" * 1_000_000
    with pytest.raises(ValueError, match="integer string conversion"):
        interp.cast_int(big)
    with pytest.raises(ValueError, match="float string conversion"):
        interp.cast_double(big + ".5")
    with pytest.raises(ValueError):
        interp.cast_boolean(big)
    # cast_any goes on as for text that is no number.
    assert interp.cast_any(big) == big
    interp.set_var("x", big)
    assert interp.eval("set x", typecast=True) == big
    tcl_obj = interp.tk.call("string", "repeat", "7", 1001)
    with pytest.raises(ValueError, match="value has 1001 digits"):
        interp.cast_int(tcl_obj)


def test_no_limit_reads_any_length(interp):

    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert interp.cast_int("9" * 5000) == int("9" * 5000)
    finally:
        sys.set_int_max_str_digits(old)


# ---------------------------------------------------------------------------
# Import in unusual surroundings (fresh processes)


def _child(code, *argv, timeout=120, **env):
    import os
    import subprocess

    path = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", code, *argv],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, PYTHONPATH=path, **env),
    )


# ---------------------------------------------------------------------------
# Exit with Interpreters of other threads (fresh processes)

_KEEP_FROM_A_THREAD = """if True:
    import threading
    from velmor.tcl.interpreter import Interpreter
    keep = []
    t = threading.Thread(target=lambda: keep.append(Interpreter()))
    t.start()
    t.join()
    print("end")
"""

_DAEMONS_BUSY_AT_EXIT = """if True:
    import sys, threading, time
    from velmor.tcl.interpreter import Interpreter
    keep = []
    def work():
        while True:
            it = Interpreter()
            it.eval("keylset l a 1")
            keep.append(it)  # some alive at exit, each another thread's
            if len(keep) > 3:
                keep.pop(0)
    for _ in range(4):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(float(sys.argv[1]))
    print("end")
"""

# An exit handler registered before the import (so run after the package's)
# that stops a daemon thread using the package and waits for it.
_EXIT_HANDLER_JOINS_A_DAEMON = """if True:
    import atexit, threading, time
    stop = threading.Event()
    done = []
    def work():
        from velmor.tcl.interpreter import Interpreter
        it = Interpreter()
        while not stop.is_set():
            it.eval("set x 1")
        for i in range(50):  # its work to finish: held back once at most
            it.eval("set x %d" % i)
        done.append(1)
    def finish():
        stop.set()
        t.join()
        print("joined", done)
    atexit.register(finish)
    import velmor.tcl.interpreter
    t = threading.Thread(target=work, daemon=True)
    t.start()
    time.sleep(0.2)
    print("end")
"""


@pytest.mark.parametrize(
    "code, argv, out",
    [
        (_KEEP_FROM_A_THREAD, [], "end"),
        (_DAEMONS_BUSY_AT_EXIT, ["0.05"], "end"),
        (_DAEMONS_BUSY_AT_EXIT, ["0.1"], "end"),
        (_DAEMONS_BUSY_AT_EXIT, ["0.3"], "end"),
        (_EXIT_HANDLER_JOINS_A_DAEMON, [], "end\njoined [1]"),
    ],
    ids=["kept-from-a-thread", "daemons-0.05", "daemons-0.1", "daemons-0.3", "handler-joins-daemon"],
)
def test_exit_with_interpreters_of_other_threads(code, argv, out):
    # The exiting thread deleted the Tcl interpreters of other threads that
    # were alive at exit, and Tcl aborted ("async handler deleted by the
    # wrong thread"); a daemon thread inside a call of the package when the
    # interpreter finalized was ended mid-call (CPython 3.10-3.13) and its
    # C++ frames unwound without the GIL, a crash.
    import os

    env = {}
    if "ASAN_OPTIONS" in os.environ:
        # LeakSanitizer's tracer fails in a process that ends with threads
        # held back; leaks are not what this asks.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    # Not a speed check: a call held back at each entry would take a second
    # each, the handler's fifty nearly a minute.
    done = _child(code, *argv, timeout=30, **env)
    assert (done.returncode, done.stdout.strip()) == (0, out), done.stderr[-3000:]


def test_import_without_tclx_names_it(tmp_path):
    # An index that offers a newer TclX which cannot load hides the real one.
    (tmp_path / "pkgIndex.tcl").write_text('package ifneeded Tclx 99.0 {error "no TclX here"}\n')
    out = _child("import velmor.tcl", TCLLIBPATH=str(tmp_path))
    assert out.returncode == 1
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: velmor.tcl needs the TclX extension"), last
    assert "tclx8.4" in last and "no TclX here" in last
    assert "Encountered an error" not in out.stderr
    assert out.stderr.count("velmor.tcl needs the TclX extension") == 1, out.stderr[-2000:]


def test_import_retried_after_a_failure_says_the_same(tmp_path):
    # A failed init leaves no half-made module behind to refuse the next try.
    (tmp_path / "pkgIndex.tcl").write_text('package ifneeded Tclx 99.0 {error "no TclX here"}\n')
    code = (
        "msgs = []\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        import velmor.tcl\n"
        "    except ImportError as exc:\n"
        "        msgs.append(str(exc))\n"
        "print(len(msgs), len(set(msgs)), ascii(msgs[-1][:60]))\n"
    )
    out = _child(code, TCLLIBPATH=str(tmp_path))
    assert out.returncode == 0, out.stderr[-1000:]
    assert out.stdout.split()[:2] == ["2", "1"], out.stdout
    assert "needs the TclX extension" in out.stdout, out.stdout


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("tclx", ["found", "missing"])
def test_import_leaves_the_collector_as_it_was(tmp_path, enabled, tclx):
    env = {}
    if tclx == "missing":
        (tmp_path / "pkgIndex.tcl").write_text('package ifneeded Tclx 99.0 {error "no TclX"}\n')
        env["TCLLIBPATH"] = str(tmp_path)
    code = (
        "import gc, sys\n"
        f"gc.enable() if {enabled} else gc.disable()\n"
        "try:\n"
        "    import velmor.tcl\n"
        "except ImportError:\n"
        "    pass\n"
        "print(gc.isenabled(), 'typing' in sys.modules, 'datetime' in sys.modules)\n"
    )
    out = _child(code, **env)
    assert out.returncode == 0, out.stderr[-1000:]
    # typing is for type checkers, datetime for the first history entry: a
    # plain import loads neither.
    assert out.stdout.split() == [str(enabled), "False", "False"]


@pytest.mark.parametrize("frozen", [False, True], ids=["none-frozen", "some-frozen"])
def test_import_leaves_frozen_objects_as_they_were(frozen):
    # Frozen objects are not among those the collector tracks.
    code = (
        "import gc\n"
        "probe = []\n"
        f"gc.freeze() if {frozen} else None\n"
        "import velmor.tcl\n"
        "tracked = any(o is probe for o in gc.get_objects())\n"
        "print(tracked, gc.isenabled())\n"
    )
    out = _child(code)
    assert out.returncode == 0, out.stderr[-1000:]
    assert out.stdout.split() == [str(not frozen), "True"]


def test_import_in_a_subinterpreter_fails_cleanly():
    code = (
        "import velmor.tcl\n"
        "try:\n"
        "    import _testcapi\n"
        "except ImportError:\n"
        "    raise SystemExit(77)\n"
        "sub = 'try:\\n import velmor.tcl\\nexcept ImportError as e:\\n print(\"refused:\", e)\\n'\n"
        "assert _testcapi.run_in_subinterp(sub) == 0\n"
        "print('main:', velmor.tcl.eval('expr 6*7'), velmor.tcl.cast_list('a {b c}'))\n"
    )
    out = _child(code)
    if out.returncode == 77:
        pytest.skip("no _testcapi in this Python")
    assert out.returncode == 0, out.stderr[-1000:]
    assert out.stdout.splitlines() == [
        "refused: velmor.tcl can only be imported in the main Python interpreter, not in a subinterpreter",
        "main: 42 ('a', 'b c')",
    ]


# ---------------------------------------------------------------------------
# Hostile text into every parser and setter: a clean exception or the right answer

HOSTILE = st.lists(
    st.one_of(
        st.sampled_from(list('{}"\\ \t\n;$[]\x00') + ["\ud800", "\udfff", "\udc80", "\U0001f600", "\\u", "\\x"]),
        st.characters(),
    ),
    max_size=40,
).map("".join)
CLEAN = (ValueError, TypeError, TclError)  # UnicodeEncodeError is a ValueError


@pytest.fixture(scope="module")
def shared_interp():
    """One interpreter for the examples of a property test (each example sets what it reads)."""
    return Interpreter()


def _tk_can_take(text):
    """Whether tkinter itself can hand `text` to Tcl unchanged."""
    if "\x00" in text:
        return False
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


@settings(deadline=None)
@given(text=HOSTILE)
def test_hostile_text_into_the_casts(shared_interp, text):
    interp = shared_interp
    for cast in (
        interp.cast_int,
        interp.cast_double,
        interp.cast_boolean,
        Interpreter.cast_list,
        Interpreter.cast_keyed_list,
        Interpreter.cast_array,
    ):
        with contextlib.suppress(CLEAN):
            cast(text)
    result = interp.cast_any(text)  # never raises for text
    if isinstance(result, str):
        assert result == text
    if _tk_can_take(text):
        try:
            expected = interp.tk.getint(text)
        except (ValueError, TclError):
            pass
        else:
            assert interp.cast_int(text) == expected


@settings(deadline=None)
@given(text=HOSTILE)
def test_hostile_text_into_the_setters(shared_interp, text):
    interp = shared_interp
    for set_it in (
        lambda: interp.set_var("h", text),
        lambda: interp.set_list("h", [text, (text,)]),
        lambda: interp.set_array("h", {text: text}),
        lambda: interp.set_keyed_list("h", {"k": text}),
        lambda: interp.vox.set("h", text),
        lambda: interp.vox.list(text, [text]),
        lambda: interp.eval(text),
    ):
        interp.tk.call("unset", "-nocomplain", "h")
        with contextlib.suppress(CLEAN):
            set_it()
    if _tk_can_take(text):
        interp.set_var("h", text)
        assert interp.get_var("h") == text
        interp.set_list("h", [text, "x"])
        assert interp.get_list("h") == (text, "x")


@pytest.mark.parametrize(
    "text",
    ["{" * 10_000_000, "\\" * 10_000_000, '"' + "a b" * 3_000_000, "9" * 10_000_000, "{a b} " * 1_500_000],
    ids=["braces", "backslashes", "open-quote", "digits", "pairs"],
)
def test_ten_megabyte_strings(interp, text):
    for call in (
        interp.cast_any,
        interp.cast_int,
        Interpreter.cast_list,
        Interpreter.cast_keyed_list,
        lambda t: interp.set_var("big", t),
        lambda t: interp.vox.set("big", t),
    ):
        with contextlib.suppress(CLEAN):
            call(text)
    interp.set_var("big", text)
    assert interp.get_var("big") == text
