"""Namespace object model: namespaces, views, variables, commands, temporary objects."""

import gc
import itertools
import logging
import weakref
from collections.abc import MutableMapping
from contextlib import nullcontext
from tkinter import TclError

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import velmor.tcl
import velmor.tcl.namespace as nsmod
from velmor.tcl.listify import listify
from velmor.tcl.namespace import (
    TclArrayVariable,
    TclCommand,
    TclNamespace,
    TclVariable,
    TempTclArrayVariable,
    TempTclCommand,
    TempTclNamespace,
    TempTclVariable,
)

_unique = itertools.count()


def uniq(prefix="v"):
    """A name that exists nowhere in Tcl yet (namespace eval resolves to globals)."""
    return f"{prefix}_nst{next(_unique)}"


@pytest.fixture
def sent(interp):
    """Records every execution of the Tcl commands passed to `watch`, as word tuples.

    Uses Tcl's own `trace add execution`, so the real interpreter runs."""
    calls = []
    tk = interp.tk
    tk.createcommand("::__nst_record", lambda cmd, op: calls.append(tk.splitlist(cmd)))

    def watch(*names):
        for name in names:
            tk.call("trace", "add", "execution", name, "enter", "::__nst_record")
        return calls

    return watch


@pytest.fixture
def ns(interp):
    """A fresh, existing namespace with a unique name."""
    space = TclNamespace("::" + uniq("ns"), tcl=interp)
    space.create()
    return space


# ---------------------------------------------------------------------------
# Module face


def test_module_names_in_order():
    names = [n for n in vars(nsmod) if not n.startswith("__")]
    assert names == [
        "MutableMapping",
        "listify",
        "tclobj",
        "TclError",
        "Tk",
        "MethodType",
        "weakref",
        "sys",
        "functools",
        "TclVariable",
        "TempTclVariable",
        "TclArrayVariable",
        "TempTclArrayVariable",
        "TclCommand",
        "TempTclCommand",
        "TclNamespace",
        "TempTclNamespace",
    ]
    assert nsmod.__all__ == (
        "TclVariable",
        "TempTclVariable",
        "TclArrayVariable",
        "TempTclArrayVariable",
        "TclCommand",
        "TempTclCommand",
        "TclNamespace",
        "TempTclNamespace",
    )


def test_class_tree_and_aliases():
    mm = MutableMapping.__mro__
    assert TclArrayVariable.__mro__ == (TclArrayVariable,) + mm[:-1] + (TclVariable, object)
    assert TempTclArrayVariable.__mro__ == (
        (TempTclArrayVariable, TempTclVariable, TclArrayVariable) + mm[:-1] + (TclVariable, object)
    )
    assert TempTclVariable.__bases__ == (TclVariable,)
    assert TempTclCommand.__bases__ == (TclCommand,)
    assert TempTclNamespace.__bases__ == (TclNamespace,)
    assert TclVariable.get is TclVariable.get_obj
    assert TclArrayVariable.get is TclVariable.get_obj
    assert TclVariable.array_get is TclVariable.array_get_obj
    assert type(TclVariable._TclVariable__marker) is object
    views = {
        "VariablesView": (MutableMapping,),
        "ObjectsView": (TclNamespace.VariablesView,),
        "CommandsView": (MutableMapping,),
        "ProcsView": (TclNamespace.CommandsView,),
    }
    for name, bases in views.items():
        view = getattr(TclNamespace, name)
        assert view.__qualname__ == "TclNamespace." + name
        assert view.__bases__ == bases
    for fn in ("split", "normalize", "join", "qualifiers", "tail"):
        assert isinstance(TclNamespace.__dict__[fn], staticmethod)
    assert isinstance(TclCommand.__dict__["kwargs_to_dashed_args"], staticmethod)


DUNDERS = {
    "__init__",
    "__str__",
    "__repr__",
    "__tclobj__",
    "__call__",
    "__get__",
    "__len__",
    "__iter__",
    "__contains__",
    "__getitem__",
    "__setitem__",
    "__delitem__",
}


def body(cls):
    """The names a class body defines, in order (no class bookkeeping)."""
    return [n for n in vars(cls) if n != "_abc_impl" and (not n.startswith("__") or n in DUNDERS)]


def test_class_body_order():
    assert body(TclVariable) == [
        "_TclVariable__marker",
        "__init__",
        "get_obj",
        "get_str",
        "get",
        "set",
        "unset",
        "exists",
        "array_item_byref",
        "array_get_obj",
        "array_get_str",
        "array_get",
        "array_set",
        "array_unset",
        "array_size",
        "array_names",
        "is_array",
        "absolute",
        "make_absolute",
        "__str__",
        "__tclobj__",
        "__repr__",
    ]
    assert body(TclArrayVariable) == [
        "__init__",
        "get",
        "__len__",
        "__iter__",
        "__contains__",
        "__getitem__",
        "__setitem__",
        "__delitem__",
        "clear",
        "update",
    ]
    assert body(TclCommand) == [
        "__init__",
        "createcommand",
        "exists",
        "is_command",
        "is_proc",
        "rename",
        "delete",
        "origin",
        "proc_body",
        "proc_args",
        "proc_arg_default",
        "build_tclcmd",
        "kwargs_to_dashed_args",
        "call",
        "__call__",
        "eval",
        "absolute",
        "make_absolute",
        "__repr__",
        "__str__",
        "__tclobj__",
        "__get__",
    ]


# ---------------------------------------------------------------------------
# Name arithmetic

NAME_CASES = [
    # function, argument(s), result
    ("split", ("::a::b",), ["", "a", "b"]),
    ("split", ("a::b",), ["a", "b"]),
    ("split", ("::a::::b::",), ["", "a", "b"]),
    ("split", ("::",), [""]),
    ("split", ("",), []),
    ("normalize", ("::a::::b::",), "::a::b"),
    ("normalize", ("a::b",), "a::b"),
    ("normalize", ("::",), ""),
    ("normalize", ("",), ""),
    ("join", ("::a", "b", "c"), "::a::b::c"),
    ("join", ("::", "a"), "::a"),
    ("join", ("a", "::b"), "::b"),
    ("join", ("", "a"), "a"),
    ("join", ("::a", ""), "::a"),
    ("join", ("::",), ""),
    ("join", (None, "x"), "x"),
    ("qualifiers", ("::a::b::c",), "::a::b"),
    ("qualifiers", ("a::b",), "a"),
    ("qualifiers", ("a:::b",), "a"),
    ("qualifiers", ("::a",), ""),
    ("qualifiers", ("a",), ""),
    ("tail", ("::a::b::c",), "c"),
    ("tail", ("a:::b",), "b"),
    ("tail", ("a",), "a"),
    ("tail", ("::",), ""),
    ("tail", ("a::",), ""),
    # a single colon is part of a name; a run of two or more is one separator
    ("split", ("a:b",), ["a:b"]),
    ("split", ("a:::b",), ["a", "b"]),
    ("split", ("::uri::file:counter",), ["", "uri", "file:counter"]),
    ("split", (":a::b:",), [":a", "b:"]),
    ("split", ("::a:::::b",), ["", "a", "b"]),
    ("normalize", ("::x:y",), "::x:y"),
    ("normalize", ("a:::b::",), "a::b"),
    ("join", ("::a", "b:c"), "::a::b:c"),
    ("join", ("::uri", "file:counter"), "::uri::file:counter"),
    ("join", ("::a:", "b", "::c"), "::c"),
    ("qualifiers", ("::uri::file:counter",), "::uri"),
    ("tail", ("::uri::file:counter",), "file:counter"),
    ("tail", ("a:b",), "a:b"),
]


@pytest.mark.parametrize(
    "fn, args, expected",
    NAME_CASES,
    ids=[f"{f}{args!r}" for f, args, _ in NAME_CASES],
)
def test_name_arithmetic(fn, args, expected):
    assert getattr(TclNamespace, fn)(*args) == expected


@pytest.mark.parametrize(
    "fn, args, reported",
    [
        ("join", ("::a:", "b"), "::a:::b"),
        ("join", ("::a", ":b"), "::a:::b"),
        ("join", ("::", ":b"), ":::::b"),
        ("join", ("a:", "b", "c"), "a:::b::c"),
    ],
    ids=["name-ends-in-colon", "name-starts-with-colon", "root-and-colon", "join-reports-joined"],
)
def test_name_arithmetic_unnamable(fn, args, reported):
    # Tcl reads "::a:::b" as ::a::b: a name ending (or starting) with a single
    # colon cannot be qualified; Tcl itself cannot find such members again.
    with pytest.raises(ValueError) as info:
        getattr(TclNamespace, fn)(*args)
    assert str(info.value) == f"Invalid Tcl namespace '{reported}'"


NAME_CHARS = st.sampled_from(["a", "b", ":", ":", " ", "\u00e9", "*", "?", "[", "]", "\\", "{", "\U0001f600"])


@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text(NAME_CHARS, max_size=12))
@example("a:::b")
@example("::uri::file:counter")
@example(":::a:")
def test_qualifiers_and_tail_agree_with_tcl(tk, name):
    assert TclNamespace.qualifiers(name) == str(tk.call("namespace", "qualifiers", name))
    assert TclNamespace.tail(name) == str(tk.call("namespace", "tail", name))


@settings(deadline=None)
@given(st.lists(st.text(st.sampled_from("ab:"), max_size=4), min_size=1, max_size=4))
def test_join_is_normalized_or_unnamable(parts):
    try:
        joined = TclNamespace.join(*parts)
    except ValueError as exc:
        assert str(exc).startswith("Invalid Tcl namespace '")
        return
    assert TclNamespace.normalize(joined) == joined
    assert joined == "" or not joined.endswith("::")


def test_name_functions_take_namespace_objects_and_work_on_instances(interp):
    space = TclNamespace("::a", tcl=interp)
    assert TclNamespace.join(space, "b") == "::a::b"
    assert space.tail("::a::b") == "b"


# ---------------------------------------------------------------------------
# Interpreter references


def test_interpreter_reference_is_a_weak_proxy(interp):
    space = TclNamespace(None, tcl=interp)
    assert type(space.tcl) in weakref.ProxyTypes
    proxy = weakref.proxy(interp)
    for obj in (TclNamespace("::", tcl=proxy), TclVariable("x", tcl=proxy), TclCommand("set", tcl=proxy)):
        assert obj.tcl is proxy
    assert space.ns == ""
    assert TclNamespace("a::b", tcl=interp).ns == "a::b"
    assert TclNamespace(space, tcl=interp).ns == ""
    assert {type(v) for v in (space.vars, space.objs, space.procs, space.cmds)} == {
        TclNamespace.VariablesView,
        TclNamespace.ObjectsView,
        TclNamespace.ProcsView,
        TclNamespace.CommandsView,
    }
    assert space.vars.ns is space


def test_objects_raise_reference_error_once_the_interpreter_is_gone():
    from velmor.tcl.interpreter import Interpreter

    it = Interpreter()
    space = TclNamespace("::" + uniq("gone"), tcl=it)
    var = TclVariable("x", tcl=it)
    arr = TclArrayVariable("arr", tcl=it)
    cmd = TclCommand("set", tcl=it)
    del it
    gc.collect()
    uses = [
        space.exists,
        space.current,
        lambda: space.vars["x"],
        lambda: list(space.cmds),
        var.get,
        lambda: var.set(1),
        var.exists,
        lambda: len(arr),
        lambda: dict(arr),
        cmd.exists,
        lambda: cmd(1),
        var.absolute,
    ]
    for use in uses:
        with pytest.raises(ReferenceError):
            use()


def test_default_interpreter_is_the_package():
    name = "::" + uniq("default")
    var = TclVariable(name)
    assert type(var.tcl) in weakref.ProxyTypes
    var.set("hello")
    assert velmor.tcl.tk.getvar(name) == "hello"
    velmor.tcl.tk.setvar(name, "back")
    assert var.get_str() == "back"
    assert TclNamespace("::").vars[name] == "back"
    var.unset()


# ---------------------------------------------------------------------------
# TclNamespace methods


def test_eval_and_call_wrap_in_namespace_eval(interp, sent):
    space = TclNamespace("::" + uniq("ev"), tcl=interp)
    name = uniq("x")
    calls = sent("::namespace")
    space.call("set", name, 1)
    assert calls[-1] == ("::namespace", "eval", space.ns, f"set {name} 1")
    assert interp.tk.getvar(f"{space.ns}::{name}") == 1
    assert space.eval("set", name) == "1"

    here = TclNamespace("", tcl=interp)
    other = uniq("y")
    here.call("set", other, 2)
    assert interp.tk.getvar("::" + other) == 2
    with pytest.raises(TclError, match="invalid command name"):
        here.call(f"set {other} 3")
    assert here.eval(f"set {other} 3") == "3"


def test_create_delete_exists(interp):
    with pytest.raises(ValueError, match="^Cannot create current namespace$"):
        TclNamespace("", tcl=interp).create()
    with pytest.raises(ValueError, match="^Cannot delete current namespace$"):
        TclNamespace(None, tcl=interp).delete()
    space = TclNamespace("::" + uniq("new"), tcl=interp)
    assert space.exists() is False
    space.create()
    assert space.exists() is True
    space.delete()
    assert space.exists() is False
    with pytest.raises(TclError):
        space.delete()
    assert TclNamespace("", tcl=interp).exists() is True


def test_scoped_methods_create_their_namespace(interp):
    space = TclNamespace("::" + uniq("side"), tcl=interp)
    assert space.children() == ()
    assert space.exists() is True


def test_namespace_subcommands(interp, ns, sent):
    child = TclNamespace(ns.ns + "::kid", tcl=interp)
    child.create()
    TclNamespace(ns.ns + "::other", tcl=interp).create()
    assert ns.current() == "::"
    assert sorted(ns.children()) == [ns.ns + "::kid", ns.ns + "::other"]
    assert ns.children("k*") == (ns.ns + "::kid",)
    assert child.parent() == ns.ns
    assert child.parent(force_eval=True) == ns.ns
    assert ns.parent(True) == ns.parent() == "::"
    assert TclNamespace("::", tcl=interp).parent(True) == TclNamespace("::", tcl=interp).parent() == ""

    interp.eval(f"proc {child.ns}::hello {{}} {{return hi}}")
    assert child.export() == ()
    assert child.export(False, "hel*", "x*") is None
    assert child.export() == ("hel*", "x*")
    calls = sent("::namespace")
    assert child.export(True) is None
    assert calls[-2:] == [
        ("::namespace", "eval", child.ns, "::namespace export -clear"),
        ("::namespace", "export", "-clear"),
    ]
    assert child.export() == ()
    child.export(False, "hello")
    assert ns.import_(False, child.ns + "::hello") is None
    assert ns.origin("hello") == child.ns + "::hello"
    assert ns.which("hello", command=True) == ns.ns + "::hello"
    assert ns.forget(child.ns + "::hello") is None
    assert ns.which("hello") == ""
    with pytest.raises(TclError, match="invalid command name"):
        ns.origin("nosuch_nst")

    interp.tk.setvar(ns.ns + "::vv", 1)
    del calls[:]
    assert ns.which("vv", variable=True) == ns.ns + "::vv"
    assert calls[0] == ("::namespace", "eval", ns.ns, "::namespace which -variable vv")
    interp.tk.call(ns.code("set q 5"))  # a `namespace inscope` command line
    assert interp.tk.getvar(ns.ns + "::q") == "5"
    assert str(ns) == ns.ns


@pytest.mark.parametrize(
    "name, absolute, relative",
    [("", "", ""), ("::a", True, False), ("a::b", False, True)],
    ids=["empty", "absolute", "relative"],
)
def test_is_absolute_is_relative(interp, name, absolute, relative):
    space = TclNamespace(name, tcl=interp)
    assert space.is_absolute() == absolute and type(space.is_absolute()) is type(absolute)
    assert space.is_relative() == relative and type(space.is_relative()) is type(relative)


def test_absolute_and_make_absolute(interp, sent):
    calls = sent("::namespace")
    assert TclNamespace("::x", tcl=interp).absolute() == "::x"
    assert calls == []
    rel = TclNamespace("a::b", tcl=interp)
    assert rel.absolute() == "::a::b"
    assert [c[:2] for c in calls] == [("::namespace", "current")]
    assert rel.ns == "a::b"
    rel.make_absolute()
    assert rel.ns == "::a::b"
    assert TclNamespace("", tcl=interp).absolute() == ""
    assert TclNamespace("a:b", tcl=interp).absolute() == "::a:b"
    with pytest.raises(ValueError):
        TclNamespace(":b", tcl=interp).absolute()


def test_argument_errors(interp):
    space = TclNamespace("::", tcl=interp)
    with pytest.raises(TypeError):
        space.parent(1, 2)
    with pytest.raises(TypeError):
        space.which()
    with pytest.raises(TypeError):
        TclNamespace()


# ---------------------------------------------------------------------------
# Views: variables


def test_variable_view_qualification(interp, ns):
    name = uniq("x")
    ns.vars[name] = 1
    assert interp.tk.getvar(f"{ns.ns}::{name}") == 1
    glob = uniq("g")
    ns.vars["::" + glob] = 2
    assert interp.tk.getvar("::" + glob) == 2
    assert interp.vars[glob] == "2"  # empty name: the interpreter's current level
    assert ns.vars[name] == "1"
    assert ns.objs[name] == 1
    ns.vars.set(name, [1, "a b"])
    assert ns.vars[name] == "1 {a b}"
    assert ns.objs[name] == (1, "a b")


@pytest.mark.parametrize(
    "key, cause",
    [("nosuch_nst", TclError), ("a:b", TclError), (":a", ValueError)],
    ids=["missing", "single-colon-missing", "unnamable"],
)
@pytest.mark.parametrize("view", ["vars", "objs"])
def test_variable_view_key_error_chained(ns, view, key, cause):
    with pytest.raises(KeyError) as info:
        getattr(ns, view)[key]
    exc = info.value
    assert isinstance(exc.__cause__, cause)
    assert exc.args == (exc.__cause__,)


def test_variable_view_methods(interp, ns):
    view = ns.vars
    with pytest.raises(TclError):
        view.get("nosuch_nst")
    with pytest.raises(TypeError):
        view.get("x", 1)
    assert "nosuch_nst" not in view
    with pytest.raises(KeyError) as info:
        del view["nosuch_nst"]
    assert isinstance(info.value.__cause__, TclError)
    assert view.unset("nosuch_nst", nocomplain=True) is None

    view.array_set("arr", {"k": 1, "two words": 2})
    assert view.is_array("arr") is True
    assert view.exists("arr", array_index="k") is True
    assert sorted(view.array_names("arr")) == ["k", "two words"]
    assert dict(view.array_get("arr")) == {"k": "1", "two words": "2"}
    assert dict(ns.objs.array_get("arr", "k")) == {"k": "1"}
    assert ns.objs.get("arr", "k") == 1
    assert view.array_names("arr", pattern="t*") == ("two words",)
    view.array_unset("arr", pattern="k")
    assert view.array_names("arr") == ("two words",)
    view.unset("arr", array_index="two words")
    assert view.array_names("arr") == ()
    view["s"] = "x"
    del view["s"]
    assert "s" not in view


class Marked(TclVariable):
    pass


def test_byref(interp, ns):
    ref = ns.vars.byref("x", var_type=Marked)
    assert type(ref) is Marked and ref.var_name == ns.ns + "::x"
    assert ref.tcl is ns.tcl
    arr = ns.vars.array_byref("a")
    assert type(arr) is TclArrayVariable and arr.var_name == ns.ns + "::a"
    elem = ns.vars.byref("a", "k")
    assert elem.var_name == ns.ns + "::a(k)"
    with pytest.raises(TypeError):
        ns.vars.array_byref("x", var_type=Marked)
    with pytest.raises(TypeError):
        ns.vars.byref("x", tcl=interp)
    with pytest.raises(TypeError):
        ns.cmds.byref("f", tcl=interp)


class Shouting(TclVariable):
    def get_str(self, array_index=None):
        return TclVariable.get_str(self, array_index).upper()

    def get_obj(self, array_index=None, cast=None):
        return ("obj", TclVariable.get_obj(self, array_index, cast))

    def set(self, value, array_index=None):
        TclVariable.set(self, f"<{value}>", array_index)


def test_item_access_follows_overridden_classes(interp, ns, monkeypatch):
    """Item access runs whatever `get`, `set`, `byref` and TclVariable are at call time."""
    ns.vars["w"] = "abc"
    monkeypatch.setattr(nsmod, "TclVariable", Shouting)
    assert ns.vars["w"] == "ABC"
    assert ns.objs["w"] == ("obj", "abc")
    ns.vars["w"] = "new"
    assert interp.tk.getvar(ns.ns + "::w") == "<new>"
    monkeypatch.undo()

    class Views(TclNamespace.VariablesView):
        def get(self, var_name):
            return "via get " + var_name

    class Refs(TclNamespace.ObjectsView):
        def byref(self, var_name, *args, **kwargs):
            return TclNamespace.ObjectsView.byref(self, var_name + "_b", *args, **kwargs)

    ns.vars["w_b"] = "bee"
    assert Views(ns)["w"] == "via get w"
    assert Refs(ns)["w"] == "bee"

    class Arr(TclArrayVariable):
        def get(self, array_index=None, cast=None):
            return "elem " + str(array_index)

    arr = Arr(ns.ns + "::arr", tcl=interp)
    assert arr["k"] == "elem k"


def test_view_iteration_and_length(interp, ns, sent):
    names = [uniq("a"), uniq("b"), "with space"]
    for n in names:
        ns.vars[n] = n
    assert sorted(ns.vars) == sorted(names)
    assert len(ns.vars) == 3 == len(ns.objs)
    assert dict(ns.vars.items()) == {n: n for n in names}
    # The whole list is fetched once, when iteration starts.
    calls = sent("::info")
    it = iter(ns.vars)
    assert calls == []
    next(it)
    fetched = [c for c in calls if c[1] == "vars"]
    assert len(fetched) == 1
    list(it)
    assert [c for c in calls if c[1] == "vars"] == fetched
    # list() asks the length before the first item: one listing serves both.
    before = len([c for c in calls if c[1] == "vars"])
    assert sorted(list(ns.vars)) == sorted(names)
    assert len([c for c in calls if c[1] == "vars"]) == before + 1
    # The current namespace: the bare `info vars` at the interpreter's level.
    here = TclNamespace("", tcl=interp)
    assert sorted(here.vars) == sorted(map(str, interp.tk.splitlist(interp.tk.call("info", "vars"))))


@pytest.mark.parametrize("count", [1, 3, 4, 9])
def test_vars_view_lists_existing_variables_whatever_their_names(interp, count):
    odd = [";", "a]", "{b", "c}", '"q"', "$x", "[y]", "sp ace", "back\\", "nl\nx", "#h", "{*}z"]
    names = odd[:count]
    with TempTclNamespace(tcl=interp) as space:
        for n in names:
            interp.tk.call("set", f"{space.ns}::{n}", n)
        interp.tk.call("namespace", "eval", space.ns, "variable declared_only")
        assert sorted(space.vars) == sorted(names)
        assert len(space.objs) == count
        assert "declared_only" not in list(space.objs)


@pytest.mark.parametrize("view", ["cmds", "procs", "vars", "objs"])
def test_view_iteration_creates_missing_namespace(interp, view):
    space = TclNamespace("::" + uniq("lazy"), tcl=interp)
    assert len(getattr(space, view)) == 0
    assert space.exists() is True
    assert list(getattr(TclNamespace("::" + uniq("lazy"), tcl=interp), view)) == []
    other = TclNamespace("::" + uniq("lazy"), tcl=interp)
    with pytest.raises(KeyError):
        other.vars["x"]
    assert other.exists() is False


# ---------------------------------------------------------------------------
# Views: commands


def test_command_views(interp, ns):
    def f(*args):
        return "f:" + " ".join(args)

    ns.cmds["f"] = f
    assert interp.tk.eval(f"{ns.ns}::f 1 2") == "f:1 2"
    assert "f" in ns.cmds and "f" not in ns.procs
    interp.eval(f"proc {ns.ns}::g {{a {{b 5}}}} {{return $a$b}}")
    assert "g" in ns.cmds and "g" in ns.procs
    assert sorted(ns.cmds) == ["f", "g"] and list(ns.procs) == ["g"]
    assert len(ns.cmds) == 2 and len(ns.procs) == 1
    assert ns.procs.proc_args("g") == ("a", "b")
    assert ns.procs.proc_body("g") == "return $a$b"
    assert ns.procs.proc_arg_default("g", "b") == "5"
    assert ns.procs.proc_arg_default("g", "a") is None
    assert ns.cmds.origin("g") == ns.ns + "::g"
    assert ns.cmds["g"]("x") == "x5"

    missing = ns.cmds["nosuch"]
    assert isinstance(missing, TclCommand) and missing.cmd_name == ns.ns + "::nosuch"
    with pytest.raises(KeyError) as info:
        del ns.cmds["nosuch"]
    assert isinstance(info.value.__cause__, TclError)

    ns.cmds.rename("f", "h")
    assert "h" in ns.cmds and "f" not in ns.cmds
    top = uniq("top")
    ns.cmds.rename("h", "::" + top)
    assert "h" not in ns.cmds
    assert interp.tk.eval(f"{top} z") == "f:z"
    ns.cmds.delete("g")
    del interp.global_ns.cmds[top]
    assert len(ns.cmds) == 0


# A namespace filled with scalars, arrays, procs and Python commands: every
# key a view yields is a member of that view and can be read through it.


def _nameable(name):
    # Tcl reads a run of colons as a separator: a member whose name starts
    # with a colon or holds "::" cannot be named inside its namespace.
    return not name.startswith(":") and "::" not in name


name_chars = st.one_of(
    st.characters(blacklist_categories=("Cs",), blacklist_characters="()\x00"),
    st.sampled_from(":*?[]\\ "),
)
var_names = st.text(name_chars, min_size=1, max_size=8).filter(_nameable)
cmd_names = st.text(
    st.one_of(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), st.sampled_from(":*?[]\\ ")),
    min_size=1,
    max_size=8,
).filter(_nameable)


@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    scalars=st.sets(var_names, max_size=4),
    arrays=st.sets(var_names, max_size=3),
    procs=st.sets(cmd_names, max_size=3),
    pycmds=st.sets(cmd_names, max_size=3),
)
def test_every_view_key_is_readable_through_its_view(interp, scalars, arrays, procs, pycmds):
    arrays -= scalars
    pycmds -= procs
    with TempTclNamespace(tcl=interp) as space:
        for n in scalars:
            space.vars[n] = n
        for n in arrays:
            space.vars.array_set(n, {"k": n})
        for n in procs:
            interp.tk.call("proc", f"{space.ns}::{n}", "", "return proc")
        for n in pycmds:
            space.cmds[n] = lambda: "py"

        interp.eval(f"namespace eval {listify([space.ns])} {{variable declared_only_nst}}")
        assert sorted(space.vars) == sorted(scalars | arrays) == sorted(space.objs)
        assert len(space.vars) == len(scalars | arrays) == len(space.objs)
        assert "declared_only_nst" not in space.vars
        assert dict(space.vars) == {**{n: n for n in scalars}, **{n: {"k": n} for n in arrays}}
        objs = dict(space.objs)
        assert {n for n, v in objs.items() if isinstance(v, TclArrayVariable)} == arrays
        assert all(dict(objs[n]) == {"k": n} for n in arrays)
        for view in (space.vars, space.objs):
            for key in view:
                assert key in view
                if view.is_array(key):
                    assert dict(view.array_get(key)) == {"k": key}
                else:
                    assert str(view[key]) == key
        assert sorted(space.cmds) == sorted(procs | pycmds)
        assert sorted(space.procs) == sorted(procs)
        for key in space.cmds:
            assert key in space.cmds
            assert space.cmds[key]() == ("proc" if key in procs else "py")
        for key in space.procs:
            assert key in space.procs and space.procs[key].is_proc()


# ---------------------------------------------------------------------------
# TclVariable


def test_variable_names(interp):
    assert TclVariable("x", "a", tcl=interp).var_name == "x(a)"
    assert TclVariable("a b", tcl=interp).var_name == "a b"
    assert TclVariable("x", 2, tcl=interp).var_name == "x(2)"
    v = TclVariable("::x", tcl=interp)
    assert (str(v), repr(v), v.__tclobj__()) == ("::x", "TclVariable(::x)", "::x")
    assert repr(TclArrayVariable("arr", tcl=interp)) == "TclArrayVariable(arr)"
    assert repr(TempTclVariable("t", tcl=interp)) == "TempTclVariable(t)"


def test_variable_read_write(interp):
    name = uniq("x")
    var = TclVariable(name, tcl=interp)
    assert var.exists() is False
    with pytest.raises(TclError):
        var.get_obj()
    with pytest.raises(TclError):
        var.get_str()
    var.set(5)
    assert var.exists() is True
    assert var.get_str() == "5" and var.get_obj() == 5
    var.set(["a", ["b c"]])
    assert var.get_str() == "a {{b c}}"
    var.set("7")
    assert TclVariable(name, tcl=interp, cast=int).get_obj() == 7
    assert TclVariable(name, tcl=interp, cast=int).get_obj(cast=None) == "7"
    assert var.get_obj(cast=float) == 7.0
    with pytest.raises(ValueError):
        TclVariable(name, tcl=interp, cast=int).get_obj(cast=lambda v: int("z"))
    assert var.unset() is None
    with pytest.raises(TclError):
        var.unset()
    assert var.unset(nocomplain=True) is None


@pytest.mark.parametrize("index", ["k", "two words", 3, "{"], ids=["plain", "space", "int", "brace"])
def test_array_element_addressing_agrees(interp, index):
    var = TclVariable(uniq("arr"), tcl=interp)
    var.set("v", array_index=index)
    assert var.exists(index) is True
    assert var.get_obj(array_index=index) == "v"
    assert var.get_str(index) == "v"
    elem = var.array_item_byref(index)
    assert type(elem) is TclVariable and elem.tcl is var.tcl
    assert elem.get() == "v"
    elem.set("w")
    assert var.get(index) == "w"
    var.unset(index)
    assert var.exists(index) is False and var.is_array() is True


def test_variable_array_methods(interp):
    var = TclVariable(uniq("arr"), tcl=interp)
    assert var.is_array() is False
    var.array_set({"a": 1, "b": "x y"})
    assert var.array_size() == 2
    assert sorted(var.array_names()) == ["a", "b"]
    assert var.array_names("a*") == ("a",)
    assert dict(var.array_get_obj()) == {"a": "1", "b": "x y"}
    assert dict(var.array_get_str()) == {"a": "1", "b": "x y"}
    assert dict(var.array_get("b")) == {"b": "x y"}
    var.array_set(["c", 3])
    assert var.array_size() == 3
    var.array_unset("a")
    assert sorted(var.array_names()) == ["b", "c"]
    var.array_unset()
    assert var.exists() is False
    scalar = TclVariable(uniq("s"), tcl=interp)
    scalar.set(1)
    with pytest.raises(TclError):
        scalar.array_set({"a": 1})


def test_variable_absolute(interp):
    rel = TclVariable("x", tcl=interp)
    assert rel.absolute() == "::x" and rel.var_name == "x"
    rel.make_absolute()
    assert rel.var_name == "::x"
    assert TclVariable("::x", tcl=interp).absolute() == "::x"


# ---------------------------------------------------------------------------
# TclArrayVariable as a mapping


def test_array_variable_mapping(interp, sent):
    arr = TclArrayVariable(uniq("arr"), tcl=interp)
    calls = sent("::array")
    arr.update({"a": 1}, b=2)
    assert calls == [("::array", "set", arr.var_name, "a 1 b 2")]
    assert len(arr) == 2
    assert sorted(arr) == ["a", "b"]
    assert "a" in arr and "z" not in arr
    assert arr["a"] == 1
    assert arr.get("b") == 2  # get is get_obj: its second parameter is `cast`
    assert arr.get("b", str) == "2"
    arr["c"] = "x y"
    assert dict(arr.items()) == {"a": 1, "b": 2, "c": "x y"}
    assert arr == {"a": 1, "b": 2, "c": "x y"}
    del arr["c"]
    with pytest.raises(TclError):
        del arr["c"]
    with pytest.raises(TclError):
        arr["c"]
    with pytest.raises(TclError):
        arr.pop("c", None)
    with pytest.raises(TclError):
        arr.setdefault("c", 0)
    del calls[:]
    arr.clear()
    assert calls == [("::array", "unset", arr.var_name)]
    assert arr.exists() is False and len(arr) == 0 and list(arr) == []


def test_array_variable_iteration_fetches_names_once(interp, sent):
    arr = TclArrayVariable(uniq("arr"), tcl=interp, cast=str)
    arr.update({str(i): i for i in range(5)})
    calls = sent("::array")
    it = iter(arr)
    assert calls == []
    assert sorted(it) == ["0", "1", "2", "3", "4"]
    assert [c[1] for c in calls] == ["names"]
    assert arr["3"] == "3"


# ---------------------------------------------------------------------------
# TclCommand


@pytest.mark.parametrize(
    "cmd, args, name, bound",
    [
        ("puts -nonewline x", None, "puts", ("-nonewline", "x")),
        ("puts", ["x y", "z"], "puts", ("x y", "z")),
        ("puts", "x {y z}", "puts", ("x", "y z")),
        ("a b", [], "a b", ()),
        (("a b", 1), None, "a b", (1,)),
        (("::ns::f",), None, "::ns::f", ()),
    ],
    ids=["string-line", "args-list", "args-string", "spaced-name", "tuple", "one-word-tuple"],
)
def test_command_construction(interp, cmd, args, name, bound):
    c = TclCommand(cmd, args, tcl=interp)
    assert c.cmd_name == name
    assert c.args == bound
    assert c.keywords == {} and c.cast is None and c.logger is None


def test_command_wrapping(interp):
    inner = TclCommand("cmd x", keywords={"k": 1}, tcl=interp)
    assert TclCommand(inner, tcl=interp).args == ("x", "-k", 1)
    wrapped = TclCommand(inner, ["y", "z"], tcl=interp)
    assert (wrapped.cmd_name, wrapped.args) == ("cmd", ("x", "y", "z", "-k", 1))
    assert wrapped.keywords == {}


def test_build_tclcmd_and_options(interp):
    c = TclCommand("f x", keywords={"a": 0}, tcl=interp)
    assert c.build_tclcmd(1, 2, b=3, a=4) == ("f", "x", 1, 2, "-a", 4, "-b", 3)
    assert c.keywords == {"a": 0}
    assert TclCommand.kwargs_to_dashed_args() == ()
    assert c.kwargs_to_dashed_args(some_key=True, N=None) == ("-some_key", True, "-N", None)
    assert TclCommand("puts", tcl=interp).build_tclcmd("a", nonewline=True) == ("puts", "a", "-nonewline", True)
    assert c.build_tclcmd([1, [2, 3]]) == ("f", "x", (1, (2, 3)), "-a", 0)


def test_command_strings(interp):
    assert repr(TclCommand("puts a", tcl=interp)) == "TclCommand('puts', args=('a',))"
    full = TclCommand("f", ["a b"], keywords={"k": 1}, tcl=interp, cast=int)
    assert repr(full) == "TclCommand('f', args=('a b',), keywords={'k': 1}, cast=<class 'int'>)"
    assert str(full) == "f {a b} -k 1"
    assert full.__tclobj__() == ("f", "a b", "-k", 1)
    assert velmor.tcl.listify.listify(["x", full]) == "x {f {a b} -k 1}"


def test_command_call_eval_and_cast(interp, caplog):
    concat = TclCommand("concat a", tcl=interp)
    assert concat("b", c=1) == "a b -c 1"
    assert concat.eval("b") == "a b"
    typed = TclCommand("expr", tcl=interp, cast=int)
    assert typed.call("1+2") == 3 and typed.eval("2+2") == 4
    with pytest.raises(TclError):
        TclCommand("nosuch_nst_cmd", tcl=interp)()

    log = logging.getLogger("velmor.tests.nst")
    logged = TclCommand("list", tcl=interp, logger=log)
    with caplog.at_level(logging.INFO, logger=log.name):
        assert logged.call("a b", 1) == ("a b", 1)
        logged.eval("c")
    assert [r.getMessage() for r in caplog.records] == ["Calling: list {a b} 1"]


def test_command_lifecycle(interp):
    name = "::" + uniq("cmd")
    c = TclCommand((name,), tcl=interp)
    assert c.exists() is False and c.is_proc() is False and c.is_command() is False
    c.createcommand(lambda *a: "py")
    assert c.exists() is True and c.is_command() is True and c.is_proc() is False
    assert c() == "py"
    c.rename(name + "_new")
    assert c.cmd_name == name + "_new" and c.exists() is True
    assert TclCommand((name,), tcl=interp).exists() is False
    c.delete()
    assert c.exists() is False
    with pytest.raises(TclError):
        c.delete()
    with pytest.raises(TclError):
        c.origin()
    c.createcommand(lambda: "again")
    assert c() == "again"
    c.delete()

    interp.eval(f"proc {name} {{a {{b 5}}}} {{return $a}}")
    p = TclCommand((name,), tcl=interp)
    assert p.is_proc() is True and p.is_command() is False
    assert p.proc_args() == ("a", "b") and p.proc_body() == "return $a"

    def globals_():
        return set(map(str, interp.tk.splitlist(interp.tk.call("info", "globals"))))

    before = globals_()
    assert p.proc_arg_default("b") == "5"
    assert p.proc_arg_default("a") is None
    assert globals_() == before
    interp.eval(f"{name} 1")  # running it compiles the default into an int object
    assert p.proc_arg_default("b") == "5"
    with pytest.raises(TclError):
        p.proc_arg_default("nosuch")
    assert globals_() == before
    with pytest.raises(TclError):
        TclCommand("set", tcl=interp).proc_body()


def test_command_absolute(interp):
    c = TclCommand("puts", tcl=interp)
    assert c.absolute() == "::puts" and c.cmd_name == "puts"
    c.make_absolute()
    assert c.cmd_name == "::puts"


def test_command_is_a_descriptor(interp):
    class Thing:
        show = TclCommand("list tag", tcl=interp)

        def __str__(self):
            return "thing"

    t = Thing()
    assert Thing.show is Thing.__dict__["show"]
    bound = t.show
    assert bound.__self__ is t and bound.__func__ is Thing.__dict__["show"]
    assert t.show("x") == ("tag", "thing", "x")


# ---------------------------------------------------------------------------
# Temporary objects


def test_temporary_names(interp):
    a, b = TempTclVariable(tcl=interp), TempTclVariable(tcl=interp)
    assert a.var_name != b.var_name
    for v in (a, b):
        assert v.var_name == f"::__velmor__TempTclVariable_{id(v)}_tmp"
    arr = TempTclArrayVariable(tcl=interp)
    assert arr.var_name == f"::__velmor__TempTclArrayVariable_{id(arr)}_tmp"
    assert TempTclVariable("x_{cls}", tcl=interp).var_name == "x_TempTclVariable"
    assert TempTclVariable("plain", tcl=interp).var_name == "plain"
    ns = TempTclNamespace(tcl=interp)
    assert ns.ns == f"::__velmor__TempTclNamespace_{id(ns)}_tmp"
    assert TempTclCommand(tcl=interp).cmd_name.startswith("::__velmor__TempTclCommand_")
    for bad, err in [("{nope}", KeyError), ("{", ValueError), ("{0}", IndexError)]:
        with pytest.raises(err):
            TempTclVariable(bad, tcl=interp)


class _Sub(TempTclVariable):
    pass


@pytest.mark.parametrize("cls", [TempTclVariable, TempTclArrayVariable, _Sub], ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    "template", [None, "::__velmor__{cls}_{id}_tmp", "x_{cls}_{id}", "{cls}", "::__velmor__{cls}_{id}_tmp "]
)
def test_temporary_name_is_the_formatted_template(interp, cls, template):
    v = cls(tcl=interp) if template is None else cls(template, tcl=interp)
    written = template or "::__velmor__{cls}_{id}_tmp"
    assert v.var_name == written.format(cls=cls.__name__, id=id(v))


class Boom(Exception):
    pass


@pytest.mark.parametrize("raises", [False, True], ids=["clean", "raising"])
def test_temporary_variables_unset_on_exit(interp, raises):
    with pytest.raises(Boom) if raises else nullcontext(), TempTclVariable(tcl=interp) as v:
        v.set(1)
        assert v.exists()
        if raises:
            raise Boom
    assert v.exists() is False
    with pytest.raises(Boom) if raises else nullcontext(), TempTclArrayVariable(tcl=interp) as arr:
        arr.update(a=1, b=2)
        assert len(arr) == 2
        if raises:
            raise Boom
    assert arr.exists() is False
    with TempTclVariable(tcl=interp) as never:
        pass
    assert never.exists() is False
    assert TempTclVariable(tcl=interp).__exit__(None, None, None) is False


@pytest.mark.parametrize("raises", [False, True], ids=["clean", "raising"])
def test_temporary_namespace(interp, raises):
    with pytest.raises(Boom) if raises else nullcontext(), TempTclNamespace(tcl=interp) as space:
        assert type(space) is TempTclNamespace
        assert space.exists() is True
        space.vars["x"] = 1
        if raises:
            raise Boom
    assert space.exists() is False
    assert space.__exit__(None, None, None) is False  # already gone: TclError ignored


@pytest.mark.parametrize("raises", [False, True], ids=["clean", "raising"])
def test_temporary_command_with_block(interp, raises):
    def greet(who="you"):
        """Say hello."""
        return "hello " + who

    with pytest.raises(Boom) if raises else nullcontext(), TempTclCommand(greet, tcl=interp) as cmd:
        assert interp.tk.eval(f"{cmd.cmd_name} me") == "hello me"
        assert cmd("them") == "hello them"
        assert (cmd.__name__, cmd.__doc__, cmd.__wrapped__) == ("greet", "Say hello.", greet)
        if raises:
            raise Boom
    assert cmd.exists() is False
    assert cmd.__exit__(None, None, None) is False
    with TempTclCommand(tcl=interp) as empty:
        assert empty.exists() is False


def test_temporary_command_gone_after_collection(interp):
    cmd = TempTclCommand(lambda: "tmp", tcl=interp)
    name = cmd.cmd_name
    probe = TclCommand((name,), tcl=interp)
    assert probe.exists()
    del cmd
    gc.collect()
    assert probe.exists() is False

    plain = TempTclCommand(tcl=interp)
    plain.createcommand(lambda: "stays")
    probe = TclCommand((plain.cmd_name,), tcl=interp)
    del plain
    gc.collect()
    assert probe() == "stays"  # no function given: not deleted on collection
    probe.delete()


def test_temporary_command_as_decorator(interp):
    @TempTclCommand
    def shout(word):
        return word.upper()

    assert shout.__name__ == "shout"
    assert type(shout.tcl) in weakref.ProxyTypes
    assert shout("hey") == "HEY"
    name = shout.cmd_name
    del shout
    gc.collect()
    assert not TclCommand((name,)).exists()


@settings(deadline=None)
@given(st.lists(st.text(st.sampled_from("ab:"), max_size=4), min_size=1, max_size=4))
@example(["::", "a", ":"])  # the error names the whole concatenation
def test_join_equals_concatenating_then_normalizing(parts):
    # ... unless a single colon meets a separator: then the whole
    # concatenation is reported as a name Tcl cannot read back
    expected, unnamable = parts[0], False
    for arg in parts[1:]:
        if not expected or arg.startswith("::"):
            expected, unnamable = arg, False
        elif arg:
            trailing = len(expected) - len(expected.rstrip(":"))
            unnamable = unnamable or trailing == 1 or arg.startswith(":")
            expected = f"{expected}::{arg}"
    expected = ValueError(f"Invalid Tcl namespace '{expected}'") if unnamable else TclNamespace.normalize(expected)
    try:
        joined = TclNamespace.join(*parts)
    except ValueError as exc:
        assert isinstance(expected, ValueError) and str(exc) == str(expected)
        return
    assert joined == expected


class _Recording:
    """A cooperative base that notes that TclCommand's super().__init__ reached it."""

    def __init__(self):
        self.reached = True
        super().__init__()


def test_command_construction_honours_subclasses_and_patches(interp, monkeypatch):
    # The stock class builds without the generic call path; each change below
    # must still be seen by TclCommand(...) and by cmds[name].
    cmds = interp.global_ns.cmds
    plain = cmds["f"]
    assert type(plain) is TclCommand and vars(plain) == vars(TclCommand(("::f",), tcl=interp))

    class Mixed(TclCommand, _Recording):
        pass

    assert Mixed("f", tcl=interp).reached
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'cmd'"):
        TclCommand()
    with pytest.raises(TypeError):
        TclCommand("f", tcl=interp, bogus=1)
    assert TclCommand(cmd="f", tcl=interp).cmd_name == "f"

    class Other:
        def __init__(self, *args, **kwargs):
            self.given = args, sorted(kwargs)

    monkeypatch.setattr(nsmod, "TclCommand", Other)
    assert cmds["f"].given == ((("::f",),), ["tcl"])
    monkeypatch.undo()

    stock_init = TclCommand.__init__

    def init(self, *args, **kwargs):
        stock_init(self, *args, **kwargs)
        self.patched = True

    monkeypatch.setattr(TclCommand, "__init__", init)
    assert cmds["f"].patched and TclCommand(("::f",), tcl=interp).patched
    monkeypatch.undo()
    assert not hasattr(cmds["f"], "patched")

    class View(type(cmds)):
        def byref(self, cmd_name, *args, **kwargs):
            return ("byref", cmd_name)

    assert View(interp.global_ns)["f"] == ("byref", "f")


@pytest.mark.parametrize(
    "name",
    [
        "x",
        "x_1",
        "::x",
        "ns::x",
        "a(b)",
        "a(b c)",
        "x.y",
        "a-b",
        "a b",
        "a$b",
        "a[b]",
        "{a}",
        "x;y",
        'a"b',
        "a\\b",
        "#x",
        "\u00e9t\u00e9",
        "a(\U0001f600)",
    ],
    ids=ascii,
)
def test_variable_reads_use_tcl_set_on_the_listified_name(interp, name):
    tk = interp.tk
    tk.call("namespace", "eval", "::ns", "")
    tk.call("set", name, "value of " + name)
    want = tk.eval(velmor.tcl.listify.listify(("set", name)))
    assert interp.vars[name] == want
    assert TclVariable(name, tcl=interp).get_str() == want
    assert interp.get_var(name) == want


# ---------------------------------------------------------------------------
# Names as Tcl reads them: single colons, glob characters, own `namespace`


def test_single_colon_names_read_and_write(interp, ns):
    ns.vars["file:counter"] = 7
    assert interp.tk.getvar(f"{ns.ns}::file:counter") == 7
    assert ns.vars["file:counter"] == "7" == interp.get_var(f"{ns.ns}::file:counter")
    assert "file:counter" in ns.vars and list(ns.vars) == ["file:counter"]
    interp.vars["a:b"] = 1
    assert interp.tk.getvar("::a:b") == 1
    interp.eval(f"proc {ns.ns}::x:y {{}} {{return xy}}")
    assert "x:y" in ns.procs and ns.procs["x:y"]() == "xy"
    assert TclVariable(f"{ns.ns}::file:counter", tcl=interp).get_str() == "7"


@pytest.mark.parametrize(
    "view, present, absent",
    [
        ("procs", ["start", "get[0]", "s?art", "a\\b"], ["st*", "s?art*", "get?0?", "*", "a\\\\b"]),
        ("cmds", ["start", "get[0]", "s?art", "a\\b"], ["st*", "*", "?tart", "[s]tart"]),
    ],
    ids=["procs", "cmds"],
)
def test_membership_is_by_exact_name(interp, ns, view, present, absent):
    for name in present:
        interp.tk.call("proc", f"{ns.ns}::{name}", "", "return 1")
    members = getattr(ns, view)
    for name in present:
        assert name in members, ascii(name)
        assert TclCommand((f"{ns.ns}::{name}",), tcl=interp).exists() is True
    for name in absent:
        assert name not in members, ascii(name)
        assert TclCommand((f"{ns.ns}::{name}",), tcl=interp).exists() is False
        assert TclCommand((f"{ns.ns}::{name}",), tcl=interp).is_proc() is False


def test_membership_of_commands_named_like_patterns(interp):
    mathop = TclNamespace("::tcl::mathop", tcl=interp)
    assert "*" in mathop.cmds and "**" in mathop.cmds and "+" in mathop.cmds
    assert "*+" not in mathop.cmds
    # explicit patterns stay patterns
    assert set(TclNamespace("::", tcl=interp).children("::tc*")) >= {"::tcl"}


def test_namespace_with_its_own_namespace_command(interp, ns):
    # a library's own `namespace` proc (as every TclOO object namespace has
    # one) must not answer for Tcl's
    TclNamespace(ns.ns + "::kid", tcl=interp).create()
    interp.eval(f"proc {ns.ns}::namespace args {{return fake}}")
    interp.eval(f"proc {ns.ns}::hello {{}} {{}}; set {ns.ns}::v 1")
    assert ns.children() == (ns.ns + "::kid",)
    assert ns.children("k*") == (ns.ns + "::kid",)
    assert ns.export() == ()
    ns.export(False, "hel*")
    assert ns.export() == ("hel*",)
    assert ns.which("hello", command=True) == ns.ns + "::hello"
    assert ns.which("v", variable=True) == ns.ns + "::v"
    assert ns.origin("hello") == ns.ns + "::hello"
    assert ns.code("x") == ("::namespace", "inscope", ns.ns, "x")
    assert sorted(ns.procs) == ["hello", "namespace"]
    assert ns.vars["v"] == "1"


def test_tcloo_object_namespaces_answer_as_tcl(interp):
    info_object = TclNamespace("::oo::InfoObject", tcl=interp)
    assert info_object.children() == interp.tk.splitlist(interp.tk.call("namespace", "children", "::oo::InfoObject"))
    assert "namespace" in info_object.cmds
    assert isinstance(info_object.export(), tuple)
    assert info_object.which("namespace", command=True) == "::oo::InfoObject::namespace"


# ---------------------------------------------------------------------------
# NUL, non-BMP and lone surrogates survive every read

nul_text = st.text(
    st.one_of(st.sampled_from('\x00 {}\\"$[]a\u00e9\U0001f600'), st.characters(blacklist_categories=("Cs",))),
    max_size=10,
)


@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=nul_text, items=st.lists(nul_text, max_size=4))
@example(value="a\x00b", items=["a\x00b", "c"])
@example(value="{\x00}", items=["{\x00}"])
def test_nul_survives_every_setter_getter_pair(interp, value, items):
    tk = interp.tk
    interp.set_var("nul_v", value)
    assert interp.get_var("nul_v") == value == tk.getvar("nul_v")
    assert interp.vars["nul_v"] == value and interp.objs["nul_v"] == value
    assert TclVariable("nul_v", tcl=interp).get_str() == value
    interp.set_list("nul_l", items)
    assert interp.get_list("nul_l") == tuple(items) == tk.splitlist(tk.getvar("nul_l"))
    assert interp.cast_list(interp.get_var("nul_l")) == tuple(items)
    interp.set_array("nul_a", {"k": value, "n": 5, "l": items})
    got = interp.get_array("nul_a")
    assert got["k"] == value and got["n"] == "5"
    assert interp.cast_list(got["l"]) == tuple(items)
    arr = TclArrayVariable("nul_a", tcl=interp)
    assert arr["k"] == value == tk.getvar("nul_a(k)")
    assert TclVariable("nul_a", "k", tcl=interp).get_str() == value
    # a keyed-list field that reads as a keyed list itself would nest: keep it one word
    field = "v" + "".join(c for c in value if not c.isspace() and c not in '{}\\"')
    interp.set_keyed_list("nul_k", {"f": field, "g": {"h": field}})
    keyed = interp.get_keyed_list("nul_k")
    assert keyed["f"] == field and keyed["g.h"] == field


def test_text_reads_keep_tcls_own_text(interp):
    # values tkinter hands over typed keep Tcl's text
    interp.eval(
        "set t_oct 010; expr {$t_oct + 1}; set t_yes yes; if {$t_yes} {}; set t_f 1.50; "
        "expr {$t_f * 1}; set t_l {a   b}; llength $t_l"
    )
    assert [interp.get_var(n) for n in ("t_oct", "t_yes", "t_f", "t_l")] == ["010", "yes", "1.50", "a   b"]
    interp.eval('set t_s "a\\ud800b\\0c"')  # a lone surrogate and NUL, written by Tcl
    assert interp.get_var("t_s") == interp.tk.getvar("t_s")
    interp.eval('set t_sl [list "a\\udc80" "x\\0y" {b c}]')
    assert interp.get_list("t_sl") == interp.tk.splitlist(interp.tk.getvar("t_sl"))
    assert interp.get_list("t_sl")[1:] == ("x\x00y", "b c")
    interp.eval('array set t_arr [list k "x\\0y" n 010 b yes 7 seven]; expr {$t_arr(n) + 0}; if {$t_arr(b)} {}')
    # array get hands over the element names themselves: one used as a number is typed too
    interp.eval("foreach {k v} [array get t_arr] {catch {expr {$k + 0}}}")
    got = interp.get_array("t_arr")
    assert dict(got) == {"k": "x\x00y", "n": "010", "b": "yes", "7": "seven"}
    assert all(type(k) is str and type(v) is str for k, v in got.items())
    interp.eval("set t_bin [binary format a* ab\\0c]")
    assert interp.get_var("t_bin") == "ab\x00c"


MEMBER_NAMES = [
    "retry",
    "nosuch",
    "::retry",
    "::nsm::p",
    "nsm::p",
    "a b",
    "a*",
    "r?try",
    "a[b]",
    "set",
    "::set",
    "",
    "::",
    "{x}",
    "\u00e9",
    "a:b",
    ":::x",
]


@pytest.mark.parametrize("name", MEMBER_NAMES, ids=ascii)
@pytest.mark.parametrize("view", ["procs", "cmds"])
def test_membership_matches_the_command_objects(interp, view, name):
    interp.tk.eval("proc ::retry {what {count 3}} {}; namespace eval ::nsm {proc p {} {}}")
    interp.tk.eval("proc {::a b} {} {}; proc {::a*} {} {}")
    mapping = getattr(interp.global_ns, view)

    def written():
        ref = mapping.byref(name)
        return ref.is_proc() if view == "procs" else ref.exists()

    try:
        want = written()
    except Exception as exc:  # invalid names raise the same error both ways
        with pytest.raises(type(exc)):
            name in mapping
        return
    got = name in mapping
    assert got is want


@pytest.mark.parametrize(
    "setup, text",
    [
        ("set t 0; incr t", "1"),
        ("set t {}; lappend t a {b c}", "a {b c}"),
        ("set t {a   b}; llength $t", "a   b"),
        ("set t 1.50; expr {$t * 1}", "1.50"),
        ("set t plain", "plain"),
    ],
)
@pytest.mark.parametrize("read", ["get_var", "vars", "get_str"])
def test_typed_value_is_read_once(interp, setup, text, read):
    interp.eval(setup + "; set ::reads 0; trace add variable ::t read {apply {args {incr ::reads}}}")
    got = {
        "get_var": lambda: interp.get_var("t"),
        "vars": lambda: interp.vars["t"],
        "get_str": lambda: TclVariable("t", tcl=interp).get_str(),
    }[read]()
    assert got == text
    assert interp.eval("set ::reads") == "1"


@pytest.mark.parametrize("where", ["", "::", "::pm"])
def test_vars_item_reads_as_the_general_way(interp, monkeypatch, where):
    # The everyday names take a shortcut; with TclVariable patched, every
    # name takes the general way, which must read the same variables.
    import velmor.tcl.namespace as ns_mod

    interp.eval("set ::x 1; set ::a_1 v; set ::_ u; set ::1 w; array set ::arr {1 e}")
    interp.eval("namespace eval ::pm {variable x 2; variable a_1 pv; variable arr; array set arr {1 pe}}")
    names = ["x", "a_1", "_", "1", "arr(1)", "::x", "pm::x", "nope", "x y", "X"]
    view = TclNamespace(where, tcl=interp).vars

    def read_all():
        out = []
        for name in names:
            try:
                out.append(view[name])
            except KeyError as exc:
                out.append(("KeyError", str(exc)))
        return out

    shortcut = read_all()

    class Plain(ns_mod.TclVariable):
        def get_str(self, *args, **kwargs):
            return super().get_str(*args, **kwargs)

    monkeypatch.setattr(ns_mod, "TclVariable", Plain)
    assert read_all() == shortcut
    assert shortcut[0] == ("2" if where == "::pm" else "1")
