"""python -m velmor.tcl: the command-line runner, run as a subprocess."""

import os
import select
import subprocess
import sys
import time

import pytest

import velmor
import velmor.tcl


def env(**extra):
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    e.update(extra)
    # The runner ends through Tcl's exit, inside Python calls whose frames
    # (in memory LeakSanitizer does not scan) still hold objects: under the
    # sanitizers its leak check would report those.
    if "ASAN_OPTIONS" in e:
        e["ASAN_OPTIONS"] += ":detect_leaks=0"
    return e


def run(*args, stdin=None, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "velmor.tcl", *args],
        input=stdin,
        capture_output=True,
        text=True,
        env=env(),
        cwd=cwd,
        timeout=60,
    )


ARGS_SCRIPT = "puts [list $argv0 $argc $argv $tcl_interactive [package present Tclx] [package present hobnail]]\n"


def test_file_with_arguments(tmp_path):
    script = tmp_path / "show args.tcl"
    script.write_text(ARGS_SCRIPT)
    r = run(str(script), "a", "b c", "{")
    assert r.returncode == 0, r.stderr
    tclx = velmor.tcl.eval("package present Tclx")  # 8.4 in Debian 12, 8.6 from 13 on
    assert r.stdout == "{%s} 3 {a {b c} \\{} 0 %s %s\n" % (script, tclx, r.stdout.split()[-1])
    assert r.stderr == ""


def test_inline_script():
    r = run("-c", 'puts "[expr {6 * 7}] $argc [lindex $argv 0]"', "x y")
    assert (r.returncode, r.stdout, r.stderr) == (0, "42 1 x y\n", "")


@pytest.mark.parametrize("args", [(), ("-",), ("-", "one", "two")], ids=["none", "dash", "dash-args"])
def test_script_from_stdin(args):
    r = run(*args, stdin='set total 0\nforeach a $argv {incr total $a}\nputs "$argc $total"\n'.replace("$a}", "1}"))
    assert r.returncode == 0, r.stderr
    n = max(len(args) - 1, 0)
    assert r.stdout == f"{n} {n}\n"


@pytest.mark.parametrize("how", ["file", "inline"])
def test_tcl_error_exits_1_with_errorinfo(tmp_path, how):
    body = "proc f {} {error {disk full} {} {POSIX ENOSPC}}\nf\n"
    if how == "file":
        script = tmp_path / "fails.tcl"
        script.write_text(body)
        r = run(str(script))
    else:
        r = run("-c", body)
    assert r.returncode == 1
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert lines[0] == "disk full"
    assert '    (procedure "f" line 1)' in lines
    if how == "file":
        assert lines[-1] == f'    (file "{tmp_path / "fails.tcl"}" line 2)'


def test_stdin_error_prints_the_message_and_goes_on():
    r = run(stdin="puts one\nproc f {} {error {disk full}}\nf\nputs two\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, "one\ntwo\n", "disk full\n")


@pytest.mark.parametrize("script, status", [("exit 3", 3), ("exit", 0), ("catch {exit 4}; puts after", 4)])
def test_exit_status_from_tcl(script, status):
    r = run("-c", "puts -nonewline bye; " + script)
    assert (r.returncode, r.stdout) == (status, "bye")


def test_exit_needs_an_integer():
    r = run("-c", "exit x")
    assert r.returncode == 1
    assert r.stderr == 'expected integer but got "x"\n    while executing\n"exit x"\n'


def test_version():
    r = run("--version")
    assert (r.returncode, r.stdout) == (0, f"velmor.tcl {velmor.__version__}\n")
    assert velmor.tcl.__version__ == velmor.__version__
    assert velmor.__version__[0].isdigit()


def test_version_is_read_lazily():
    code = "import sys, velmor.tcl; print('importlib.metadata' in sys.modules, velmor.tcl.__version__ != '')"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env(), timeout=60)
    assert r.stdout.split() == ["False", "True"], r.stderr


@pytest.mark.parametrize("args", [("-c",), ("--bogus",)], ids=["c-without-script", "unknown-option"])
def test_usage_errors(args):
    r = run(*args)
    assert r.returncode == 2
    assert "usage:" in r.stderr


def test_missing_file(tmp_path):
    r = run(str(tmp_path / "nope.tcl"))
    assert r.returncode == 1
    assert "couldn't read file" in r.stderr


# Runs in a fresh process: it puts the runner on a pseudo-terminal and
# copies between that and its own stdin/stdout.  The test process itself
# never forks: it has run Tcl, whose notifier thread makes it
# multi-threaded, where forking is unsafe (CPython 3.15 warns on forkpty()).
PTY_DRIVER = """
import os, pty, sys
status = pty.spawn(sys.argv[1:])
sys.exit(os.waitstatus_to_exitcode(status))
"""


class Terminal:
    """The runner on a pseudo-terminal, read until an expected text shows."""

    def __init__(self, home):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", PTY_DRIVER, sys.executable, "-m", "velmor.tcl"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env(HOME=str(home), TERM="dumb"),
        )
        self.fd = self.proc.stdout.fileno()
        self.seen = ""

    def expect(self, text, timeout=30):
        end = time.monotonic() + timeout
        while text not in self.seen:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} not seen in {self.seen!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 4096).decode("utf-8", "replace")
                if not chunk:
                    raise AssertionError(f"{text!r} not seen before the end: {self.seen!r}")
                self.seen += chunk
        at = self.seen.index(text) + len(text)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before

    def send(self, line):
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def wait(self):
        try:
            return self.proc.wait(timeout=60)
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()


def test_interactive_prompt(tmp_path):
    term = Terminal(tmp_path)
    term.expect("% ")
    term.send("set x [expr {6 * 7}]\r")
    assert "42" in term.expect("% ")
    term.send("puts $tcl_interactive\r")
    assert "1" in term.expect("% ")
    term.send("proc twice {n} {\r")
    term.expect("> ")
    term.send("return [expr {$n * 2}]}\r")
    term.expect("% ")
    term.send("twice 21\r")
    assert "42" in term.expect("% ")
    term.send("error {disk full}\r")
    assert "disk full" in term.expect("% ")
    term.send("\x04")  # end of input
    assert term.wait() == 0
    history = (tmp_path / ".velmor_tcl_history").read_text()
    assert "twice 21" in history and "set x [expr {6 * 7}]" in history


def test_interactive_history_is_its_own(tmp_path):
    (tmp_path / ".velmor_tcl_history").write_text("set from_before 1\n")
    term = Terminal(tmp_path)
    term.expect("% ")
    term.send("\x1b[A\r")  # up arrow: the line from the earlier session
    assert "1" in term.expect("% ")
    term.send("info exists from_before\r")
    assert "1" in term.expect("% ")
    term.send("\x04")
    assert term.wait() == 0


def test_interactive_exit(tmp_path):
    term = Terminal(tmp_path)
    term.expect("% ")
    term.send("set kept 1\r")
    term.expect("% ")
    term.send("exit 5\r")
    assert term.wait() == 5
    assert "set kept 1" in (tmp_path / ".velmor_tcl_history").read_text()


def test_interactive_reads_tclshrc(tmp_path):
    (tmp_path / ".tclshrc").write_text("set from_rc yes\nerror {rc failed}\n")
    term = Terminal(tmp_path)
    assert "rc failed" in term.expect("% ")  # its error's message, as tclsh prints it
    term.send("puts [list $from_rc $tcl_rcFileName $tcl_interactive]\r")
    assert "yes ~/.tclshrc 1" in term.expect("% ")
    term.send("\x04")
    assert term.wait() == 0


@pytest.mark.parametrize("optimize", [[], ["-OO"]], ids=["plain", "docstrings stripped"])
def test_help_prints_the_usage(optimize):
    r = subprocess.run(
        [sys.executable, *optimize, "-m", "velmor.tcl", "--help"],
        capture_output=True,
        text=True,
        env=env(),
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert "-c SCRIPT" in r.stdout and "velmor-tclsh" in r.stdout and r.stderr == ""
