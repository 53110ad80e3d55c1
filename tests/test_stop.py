"""Stopping Tcl that runs too long: signals that have a Python handler, and
time limits, cancel what an Interpreter runs; the call raises, the
interpreter stays usable and nothing is left behind."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from velmor.tcl.interpreter import Interpreter

TclError = __import__("tkinter").TclError


def run_child(code, timeout=60):
    """Run `code` in a fresh Python; a hang fails the test instead of the run."""
    path = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, PYTHONPATH=path),
    )


# ---------------------------------------------------------------------------
# Signals, each in a fresh process (the handlers are the process's)

# How the hung work is reached; `t` is the Interpreter.
HANGS = {
    "busy": "t.eval('while 1 {}')",
    "catch": "t.eval('catch {while 1 {}} msg; set caught 1')",
    "vwait": "t.eval('vwait ::forever')",
    "after": "t.eval('after 100000')",
    "update": "t.eval('after 10 {set ::go 1}; while 1 {update}')",
    "proxy": "t.vox.vwait('::forever')",
    "command": "TclCommand('::vwait', tcl=t)('::forever')",
    "view": "t.eval('trace add variable ::slow read {apply {args {while 1 {}}}}'); t.vars['slow']",
    "callback": "t.create_callback(lambda: t.eval('while 1 {}'), 'cb'); t.eval('catch cb')",
}

SIGNAL_CHILD = """
    import os, signal, sys, threading, time
    from velmor.tcl.interpreter import Interpreter
    from velmor.tcl.namespace import TclCommand
    sig = {sig}
    class Stop(Exception):
        pass
    def raising(signum, frame):
        raise Stop(signum)
    if sig == signal.SIGALRM:
        signal.signal(signal.SIGALRM, raising)
    before = signal.getsignal(sig)
    t = Interpreter()
    t.eval("set ::slow 1")
    assert signal.getsignal(sig) is before
    def fire():
        time.sleep(0.3)
        os.kill(os.getpid(), sig)
    threading.Thread(target=fire).start()
    try:
        {hang}
    except (KeyboardInterrupt, Stop) as e:
        print("stopped", type(e).__name__)
    else:
        print("returned")
    # usable, nothing stale, the handler as the user left it
    assert t.eval("set x 1; incr x") == "2", "after"
    assert t.eval("catch {error e}") == "1"
    assert signal.getsignal(sig) is before
    apis = [e.api for e in t.history.__history__]
    assert apis[-2:] == ["set x 1; incr x", "catch {error e}"], apis
    t.close()
    print("done")
"""


@pytest.mark.parametrize("sig", ["SIGINT", "SIGALRM"])
@pytest.mark.parametrize("how", sorted(HANGS))
def test_signal_stops_hung_tcl(how, sig):
    out = run_child(SIGNAL_CHILD.replace("{sig}", f"signal.{sig}").replace("{hang}", HANGS[how]))
    expected = "KeyboardInterrupt" if sig == "SIGINT" else "Stop"
    assert out.stdout.split() == ["stopped", expected, "done"], out.stderr[-2000:]


def test_signal_while_idle_cancels_nothing():
    """A signal handled in Python between calls does not cancel the next call."""
    out = run_child("""
        import os, signal, time
        from velmor.tcl.interpreter import Interpreter
        t = Interpreter()
        hits = []
        signal.signal(signal.SIGUSR1, lambda *a: hits.append(1))
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.2)
        print(len(hits), t.eval("after 200; set x ok"))
    """)
    assert out.stdout.split() == ["1", "ok"], out.stderr[-2000:]


def test_a_handler_that_returns_leaves_the_tcl_error():
    out = run_child("""
        import os, signal, threading, time
        from velmor.tcl.interpreter import Interpreter
        t = Interpreter()
        signal.signal(signal.SIGUSR1, lambda *a: print("handled"))
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        try:
            t.eval("while 1 {}")
        except Exception as e:
            print(type(e).__name__, e.errorcode[:2])
        print(t.eval("set y 2"))
    """)
    assert out.stdout.split() == ["handled", "TclError", "('TCL',", "'CANCEL')", "2"], out.stderr


def test_wakeup_fd_set_before_still_gets_its_bytes():
    out = run_child("""
        import os, signal, socket, threading, time
        a, b = socket.socketpair()
        a.setblocking(False)
        signal.set_wakeup_fd(a.fileno())
        from velmor.tcl.interpreter import Interpreter
        t = Interpreter()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            t.eval("while 1 {}")
        except KeyboardInterrupt:
            print("stopped")
        time.sleep(0.2)
        print(list(b.recv(16)) == [signal.SIGINT])
    """)
    assert out.stdout.split() == ["stopped", "True"], out.stderr[-2000:]


def test_interpreter_on_another_thread_is_not_cancelled_by_a_signal():
    out = run_child("""
        import os, signal, threading, time
        from velmor.tcl.interpreter import Interpreter
        result = []
        def work():
            t = Interpreter()
            result.append(t.eval("after 600; set x done"))
        th = threading.Thread(target=work)
        th.start()
        time.sleep(0.2)
        signal.signal(signal.SIGUSR1, lambda *a: None)
        os.kill(os.getpid(), signal.SIGUSR1)
        th.join()
        print(result)
    """)
    assert out.stdout.strip() == "['done']", out.stderr[-2000:]


# ---------------------------------------------------------------------------
# Time limits

LIMIT = 0.2


@pytest.mark.parametrize(
    "script",
    [
        "while 1 {}",
        "catch {while 1 {}}",
        "vwait ::forever",
        "after 100000",
        "while 1 {update}",
        "proc spin {} {while 1 {}}; catch {spin}",
    ],
)
def test_time_limit_expiry(interp, script):
    with pytest.raises(TimeoutError) as info, interp.time_limit(LIMIT):
        interp.eval(script)
    err = info.value
    assert str(err) == f"Tcl evaluation exceeded the time limit of {LIMIT} s"
    cause = err.__cause__
    assert isinstance(cause, TclError)
    assert cause.result == str(err)
    assert cause.errorcode[:2] == ("TCL", "CANCEL")
    # Tcl's trace of where it stopped
    assert str(cause) == cause.errorinfo and cause.errorinfo.startswith(str(err) + "\n    ")
    assert interp.eval("set after 1") == "1"
    assert interp.eval("catch {error x}") == "1"


@pytest.mark.parametrize("how", ["proxy", "command", "view", "get_var", "cast"])
def test_time_limit_on_every_path(interp, how):
    from velmor.tcl.namespace import TclCommand

    interp.eval("trace add variable ::slow read {apply {args {while 1 {}}}}; set ::slow 1")
    calls = {
        "proxy": lambda: interp.vox.vwait("::forever"),
        "command": lambda: TclCommand("::vwait", tcl=interp)("::forever"),
        "view": lambda: interp.vars["slow"],
        "get_var": lambda: interp.get_var("slow"),
        "cast": lambda: interp.get_int("slow"),
    }
    with pytest.raises(TimeoutError), interp.time_limit(LIMIT):
        calls[how]()
    assert interp.eval("set ok 1") == "1"


@pytest.mark.parametrize("outer, inner, fired", [(0.2, 30, 0.2), (30, 0.2, 0.2), (0.2, 0.2, 0.2)])
def test_nested_limits_earliest_deadline_wins(interp, outer, inner, fired):
    with (
        pytest.raises(TimeoutError, match=f"time limit of {fired} s"),
        interp.time_limit(outer),
        interp.time_limit(inner),
    ):
        interp.eval("while 1 {}")


def test_time_limit_leaves_nothing_behind(interp):
    limit = interp.time_limit(LIMIT)
    with limit as entered:
        assert entered is limit
        assert interp.eval("set x 1") == "1"
    assert limit.expired is False
    time.sleep(LIMIT * 2)
    assert interp.eval("after 300; set y 2") == "2"  # past the old deadline
    with pytest.raises(TimeoutError), limit:  # used again
        interp.eval("while 1 {}")
    assert limit.expired is True
    assert interp.eval("set z 3") == "3"


def test_one_helper_thread_for_the_process():
    out = run_child("""
        import os
        from velmor.tcl.interpreter import Interpreter
        t = Interpreter()
        t.eval("after 1; update")
        before = len(os.listdir("/proc/self/task"))
        for _ in range(5):
            try:
                with t.time_limit(0.05):
                    t.eval("while 1 {}")
            except TimeoutError:
                pass
            with Interpreter().time_limit(5):
                pass
        print(len(os.listdir("/proc/self/task")) - before)
    """)
    assert out.stdout.split() == ["0"], out.stderr[-2000:]


def test_tcl_work_after_expiry_raises_at_once(interp):
    with interp.time_limit(LIMIT):
        time.sleep(LIMIT * 2)
        with pytest.raises(TimeoutError):
            interp.eval("set x 1")
        with pytest.raises(TimeoutError):
            interp.vox.set("x", 1)
    assert interp.eval("set x 2") == "2"


def test_callback_that_outlives_the_limit(interp):
    """Python code in a callback runs on; the limit takes effect when Tcl resumes."""
    seen = []

    def slow():
        time.sleep(LIMIT * 2)
        seen.append("done sleeping")
        return "late"

    interp.create_callback(slow)
    with pytest.raises(TimeoutError), interp.time_limit(LIMIT):
        interp.eval("catch slow; set never 1")
    assert seen == ["done sleeping"]
    assert interp.eval("info exists never") == "0"


def test_callback_entering_tcl_after_expiry(interp):
    errors = []

    def reenter():
        time.sleep(LIMIT * 2)
        try:
            interp.eval("set inner 1")
        except TimeoutError as e:
            errors.append(e)
            raise

    interp.create_callback(reenter)
    with pytest.raises(TimeoutError), interp.time_limit(LIMIT):
        interp.eval("catch reenter")
    assert len(errors) == 1
    assert interp.eval("info exists inner") == "0"


def test_limit_covers_other_interpreters_of_the_thread(interp):
    other = Interpreter()
    try:
        with pytest.raises(TimeoutError), interp.time_limit(LIMIT):
            other.eval("while 1 {}")
        assert other.eval("set z 3") == "3"
    finally:
        other.close()


def test_time_limit_in_another_thread(interp):
    out = []

    def work():
        t = Interpreter()
        try:
            with t.time_limit(LIMIT):
                t.eval("while 1 {}")
        except TimeoutError as e:
            out.append(str(e))
        out.append(t.eval("set x ok"))
        t.close()

    th = threading.Thread(target=work)
    th.start()
    th.join(30)
    assert out == [f"Tcl evaluation exceeded the time limit of {LIMIT} s", "ok"]
    # Meanwhile this thread's interpreter is untouched.
    assert interp.eval("after 10; set y 1") == "1"


@pytest.mark.parametrize(
    "seconds, exc",
    [
        (0, ValueError),
        (-1, ValueError),
        (float("nan"), ValueError),
        ("1", TypeError),
        (None, TypeError),
        (True, TypeError),
    ],
)
def test_time_limit_arguments(interp, seconds, exc):
    with pytest.raises(exc):
        interp.time_limit(seconds)


def test_time_limit_infinite_and_misuse(interp):
    with interp.time_limit(float("inf")):
        assert interp.eval("after 10; set x 1") == "1"
    limit = interp.time_limit(5)
    with limit, pytest.raises(RuntimeError, match="in use"):
        limit.__enter__()
    assert repr(limit) == "<TimeLimit 5 s>"
    errors = []

    def elsewhere():
        try:
            limit.__enter__()
        except RuntimeError as e:
            errors.append(str(e))

    th = threading.Thread(target=elsewhere)
    th.start()
    th.join()
    assert errors == ["Calling Tcl from different apartment"]
    interp.close()
    with pytest.raises(RuntimeError):
        interp.time_limit(1)


def test_interruption_in_callback_is_not_caught_by_tcl(interp):
    def stop():
        raise KeyboardInterrupt

    interp.create_callback(stop)
    with pytest.raises(KeyboardInterrupt):
        interp.eval("catch stop; set reached 1")
    assert interp.eval("info exists reached") == "0"
    assert interp.eval("set after 1") == "1"


def test_expired_limit_raises_before_signal_is_lost():
    """SIGINT inside a time limit: the handler's KeyboardInterrupt, not a timeout."""
    out = run_child("""
        import os, signal, threading
        from velmor.tcl.interpreter import Interpreter
        t = Interpreter()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            with t.time_limit(60):
                t.eval("while 1 {}")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert out.stdout.split() == ["interrupted"], out.stderr[-2000:]


def test_helper_thread_takes_no_signal():
    """The process's signals still interrupt the main thread's blocking calls."""
    out = run_child("""
        import os, signal, threading, time
        from velmor.tcl.interpreter import Interpreter
        t = Interpreter()
        with t.time_limit(60):
            pass
        masks = []
        for tid in os.listdir("/proc/self/task"):
            status = open(f"/proc/self/task/{tid}/status").read()
            masks.append([l for l in status.splitlines() if l.startswith("SigBlk")][0].split()[1])
        print(sorted(masks)[-1] == "f" * 16 or any(m.startswith("fffffffe") for m in masks))
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            time.sleep(30)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert out.stdout.split() == ["True", "interrupted"], out.stderr[-2000:]
