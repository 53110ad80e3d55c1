"""Tcl packages load in an Interpreter as they do in tclsh; Expect and libraries that wrap exit among them."""

import shutil
import subprocess
from tkinter import TclError

import pytest

from velmor.tcl.interpreter import Interpreter

TCLSH = shutil.which("tclsh8.6") or shutil.which("tclsh")

PACKAGES = [
    "Tclx",
    "Expect",
    "tcltest",
    "msgcat",
    "http",
    "platform",
    # tcllib: coroutine::auto renames ::exit; snit and the others export
    # names TclX has in the global namespace (loading is not importing).
    "coroutine",
    "coroutine::auto",
    "snit",
    "math::bigfloat",
    "textutil::expander",
    "json",
    "base64",
    "md5",
    "sha256",
    "cmdline",
    "fileutil",
    "logger",
    "uri",
    "csv",
    "struct::list",
    "struct::graph",
    "tcl::chan::fifo",
    "mime",
    "no::such::package",
]
REQUIRE = "list [catch {package require %s} r] $r"


def tclsh_results():
    script = "".join("puts [%s]\n" % (REQUIRE % name) for name in PACKAGES)
    out = subprocess.run([TCLSH], input=script, capture_output=True, text=True, timeout=120).stdout
    return dict(zip(PACKAGES, out.splitlines(), strict=False))


@pytest.fixture(scope="module")
def in_tclsh():
    if TCLSH is None:
        pytest.skip("no tclsh on this machine")
    return tclsh_results()


@pytest.mark.parametrize("name", PACKAGES)
def test_package_loads_as_in_tclsh(in_tclsh, name):
    interp = Interpreter()
    try:
        assert interp.eval(REQUIRE % name) == in_tclsh[name]
    finally:
        interp.close()


def test_expect_spawns_and_matches(in_tclsh):
    if not in_tclsh["Expect"].startswith("0 "):
        pytest.skip("Expect is not installed (Debian: tcl-expect)")
    interp = Interpreter()
    try:
        interp.eval("package require Expect; log_user 0")
        interp.eval('spawn sh -c {read line; echo "got:$line:done"}')
        interp.eval('exp_send "hello there\\r"')
        result = interp.eval(
            "expect -re {got:(.*):done} {set r $expect_out(1,string)} timeout {set r TIMEOUT} eof {set r EOF}"
        )
        assert result == "hello there"
        interp.eval("wait")
    finally:
        interp.close()


def test_coroutine_auto_wraps_exit():
    interp = Interpreter()
    try:
        interp.eval("package require coroutine::auto")
        assert "exit" in interp.eval("info commands ::exit")
        with pytest.raises(SystemExit) as info:
            interp.eval("exit 6")
        assert info.value.code == 6
    finally:
        interp.close()


@pytest.mark.parametrize(
    "script, code",
    [
        ("exit", 0),
        ("exit 3", 3),
        ("exit -1", -1),
        ("exit 0x10", 16),
        ("exit 4294967295", -1),
        ("proc quit n {exit $n}; quit 9", 9),
    ],
)
def test_library_exit_raises_system_exit(script, code):
    interp = Interpreter()
    try:
        with pytest.raises(SystemExit) as info:
            interp.eval(script)
        assert info.value.code == code
        assert interp.eval("expr {6 * 7}") == "42"  # the interpreter lives on
    finally:
        interp.close()


@pytest.mark.parametrize(
    "script, message, errorcode",
    [
        ("exit foo", 'expected integer but got "foo"', ("TCL", "VALUE", "INTEGER")),
        ("exit 3 4", 'wrong # args: should be "exit ?returnCode?"', ("TCL", "WRONGARGS")),
        (
            "exit 4294967298",
            "integer value too large to represent",
            ("ARITH", "IOVERFLOW", "integer value too large to represent"),
        ),
    ],
)
def test_library_exit_checks_its_arguments_as_tcl(script, message, errorcode):
    interp = Interpreter()
    try:
        with pytest.raises(TclError) as info:
            interp.eval(script)
        assert (info.value.result, info.value.errorcode) == (message, errorcode)
        assert str(info.value) == '%s\n    while executing\n"%s"' % (message, script)
    finally:
        interp.close()


def test_library_exit_caught_in_tcl_is_an_error():
    interp = Interpreter()
    try:
        assert interp.eval("list [catch {exit 3} m o] $m [dict get $o -errorcode]") == (
            "1 {SystemExit: 3} {PYTHON SystemExit 3}"
        )
        assert interp.eval("set after 1") == "1"  # nothing left to raise
    finally:
        interp.close()


def test_library_keeps_pythons_executable_name():
    import sys

    interp = Interpreter()
    try:
        assert interp.eval("info nameofexecutable") == sys.executable
    finally:
        interp.close()
