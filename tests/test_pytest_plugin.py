"""The pytest plugin shipped with the package (entry point pytest11, name velmor)."""

import tkinter

import pytest

# Loaded here, before pytester's runs: each run drops the modules it
# imported, and the extension modules cannot be initialised twice.
import velmor.tcl  # noqa: F401

pytest_plugins = ("pytester",)

FAILING = """
def test_fails(tcl):
    tcl.eval("set a 1")
    tcl.vox.set("b", "x y {")
    tcl.eval("proc p {n} {\\n    return [expr {$n * 2}]\\n}")
    tcl.vox.p(21)
    assert tcl.eval("p 4") == "9"
"""


def section(result):
    """The text of the "Tcl history" section of the one failure, or None."""
    lines = result.stdout.lines
    for i, line in enumerate(lines):
        if "Tcl history" in line and line.startswith("-"):
            body = []
            for more in lines[i + 1 :]:
                if more.startswith(("-", "=", "_")) and more.strip("-=_ ") != more.strip():
                    break
                body.append(more)
            return "\n".join(body).strip("\n")
    return None


def test_fixture_fresh_per_test(pytester):
    pytester.makepyfile(
        """
        import pytest
        from velmor.tcl.interpreter import Interpreter
        first = []

        def test_one(tcl):
            assert isinstance(tcl, Interpreter)
            tcl.eval("set only_here 1; array set cfg {k v}; proc p {} {}; namespace eval ::lib {}")
            tcl.eval("interp alias {} al {} set; rename p q")
            first.append(tcl)

        def test_two(tcl):
            # What the first test made is not there, and its interpreter is
            # closed: the two never share a Tcl interpreter.
            assert tcl.eval("list [info exists only_here] [info exists cfg] [info commands q]") == "0 0 {}"
            assert tcl.eval("list [namespace exists ::lib] [info commands al]") == "0 {}"
            assert tcl.eval("package present Tclx")
            with pytest.raises(RuntimeError, match="closed"):
                first[0].eval("set only_here")
        """
    )
    pytester.runpytest("-p", "no:randomly").assert_outcomes(passed=2)


def test_fixture_closes(pytester):
    pytester.makepyfile(
        """
        import pytest
        from velmor.tcl.interpreter import Interpreter
        closed = []

        @pytest.fixture(autouse=True)
        def spy(monkeypatch):
            monkeypatch.setattr(Interpreter, "close", lambda self: closed.append(self), raising=False)

        def test_uses(tcl):
            pass

        def test_after():
            assert len(closed) == 1
        """
    )
    pytester.runpytest("-p", "no:randomly").assert_outcomes(passed=2)


def test_history_section_pastes_into_tcl(pytester):
    pytester.makepyfile(FAILING)
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    text = section(result)
    assert text is not None, result.stdout.str()
    assert text.splitlines()[0] == "# interpreter 1: 5 commands"
    # Pasted into a plain Tcl shell, the commands do what the test did.
    fresh = tkinter.Tcl()
    fresh.eval(text)
    assert fresh.eval("set b") == "x y {"
    assert fresh.eval("p 4") == "8"


@pytest.mark.parametrize("count, shown", [("2", 2), ("99", 5)])
def test_history_length(pytester, count, shown):
    pytester.makepyfile(FAILING)
    text = section(pytester.runpytest("--tcl-history=" + count))
    lines = text.splitlines()
    if shown < 5:
        assert lines[0] == f"# interpreter 1: the last {shown} of 5 commands"
    # Each command is followed by what it returned.
    assert lines[-2:] == ["p 4", "# -> 8"]
    assert len([line for line in lines[1:] if not line.startswith("#")]) >= shown


def test_history_off(pytester):
    pytester.makepyfile(FAILING)
    result = pytester.runpytest("--tcl-history=0")
    result.assert_outcomes(failed=1)
    assert section(result) is None


def test_no_section_when_passing(pytester):
    pytester.makepyfile("def test_ok(tcl):\n    tcl.eval('set x 1')\n")
    result = pytester.runpytest("-rA")
    result.assert_outcomes(passed=1)
    assert "Tcl history" not in result.stdout.str()


def test_no_section_without_fixture(pytester):
    pytester.makepyfile("def test_bad():\n    assert False\n")
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    assert "Tcl history" not in result.stdout.str()


def test_failing_tcl_error_is_shown(pytester):
    pytester.makepyfile(
        """
        def test_tcl_fails(tcl):
            tcl.eval("set step 1")
            tcl.eval("error {disk full}")
        """
    )
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    assert section(result).splitlines()[1:] == [
        "set step 1",
        "# -> 1",
        "error {disk full}",
        "# error: TclError: disk full",
    ]


def test_plugin_can_be_turned_off(pytester):
    pytester.makepyfile("def test_x(tcl):\n    pass\n")
    result = pytester.runpytest("-p", "no:velmor")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*fixture 'tcl' not found*"])


def test_registered_under_its_name(pytestconfig):
    plugin = pytestconfig.pluginmanager.get_plugin("velmor")
    assert plugin is not None and plugin.__name__ == "velmor.pytest_plugin"


# ---------------------------------------------------------------------------
# Every interpreter in the report, time limits, secrets


def sections(result):
    """{title: text} of every "Tcl history" section in the output."""
    found, lines = {}, result.stdout.lines
    for i, line in enumerate(lines):
        if "Tcl history:" in line and line.startswith("-"):
            body = []
            for more in lines[i + 1 :]:
                if more.startswith(("-", "=", "_")) and more.strip("-=_ ") != more.strip():
                    break
                body.append(more)
            found[line.strip("- ")] = "\n".join(body).strip("\n")
    return found


HANGS = """
import pytest

def test_hangs(tcl):
    tcl.eval("set before 1")
    tcl.vox.vwait("::never_set")

def test_next(tcl):
    assert tcl.eval("set x ok") == "ok"
"""


@pytest.mark.parametrize("how", ["option", "marker"])
def test_hanging_test_fails_with_timeout_and_the_run_goes_on(pytester, how):
    if how == "option":
        pytester.makepyfile(HANGS)
        args = ["--tcl-timeout=0.5"]
    else:
        pytester.makepyfile(HANGS.replace("def test_hangs", "@pytest.mark.tcl_timeout(0.5)\ndef test_hangs"))
        args = []
    result = pytester.runpytest("-p", "no:randomly", *args)
    result.assert_outcomes(failed=1, passed=1)
    result.stdout.fnmatch_lines(["*TimeoutError: Tcl evaluation exceeded the time limit of 0.5 s*"])
    text = sections(result)["Tcl history: interpreter 1, the tcl fixture"]
    # The history ends at the command that hung, with what stopped it.
    assert text.splitlines()[-2:] == [
        "vwait ::never_set",
        "# error: TimeoutError: Tcl evaluation exceeded the time limit of 0.5 s",
    ]


def test_marker_turns_the_limit_off_for_one_test(pytester):
    pytester.makepyfile(
        """
        import pytest, time

        @pytest.mark.tcl_timeout(None)
        def test_slow_but_unlimited(tcl):
            tcl.eval("after 700")

        def test_limited(tcl):
            tcl.eval("after 700")
        """
    )
    result = pytester.runpytest("-p", "no:randomly", "--tcl-timeout=0.3")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*_ test_limited _*", "E * TimeoutError: *0.3 s"])


def test_time_spent_in_python_past_the_limit_fails(pytester):
    pytester.makepyfile(
        """
        import time

        def test_python_runs_long(tcl):
            tcl.eval("set a 1")
            time.sleep(0.6)
        """
    )
    result = pytester.runpytest("--tcl-timeout=0.2")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*TimeoutError: the test ran past its Tcl time limit of 0.2 s*"])


def test_every_interpreter_the_test_made_or_used(pytester):
    pytester.makepyfile(
        """
        import pytest
        from velmor.tcl.interpreter import Interpreter

        @pytest.fixture(scope="session")
        def shared():
            interp = Interpreter()
            interp.eval("set made_in setup")
            return interp

        def test_first(shared):
            shared.eval("set first 1")

        def test_second(tcl, shared):
            own = Interpreter()
            unused = Interpreter()
            tcl.eval("set a 1")
            shared.vox.set("b", "x y")
            own.history.start_marker("step 1")
            own.eval("set c [expr {6 * 7}]")
            own.history.end_marker("step 1")
            own.eval("set d 4")
            assert own.eval("set c") == "41"
        """
    )
    result = pytester.runpytest("-p", "no:randomly")
    result.assert_outcomes(passed=1, failed=1)
    found = sections(result)
    assert list(found) == [
        "Tcl history: interpreter 1, the tcl fixture",
        "Tcl history: interpreter 2, made before the test",
        "Tcl history: interpreter 3, made during the test",
        "Tcl history: interpreter 4, made during the test",
    ]
    assert found["Tcl history: interpreter 1, the tcl fixture"].splitlines() == [
        "# interpreter 1: 1 command",
        "set a 1",
        "# -> 1",
    ]
    # Only what was sent during this test: not the session fixture's setup.
    assert found["Tcl history: interpreter 2, made before the test"].splitlines() == [
        "# interpreter 2: 1 command",
        "set b {x y}",
        "# -> x y",
    ]
    assert found["Tcl history: interpreter 3, made during the test"].splitlines() == [
        "# interpreter 3: 3 commands",
        "# marker 'step 1' started",
        "set c [expr {6 * 7}]",
        "# -> 42",
        "# marker 'step 1' ended",
        "set d 4",
        "# -> 4",
        "set c",
        "# -> 42",
    ]
    assert found["Tcl history: interpreter 4, made during the test"] == ("# interpreter 4: no commands sent")


def test_long_results_are_abbreviated_to_one_line(pytester):
    pytester.makepyfile(
        """
        def test_long(tcl):
            tcl.vox.string("repeat", "ab" + chr(92) + chr(10), 100)
            assert False
        """
    )
    result = pytester.runpytest()
    text = sections(result)["Tcl history: interpreter 1, the tcl fixture"]
    outcome = text.splitlines()[-1]
    assert outcome.startswith("# -> ab\\\\\\nab") and outcome.endswith("...")
    # Still Tcl that a shell reads back: the comment ends on its line.
    fresh = tkinter.Tcl()
    fresh.eval(text + "\nset after_comment 1")
    assert fresh.eval("set after_comment") == "1"


SECRET_TESTS = """
import pytest
from velmor.tcl import Secret
from velmor.tcl.namespace import TclCommand

PASSWORD = "hunter2-" + "s3cr3t"

def test_login(tcl):
    password = Secret(PASSWORD)
    tcl.eval("proc login {user pw} { error \\"bad password $pw for $user\\" }")
    tcl.set_var("pw", password)
    assert tcl.eval("set pw") == PASSWORD          # Tcl got the value itself
    assert tcl.vox.string("length", password) == len(PASSWORD)
    TclCommand("::set", tcl=tcl)("pw2", password)
    tcl.eval("set token tok-12345")
    print("printed by the test:", PASSWORD, password)
    tcl.vox.login("admin", password)
"""


@pytest.fixture
def forget_test_secret():
    yield
    from velmor.utils import secret

    secret.forget("hunter2-s3cr3t")  # made by the in-process run


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["in-process", "xdist"])
def test_secret_never_in_report_or_junit_xml(pytester, workers, forget_test_secret):
    pytester.makepyfile(SECRET_TESTS)
    xml = pytester.path / "out.xml"
    result = pytester.runpytest(
        *workers, "-p", "no:randomly", "--junitxml", str(xml), "-o", "junit_logging=all", "--tcl-history-mask=^tok-"
    )
    result.assert_outcomes(failed=1)
    out = result.stdout.str()
    written = xml.read_text(encoding="utf-8")
    for text in (out, written):
        assert "hunter2-s3cr3t" not in text and "tok-12345" not in text
        assert "login admin ********" in text
        assert "set token ********" in text
    assert "printed by the test: ******** ********" in written


def test_junit_xml_has_the_history_under_xdist(pytester):
    pytester.makepyfile(
        HANGS
        + """
from velmor.tcl.interpreter import Interpreter

def test_own_interpreter_fails():
    own = Interpreter()
    own.eval("set z 26")
    own.eval("no_such_command")
"""
    )
    xml = pytester.path / "out.xml"
    result = pytester.runpytest("-n", "2", "--tcl-timeout=0.5", "--junitxml", str(xml))
    result.assert_outcomes(failed=2, passed=1)
    import xml.etree.ElementTree as ET

    failures = {
        case.get("name"): case.find("failure").text
        for case in ET.parse(xml).getroot().iter("testcase")
        if case.find("failure") is not None
    }
    assert set(failures) == {"test_hangs", "test_own_interpreter_fails"}
    hung = failures["test_hangs"]
    assert "Tcl history: interpreter 1, the tcl fixture" in hung
    assert hung.rstrip().endswith(
        "vwait ::never_set\n# error: TimeoutError: Tcl evaluation exceeded the time limit of 0.5 s"
    )
    own = failures["test_own_interpreter_fails"]
    assert "Tcl history: interpreter 1, made during the test" in own
    assert "set z 26\n# -> 26\nno_such_command\n" in own
    assert '# error: TclError: invalid command name "no_such_command"' in own


def test_beside_pytest_timeout_signal_method(pytester):
    pytest.importorskip("pytest_timeout")
    pytester.makepyfile(HANGS)
    result = pytester.runpytest("-p", "no:randomly", "--timeout=1", "--timeout-method=signal")
    result.assert_outcomes(failed=1, passed=1)
    text = sections(result)["Tcl history: interpreter 1, the tcl fixture"]
    assert text.splitlines()[-2] == "vwait ::never_set"
    assert text.splitlines()[-1].startswith("# error: Failed: Timeout")
