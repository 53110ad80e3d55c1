import gc
import importlib.util
import os
import pathlib
import signal
import tkinter

import pytest
from hypothesis import HealthCheck, settings

# Hypothesis budgets: a modest one for everyday runs, a large one for CI's
# main run (scripts/test.sh sets VELMOR_HYPOTHESIS_PROFILE=ci) and a small one
# for its runs on the other CPythons and under the sanitizers, which look for
# what differs between builds rather than for new inputs. Tests leave
# max_examples to the profile. No deadline: on a shared or sanitized
# machine a slow example says nothing about the code.
settings.register_profile("dev", max_examples=200, deadline=None)
settings.register_profile("quick", max_examples=40, deadline=None)
settings.register_profile("ci", max_examples=1000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("VELMOR_HYPOTHESIS_PROFILE", "dev"))

# A shell starts a background job (`cmd &`) with SIGINT ignored, and a
# child keeps an ignored signal ignored: the processes the tests start to be
# stopped with Ctrl-C would never see it.  With a handler here they start
# with SIGINT at its default, as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The extension modules, as the build lists them.
EXTENSION_MODULES = [
    line for line in (ROOT / "src" / "ext" / "modules.txt").read_text().split("\n") if line and line[0] != "#"
]


def stale_build():
    """Why the velmor these tests would import is not the checkout's, or None.

    Tests run against whichever velmor Python imports: the checkout's src/
    (PYTHONPATH=src, after scripts/dev-build) or an installed copy.  Either
    can lag behind the sources, and a run against it would test old code."""
    found = importlib.util.find_spec("velmor")
    if found is None or found.origin is None:
        return "velmor is not importable"
    here = pathlib.Path(found.origin).resolve().parent
    src = ROOT / "src" / "velmor"
    if here != src:
        # An installed copy: its Python must be the checkout's.
        differ = sorted(
            str(path.relative_to(src))
            for path in src.rglob("*.py*")
            if path.suffix in (".py", ".pyi")
            and (
                not (here / path.relative_to(src)).is_file()
                or (here / path.relative_to(src)).read_bytes() != path.read_bytes()
            )
        )
        if differ:
            return "the installed velmor (%s) differs from the checkout in %s" % (here, ", ".join(differ[:5]))
    # A build after an edit rewrites at least one module, so sources newer
    # than every module were edited after the last build.
    built = []
    for name in EXTENSION_MODULES:
        module = importlib.util.find_spec("velmor.tcl." + name)
        if module is None or module.origin is None:
            return "velmor.tcl.%s is not built" % name
        built.append(pathlib.Path(module.origin).stat().st_mtime)
    edited = [p for p in (ROOT / "src" / "ext").iterdir() if p.is_file() and p.stat().st_mtime > max(built)]
    if edited:
        return "%s changed after the modules were built" % ", ".join(sorted(p.name for p in edited))
    return None


def pytest_sessionstart(session):
    if os.environ.get("VELMOR_ALLOW_STALE_BUILD"):
        return
    why = stale_build()
    if why:
        pytest.exit(
            "stale build: %s.\nRebuild what the tests import: `scripts/dev-build` and run with "
            "PYTHONPATH=src, or reinstall with `bash scripts/setup.sh default` "
            "(VELMOR_ALLOW_STALE_BUILD=1 runs anyway)." % why,
            returncode=4,
        )


@pytest.fixture
def tk():
    """A plain tkinter Tcl application object with TclX, for comparing against Tcl itself."""
    app = tkinter.Tcl()
    app.eval("package require Tclx")
    return app.tk


@pytest.fixture
def interp():
    """A fresh Interpreter, dropped after the test."""
    from velmor.tcl.interpreter import Interpreter

    it = Interpreter()
    yield it
    del it
    gc.collect()


@pytest.fixture(autouse=True)
def _collect_on_the_main_thread():
    """What a test leaves in reference cycles is collected here, on its own thread.

    Tcl lets only the thread that made an interpreter delete it (it panics
    otherwise), and tkinter deletes one when its application object goes. An
    application object left in a cycle (a test's frame in a kept traceback,
    say) would go whenever the collector next runs, on whichever thread
    allocates then: a later test's thread pool, or pytest-xdist's I/O thread.
    The package keeps an Interpreter's own application until its thread can
    let go of it; the plain tkinter.Tcl() ones tests compare against are
    tkinter's alone."""
    yield
    gc.collect()


@pytest.fixture(scope="session")
def deeper_than_recursion_limit():
    """A nesting depth well past what the interpreter lets C code recurse.

    CPython 3.12 and later count C recursion apart from Python recursion, with
    a limit of their own that sys.getrecursionlimit() does not give, so the
    interpreter is asked: the depth at which repr() of nested lists (one C
    recursion per level) raises RecursionError, with a wide margin.
    """
    depth = 256
    while depth <= 1 << 24:
        nested = []
        for _ in range(depth):
            nested = [nested]
        try:
            repr(nested)
        except RecursionError:
            return depth * 4
        depth *= 2
    pytest.fail("repr() of deeply nested lists never raised RecursionError")


def _utf8_safe(text):
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    """Failure reports that hold lone surrogates, escaped.

    Such text cannot be encoded, so an xdist worker could not send its
    report back and the whole run would stop; the escaped form says the same.
    """
    report = yield
    if report.longrepr is not None:
        text = str(report.longrepr)
        safe = _utf8_safe(text)
        if safe is not text:
            report.longrepr = safe
    report.sections = [(title, _utf8_safe(body)) for title, body in report.sections]
    return report
