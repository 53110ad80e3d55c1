"""velmor-tclsh against tclsh itself: the same script gives the same output and status."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import velmor.tcl

TCLSH = shutil.which("tclsh8.6") or shutil.which("tclsh")
pytestmark = pytest.mark.skipif(TCLSH is None, reason="no tclsh on this machine")
SCRIPTS = os.path.join(os.path.dirname(sys.executable), "velmor-tclsh")


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # The runner ends through Tcl's exit, inside Python calls whose frames
    # (in memory LeakSanitizer does not scan) still hold objects: under the
    # sanitizers its leak check would report those.
    if "ASAN_OPTIONS" in e:
        e["ASAN_OPTIONS"] += ":detect_leaks=0"
    return e


def runner():
    return [sys.executable, "-m", "velmor.tcl"]


def run(cmd, *args, stdin=None, cwd=None):
    r = subprocess.run([*cmd, *args], input=stdin, capture_output=True, text=True, env=env(), cwd=cwd, timeout=60)
    return r.returncode, r.stdout, r.stderr


FILE_SCRIPTS = {
    # At the top level: no frame of `source`, the file and line in uplevel'd bodies.
    "frames": """
        puts [info frame]
        puts [info level]
        proc where {} {dict get [info frame -1] type}
        puts [where]
        proc run body {uplevel 1 $body}
        run {puts [dict get [info frame 0] line]}
    """,
    "error-trace": """
        proc inner {} {error {disk full} {} {POSIX ENOSPC}}
        proc outer {} {inner}
        outer
    """,
    "exit-code": "puts -nonewline bye; exit 3",
    "exit-not-integer": "exit foo",
    "exit-wrong-args": "exit 3 4",
    "exit-too-large": "exit 4294967298",
    "exit-wraps": "exit 4294967295",
    "exit-negative": "exit -1",
    "exit-hex": "exit 0x10",
    "exit-error-code": 'catch {exit foo} m o; puts "$m / [dict get $o -errorcode]"',
    "exit-not-caught": "catch {exit 4}; puts after",
    "exit-redefined-runs-at-end": 'proc exit args {puts "my exit $args"}; puts hi',
    "exit-redefined-after-error": 'proc exit args {puts "my exit $args"}; error boom',
    "exit-redefined-and-renamed": """
        rename exit real_exit
        proc exit {{code 0}} {puts "closing with $code"; real_exit [expr {$code + 10}]}
    """,
    "unflushed-output": "fconfigure stdout -buffering full; puts -nonewline unflushed",
    "unflushed-file": """
        set f [open [file join [file dirname [info script]] out.txt] w]
        fconfigure $f -buffering full
        puts $f written
        exec cat [file join [file dirname [info script]] out.txt]
    """,
    "return-at-top": "puts a; return; puts b",
    "break-at-top": "break",
    "argv": "puts [list [file tail $argv0] $argc $argv $tcl_interactive $tcl_rcFileName]",
}


@pytest.mark.parametrize("name", sorted(FILE_SCRIPTS))
def test_file_as_tclsh_runs_it(tmp_path, name):
    script = tmp_path / "script.tcl"
    script.write_text(textwrap.dedent(FILE_SCRIPTS[name]).lstrip())
    expected = run([TCLSH], str(script), "a b", "c", cwd=tmp_path)
    (tmp_path / "out.txt").unlink(missing_ok=True)
    assert run(runner(), str(script), "a b", "c", cwd=tmp_path) == expected


STDIN_SCRIPTS = {
    "commands-one-by-one": "puts a\nerror boom\nputs b\n",
    "gets-reads-the-next-line": "gets stdin line\nthe data line\nputs <$line>\n",
    "complete-commands": "proc p {} {\n  return multi\n}\nputs [p]\nset x {a\nb}\nputs $x\n",
    "history-recorded": "puts a\nputs [history nextid]\n",
    "exit-in-stdin": "puts a\nexit 5\nputs b\n",
    "no-final-newline": "puts a\nputs b",
    "argv": "puts [list $argc $argv $tcl_interactive $tcl_rcFileName]\n",
    "eof-mid-command": "puts a\nputs {b\n",
}


@pytest.mark.parametrize("name", sorted(STDIN_SCRIPTS))
def test_stdin_as_tclsh_reads_it(name):
    text = STDIN_SCRIPTS[name]
    assert run(runner(), stdin=text) == run([TCLSH], stdin=text)


def test_stdin_argv0_is_the_program():
    code, out, _ = run(runner(), stdin="puts $argv0\n")
    assert code == 0
    assert os.path.basename(out.strip()) == "velmor-tclsh"


def test_nameofexecutable_runs_scripts_as_the_runner(tmp_path):
    child = tmp_path / "child.tcl"
    child.write_text("puts [list [info frame] $argv [package present Tclx]]\nexit 3\n")
    script = tmp_path / "parent.tcl"
    script.write_text(
        "puts [file tail [info nameofexecutable]]\n"
        "catch {exec [info nameofexecutable] %s one two} out opts\n"
        "puts $out\nputs [lrange [dict get $opts -errorcode] 0 0]\n"
        "puts [exec [info nameofexecutable] << {puts [expr {6 * 7}]}]\n" % child
    )
    code, out, err = run(runner(), str(script))
    tclx = velmor.tcl.eval("package present Tclx")  # 8.4 on Debian 12, 8.6 later
    expected = f"velmor-tclsh\n1 {{one two}} {tclx}\nchild process exited abnormally\nCHILDSTATUS\n42\n"
    assert (code, out, err) == (0, expected, "")


def test_velmor_tclsh_is_installed_and_runs_as_the_module(tmp_path):
    exe = os.path.join(os.path.dirname(sys.executable), "velmor-tclsh")
    if not os.path.exists(exe):
        pytest.skip("the package is not installed in this environment")
    script = tmp_path / "s.tcl"
    script.write_text("puts [list [info frame] [file tail [info nameofexecutable]]]\nexit 7\n")
    assert run([exe], str(script)) == (7, "1 velmor-tclsh\n", "")


def test_tcltest_child_interpreter(tmp_path):
    # tcltest starts [interpreter] (info nameofexecutable) on test files.
    (tmp_path / "child.test").write_text(
        "package require tcltest\nnamespace import tcltest::*\ntest c-1 {} {expr {1 + 1}} 2\ncleanupTests\n"
    )
    (tmp_path / "all.tcl").write_text(
        "package require tcltest\n"
        "tcltest::configure -testdir [file dirname [file normalize [info script]]]\n"
        "tcltest::runAllTests\n"
    )
    code, out, err = run(runner(), str(tmp_path / "all.tcl"))
    assert code == 0, err
    assert "Total\t1\tPassed\t1\tSkipped\t0\tFailed\t0" in out


CALLBACK_WRAPPER = """
import sys, time
import velmor.tcl.__main__ as m
setup = m._setup
def _setup(*args):
    interp = setup(*args)
    interp.create_callback(lambda: time.sleep(0.01), "pause")
    return interp
m._setup = _setup
sys.exit(m.main(sys.argv[1:]))
"""


def interrupted(cmd, stdin_text=None):
    """Run until it prints ready, then send SIGINT; its status."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env())
    try:
        if stdin_text is not None:
            p.stdin.write(stdin_text.encode())
            p.stdin.flush()
        assert p.stdout.readline() == b"ready\n"
        p.send_signal(signal.SIGINT)
        return p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdin.close()
        p.stdout.close()


def test_ctrl_c_in_a_callback_kills_the_runner_with_sigint(tmp_path):
    script = tmp_path / "loop.tcl"
    script.write_text("puts ready; flush stdout\nwhile 1 {pause}\n")
    cmd = [sys.executable, "-c", CALLBACK_WRAPPER, str(script)]
    assert interrupted(cmd) == -signal.SIGINT


def test_ctrl_c_while_waiting_for_stdin_kills_the_runner_with_sigint():
    assert interrupted(runner(), "puts ready; flush stdout\n") == -signal.SIGINT


@pytest.mark.parametrize("hang", ["while 1 {}", "catch {while 1 {}}", "vwait forever"])
def test_ctrl_c_in_a_tcl_loop_kills_the_runner_with_sigint(tmp_path, hang):
    script = tmp_path / "loop.tcl"
    script.write_text("puts ready; flush stdout\n" + hang + "\n")
    assert interrupted([*runner(), str(script)]) == -signal.SIGINT
