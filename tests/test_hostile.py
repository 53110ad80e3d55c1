"""Tcl libraries that wrap or replace core commands: closing, collecting and
removing callbacks never crash, hang or report success falsely; no error is
lost; a variable name addresses the variable Tcl addresses."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given
from hypothesis import strategies as st

from velmor.tcl.interpreter import Interpreter

TclError = __import__("tkinter").TclError

CORE = ["::info", "::namespace", "::list", "::string", "::apply", "::set", "::rename", "::unknown"]
HOSTILE = {
    "raises": "rename {cmd} ::_orig; proc {cmd} args {{error hostile}}",
    "junk": "rename {cmd} ::_orig; proc {cmd} args {{return {{a {{b}} c\\{{}}}}",
    "empty": "rename {cmd} ::_orig; proc {cmd} args {{return {{}}}}",
    "renamed": "rename {cmd} ::_orig",
}

CHILD = """
    import gc, sys
    from velmor.tcl.interpreter import Interpreter
    from tkinter import TclError
    t = Interpreter()
    t.create_callback(lambda: "x", "cb")
    t.create_callback(lambda: "y", "::ns::deep")
    tk = t.tk
    # _orig is reached through ::_orig even when `rename` itself is gone
    t.eval({setup!r})
    action = {action!r}
    # Tcl's own `info`, wherever the library put it.
    info = "::_orig" if {cmd!r} == "::info" else "::info"
    def gone(*names):
        return all(str(tk.call(info, "commands", n)) == "" for n in names)
    if action == "close":
        t.close()
        print("closed", sys.getrefcount(tk) == 2)  # the interpreter went at once
    elif action == "collect":
        del t
        gc.collect()
        print("collected", gone("::cb", "::ns::deep"))
    else:
        try:
            t.remove_callback("cb")
        except TclError:
            pass  # allowed, as long as the command is gone
        print("removed", gone("::cb"))
"""


@pytest.mark.parametrize("action", ["close", "collect", "remove_callback"])
@pytest.mark.parametrize("mode", sorted(HOSTILE))
@pytest.mark.parametrize("cmd", CORE)
def test_hostile_core_command(cmd, mode, action):
    setup = HOSTILE[mode].format(cmd=cmd)
    code = textwrap.dedent(CHILD).format(setup=setup, action=action, cmd=cmd)
    path = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=path)
    )
    assert out.returncode == 0, out.stderr[-2000:]
    word = {"close": "closed", "collect": "collected"}.get(action, "removed")
    assert out.stdout.split() == [word, "True"], out.stderr[-2000:]


def test_close_deletes_renamed_and_nested_python_commands():
    t = Interpreter()
    t.create_callback(lambda: "x", "cb")
    t.eval("namespace eval ::a::b {}; rename ::cb ::a::b::moved")
    tk = t.tk
    t.close()
    # Deleted at once, which close() does only with no Python command left.
    with pytest.raises(TclError, match="deleted interpreter"):
        tk.call("set", "x", 1)


def test_remove_callback_with_a_rename_that_does_nothing(interp):
    interp.create_callback(lambda: "x", "cb")
    interp.eval("rename ::rename ::_rename; proc ::rename args {}")
    interp.remove_callback("cb")
    assert interp.eval("info commands ::cb") == ""
    assert "::cb" not in interp.__callbacks__
    # The next callback of the same name is a fresh one, and removes too.
    interp.create_callback(lambda: "y", "cb")
    assert interp.eval("cb") == "y"
    interp.remove_callback("cb")
    assert interp.eval("info commands ::cb") == ""


def test_remove_callback_of_a_command_gone_raises_and_keeps_the_registry(interp):
    interp.create_callback(lambda: "x", "cb")
    interp.eval("rename ::cb ::elsewhere")
    with pytest.raises(TclError):
        interp.remove_callback("cb")
    assert "::cb" in interp.__callbacks__
    assert interp.eval("elsewhere") == "x"


# ---------------------------------------------------------------------------
# No error lost


@pytest.fixture
def hostile_set(interp):
    interp.create_callback(lambda: 1 / 0, "boom")
    interp.eval("rename ::set ::_set; proc ::set args {error hostile}")
    return interp


@pytest.mark.parametrize(
    "call, message, code",
    [
        (lambda t: t.eval("expr {1/0}"), "divide by zero", ("ARITH", "DIVZERO", "divide by zero")),
        (lambda t: t.vox.expr("1/0"), "divide by zero", ("ARITH", "DIVZERO", "divide by zero")),
        (
            lambda t: t.eval("boom"),
            "ZeroDivisionError: division by zero",
            ("PYTHON", "ZeroDivisionError", "division by zero"),
        ),
    ],
)
def test_error_kept_when_errorinfo_cannot_be_read(hostile_set, call, message, code):
    with pytest.raises(TclError) as info:
        call(hostile_set)
    err = info.value
    assert str(err).startswith(message + "\n    while executing")
    assert err.result == message and err.errorcode == code
    assert str(err) == err.errorinfo
    if code[0] == "PYTHON":
        assert isinstance(err.__cause__, ZeroDivisionError)


def test_too_many_nested_evaluations_is_a_tcl_error(interp):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    try:
        with pytest.raises(TclError) as info:
            interp.eval("proc r {} {r}; r")
    finally:
        sys.setrecursionlimit(limit)
    assert info.value.result == "too many nested evaluations (infinite loop?)"


# ---------------------------------------------------------------------------
# Names with an empty tail

SNAPSHOT = r"""
::apply {{} {
    ::set out {}
    ::set todo [::list ::]
    ::while {[::llength $todo]} {
        ::set todo [::lassign $todo ns]
        ::lappend todo {*}[::namespace children $ns]
        ::foreach v [::info vars [::string trimright $ns :]::*] {
            ::if {[::array exists $v]} {
                ::lappend out $v [::lsort -stride 2 [::array get $v]]
            } elseif {$v ni {::errorInfo ::errorCode} && [::info exists $v]} {
                ::lappend out $v [::set $v]
            }
        }
    }
    ::return [::lsort -stride 2 $out]
}}
"""


def snapshot(t):
    return t.tk.eval(SNAPSHOT)


@pytest.mark.parametrize(
    "name, tcl_name",
    [
        ("a::", "::a::"),
        ("::a::", "::a::"),
        ("a::::", "::a::"),
        ("a:::", "::a::"),
        ("::ns1::", "::ns1::"),
        ("::", "::"),
        (":::", "::"),
    ],
)
@pytest.mark.parametrize("how", ["set_var", "vars", "TclVariable", "set_int", "array"])
def test_empty_tail_addresses_what_tcl_addresses(interp, name, tcl_name, how):
    from velmor.tcl.namespace import TclVariable

    interp.eval("namespace eval ::a {}; namespace eval ::ns1 {}; set ::a 1; set ::ns1 2")
    if how == "set_var":
        interp.set_var(name, "7")
    elif how == "vars":
        interp.vars[name] = "7"
    elif how == "set_int":
        interp.set_int(name, 7)
    elif how == "TclVariable":
        v = TclVariable(name, tcl=interp)
        v.set("7")
        assert interp.tk.call("set", v.absolute()) == "7"
    else:
        interp.set_array(name, {"k": "7"})
        assert interp.tk.splitlist(interp.tk.call("array", "get", tcl_name)) == ("k", "7")
        assert interp.get_array(name) == {"k": "7"}
        return
    assert str(interp.tk.call("set", tcl_name)) == "7"
    assert interp.get_var(name) == "7"
    assert interp.tk.call("set", "::a") == "1" and interp.tk.call("set", "::ns1") == "2"


def test_empty_name_in_a_namespace_view(interp):
    from velmor.tcl.namespace import TclNamespace

    interp.eval("namespace eval ::foo {}; set ::foo outer")
    ns = TclNamespace("::foo", tcl=interp)
    ns.vars[""] = "inner"
    assert interp.tk.call("set", "::foo::") == "inner"
    assert interp.tk.call("set", "::foo") == "outer"
    assert ns.vars[""] == "inner"


NAME_PART = st.sampled_from(["a", "b", "ns1", "x y", "", ":", "::", ":::", "(", ")", "k"])


@given(parts=st.lists(NAME_PART, min_size=1, max_size=5))
def test_written_name_reads_back_through_tcl_and_nothing_else_changes(parts):
    name = "".join(parts)
    t = _shared_interp()
    before = snapshot(t)
    try:
        t.set_var(name, "v@l")
    except (ValueError, TclError):
        assert snapshot(t) == before
        return
    assert t.tk.call("set", name) == "v@l"
    # The one variable written, by Tcl's reading of the name (an element
    # "arr(index)" is in the array "arr"), goes; then all is as before.
    whole = name[: name.index("(")] if name.endswith(")") and "(" in name else name
    t.tk.call("unset", whole)
    assert snapshot(t) == before, name


_SHARED = []


def _shared_interp():
    if not _SHARED:
        t = Interpreter()
        t.tk.eval("namespace eval ::a {}; namespace eval ::b {}; namespace eval ::ns1 {}")
        _SHARED.append(t)
    return _SHARED[0]


@pytest.fixture(autouse=True, scope="module")
def _close_shared():
    yield
    for t in _SHARED:
        t.close()
    _SHARED.clear()
    gc.collect()
