"""pytest plugin of velmor.tcl, registered under the name ``velmor``.

- the ``tcl`` fixture: a fresh :class:`velmor.tcl.interpreter.Interpreter`
  per test, closed after it;
- on a failing test, a report section "Tcl history" per interpreter the test
  made or used (the fixture's, its own, a module- or session-scoped one), with
  the commands it was sent during the test, each followed by what it returned
  or the error it raised, and the history markers (``--tcl-history=N``,
  default 20; 0 turns it off).  The sections are part of the failure's text,
  so JUnit XML (``--junitxml``) carries them too;
- ``--tcl-timeout=SECONDS`` and ``@pytest.mark.tcl_timeout(seconds)``: each
  phase of a test (setup, call, teardown) runs under an interpreter time
  limit, and Tcl still running when it expires fails the test with
  TimeoutError;
- secrets (:class:`velmor.tcl.Secret`) and words matching
  ``--tcl-history-mask=REGEX`` are masked as ``********`` in the report.

``-p no:velmor`` turns the plugin off.  Nothing of velmor.tcl is imported
until a test asks for the fixture (or a time limit is set).
"""

import collections
import sys
import weakref

import pytest

from velmor.utils import secret as _secret

TYPE_CHECKING = False
if TYPE_CHECKING:
    import re
    from collections.abc import Callable, Generator, Hashable, Iterator

    from velmor.tcl.internal import TimeLimit
    from velmor.tcl.interpreter import Interpreter

    # What the call observer gets back for one command: called with its
    # result, or the error it raised, once it has run.
    _Done = Callable[[object, BaseException | None], None]

_TITLE = "Tcl history"
_DEFAULT = 20
_RESULT_WIDTH = 70
_fixture_key: "pytest.StashKey[object]" = pytest.StashKey()

# The configurations of the pytest runs of this process, innermost last
# (pytester runs one inside another); the observer serves the innermost.
_runs: "list[_Run]" = []


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("velmor", "velmor.tcl")
    group.addoption(
        "--tcl-history",
        type=int,
        default=_DEFAULT,
        metavar="N",
        help="on a failing test, show the last N commands sent to each Tcl "
        "interpreter the test made or used (default %d; 0 turns it off)" % _DEFAULT,
    )
    group.addoption(
        "--tcl-timeout",
        type=float,
        default=None,
        metavar="SECONDS",
        help="stop Tcl still running SECONDS after a test phase (setup, call, "
        "teardown) started: the test fails with TimeoutError (default: no limit; "
        "the tcl_timeout marker sets it per test)",
    )
    group.addoption(
        "--tcl-history-mask",
        action="append",
        default=[],
        metavar="REGEX",
        help="mask as ******** every word in which REGEX finds a match, in "
        "history entries, log records and the report (may be repeated)",
    )


class _Run:
    """What one pytest run of this process needs while its tests run."""

    def __init__(self, config: pytest.Config) -> None:
        self.size: int = config.getoption("tcl_history")
        self.timeout: float | None = config.getoption("tcl_timeout")
        self.patterns: list[re.Pattern[str]] = [_secret.add_pattern(p) for p in config.getoption("tcl_history_mask")]
        self.test: _TestRecord | None = None  # the _TestRecord of the test running now


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "tcl_timeout(seconds): stop Tcl still running `seconds` after each phase of "
        "this test started (None: no limit); overrides --tcl-timeout",
    )
    run = _Run(config)
    config.stash[_run_key] = run
    _runs.append(run)
    _tcl_loaded()


def pytest_unconfigure(config: pytest.Config) -> None:
    run = config.stash.get(_run_key, None)
    if run is None:
        return
    for pattern in run.patterns:
        _secret.remove_pattern(pattern)
    if run in _runs:
        _runs.remove(run)


_run_key: "pytest.StashKey[_Run]" = pytest.StashKey()


def _tcl_loaded() -> None:
    # Called when velmor.tcl has been imported (by the package itself) and
    # at start-up: from then on every recorded call is reported to us.
    internal = sys.modules.get("velmor.tcl.internal")
    if internal is not None and getattr(internal, "_velmor_plugin_observing", False) is False:
        internal._set_call_observer(_observe)
        # The module's own namespace: the flag is ours, not one of its typed names.
        vars(internal)["_velmor_plugin_observing"] = True


def _observe(interp: "Interpreter", item: object) -> "_Done | None":
    if not _runs:
        return None
    test = _runs[-1].test
    if test is None or test.size <= 0:
        return None
    try:
        return test.sent(interp, item)
    except Exception:  # noqa: BLE001 - never let the record break a test
        return None


# ---------------------------------------------------------------------------
# What each interpreter was sent during a test


def _abbreviated(text: str) -> str:
    # One line that a Tcl comment cannot continue past: backslashes doubled,
    # line ends written as \n.
    text = text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    if len(text) > _RESULT_WIDTH:
        text = text[:_RESULT_WIDTH] + "..."
    return text


def _as_text(value: object) -> str:
    if isinstance(value, str):
        return value
    from velmor.tcl.listify import listify

    return listify(value)


class _Command:
    __slots__ = ("text", "outcome", "notes")

    def __init__(self, text: str, notes: "list[str]") -> None:
        self.text = text
        self.notes = notes
        self.outcome: str | None = None

    def done(self, result: object, error: BaseException | None) -> None:
        try:
            if error is None:
                text = _abbreviated(_secret.mask(_as_text(result)))
                self.outcome = "# -> " + (text or "{}")
            else:
                first = str(error).split("\n", 1)[0]
                self.outcome = "# error: %s: %s" % (type(error).__name__, _abbreviated(_secret.mask(first)))
        except Exception:  # noqa: BLE001
            self.outcome = "# -> (not shown)"

    def lines(self) -> "Iterator[str]":
        yield from self.notes
        yield self.text
        yield self.outcome or "# (no outcome: it was still running)"


class _InterpRecord:
    def __init__(self, interp: "Interpreter", label: str, size: int) -> None:
        self.ref = weakref.ref(interp)
        self.label = label
        self.commands: collections.deque[_Command] = collections.deque(maxlen=size)
        self.total = 0
        self.markers: tuple[Hashable, ...] = ()

    def sent(self, interp: "Interpreter", item: object) -> "_Done":
        text = _as_text(item)
        if _secret.active():
            text = _secret.mask(text)
        notes = []
        try:
            markers = tuple(interp.history.__activeMarkers__)
        except Exception:  # noqa: BLE001
            markers = self.markers
        if markers != self.markers:
            for name in self.markers:
                if name not in markers:
                    notes.append("# marker %s ended" % _abbreviated(repr(name)))
            for name in markers:
                if name not in self.markers:
                    notes.append("# marker %s started" % _abbreviated(repr(name)))
            self.markers = markers
        command = _Command(text, notes)
        self.commands.append(command)
        self.total += 1
        return command.done

    def render(self, number: int) -> str:
        shown = len(self.commands)
        if not shown:
            return "# interpreter %d: no commands sent" % number
        if shown < self.total:
            head = "# interpreter %d: the last %d of %d commands" % (number, shown, self.total)
        else:
            head = "# interpreter %d: %d command%s" % (number, shown, "" if shown == 1 else "s")
        lines = [head]
        for command in self.commands:
            lines.extend(command.lines())
        return "\n".join(lines)


class _TestRecord:
    """The interpreters one test made or used, and what each was sent."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.records: dict[int, _InterpRecord] = {}  # id(interp) -> record, in order of appearance
        self.retired: list[_InterpRecord] = []  # records of interpreters that died during the test
        self.fixtures: list[weakref.ref[Interpreter]] = []  # weak references to the tcl fixture's interpreters
        self.before: dict[int, weakref.ref[Interpreter]] = {}  # id -> weak reference: interpreters alive at the start
        internal = sys.modules.get("velmor.tcl.internal")
        if internal is not None:
            self.before = {id(i): weakref.ref(i) for i in internal.interpreters()}

    def _label(self, interp: "Interpreter") -> str:
        ref: weakref.ref[Interpreter] | None
        for ref in self.fixtures:
            if ref() is interp:
                return "the tcl fixture"
        interpreter = sys.modules.get("velmor.tcl.interpreter")
        if interpreter is not None and interp is getattr(interpreter, "_global_interpreter", None):
            return "the default interpreter"
        ref = self.before.get(id(interp))
        if ref is not None and ref() is interp:
            return "made before the test"
        return "made during the test"

    def record_of(self, interp: "Interpreter") -> _InterpRecord:
        rec = self.records.get(id(interp))
        if rec is not None and rec.ref() is not interp:
            # Its id was taken over by a new interpreter: keep the old one's.
            self.retired.append(self.records.pop(id(interp)))
            rec = None
        if rec is None:
            rec = _InterpRecord(interp, self._label(interp), self.size)
            self.records[id(interp)] = rec
        return rec

    def sent(self, interp: "Interpreter", item: object) -> "_Done":
        return self.record_of(interp).sent(interp, item)

    def sections(self) -> "list[tuple[str, str]]":
        interpreter = sys.modules.get("velmor.tcl.interpreter")
        internal = sys.modules.get("velmor.tcl.internal")
        if interpreter is not None and internal is not None:
            default = getattr(interpreter, "_global_interpreter", None)
            for interp in internal.interpreters():
                # One made during the test and still open gets its section,
                # commands or not.
                if (
                    interp is not default
                    and id(interp) not in self.records
                    and self._label(interp) == "made during the test"
                    and not getattr(interp.tk, "__velmor_closed__", False)
                ):
                    self.record_of(interp)
        records = self.retired + list(self.records.values())
        fixture_first = sorted(records, key=lambda r: r.label != "the tcl fixture")
        return [
            ("%s: interpreter %d, %s" % (_TITLE, n, rec.label), rec.render(n)) for n, rec in enumerate(fixture_first, 1)
        ]


def _run_of(config: pytest.Config) -> _Run | None:
    return config.stash.get(_run_key, None)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem: pytest.Item | None) -> "Generator[None, object, object]":
    run = _run_of(item.config)
    if run is None:
        return (yield)
    outer = run.test
    run.test = _TestRecord(run.size)
    try:
        return (yield)
    finally:
        run.test = outer


@pytest.fixture
def tcl(request: pytest.FixtureRequest) -> "Iterator[Interpreter]":
    """A fresh Interpreter for this test (TclX loaded), closed after it."""
    from velmor.tcl.interpreter import Interpreter

    interp = Interpreter()
    run = _run_of(request.config)
    if run is not None and run.test is not None:
        run.test.fixtures.append(weakref.ref(interp))
        if run.size > 0:
            run.test.record_of(interp)
    try:
        yield interp
    finally:
        interp.close()


# ---------------------------------------------------------------------------
# Time limits


def _timeout_of(item: pytest.Item) -> float | None:
    marker = item.get_closest_marker("tcl_timeout")
    if marker is not None:
        seconds = marker.args[0] if marker.args else marker.kwargs.get("seconds")
    else:
        seconds = item.config.getoption("tcl_timeout")
    return seconds if seconds else None


def _limited(item: pytest.Item) -> "TimeLimit | None":
    seconds = _timeout_of(item)
    if seconds is None:
        return None
    from velmor.tcl.interpreter import _global_interpreter

    _tcl_loaded()
    # A limit covers every interpreter of this thread, whichever it names.
    return _global_interpreter.time_limit(seconds)


def _run_limited(item: pytest.Item) -> "Generator[None, None, None]":
    limit = _limited(item)
    if limit is None:
        return (yield)
    with limit:
        result = yield
    if limit.expired:
        # The phase itself ended, but only after its time ran out (the
        # time went on Python code, or its TimeoutError was caught).
        raise TimeoutError("the test ran past its Tcl time limit of %s s" % limit.seconds)
    return result


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item: pytest.Item) -> "Generator[None, None, None]":
    return (yield from _run_limited(item))


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> "Generator[None, None, None]":
    return (yield from _run_limited(item))


@pytest.hookimpl(wrapper=True)
def pytest_runtest_teardown(item: pytest.Item, nextitem: pytest.Item | None) -> "Generator[None, None, None]":
    return (yield from _run_limited(item))


# ---------------------------------------------------------------------------
# The report


def _add_sections(report: pytest.TestReport, sections: "list[tuple[str, str]]") -> None:
    longrepr: object = report.longrepr  # whichever of its forms has addsection
    if hasattr(longrepr, "addsection"):
        # Part of the failure's own text: the terminal, xdist's transport
        # and JUnit XML's <failure> element all carry it.
        for title, text in sections:
            longrepr.addsection(title, text)
    else:
        extra = "\n".join("%s\n%s" % (title, text) for title, text in sections)
        report.longrepr = "%s\n%s" % (longrepr, extra) if longrepr else extra


def _mask_report(report: pytest.TestReport) -> None:
    if report.longrepr is not None and not isinstance(report.longrepr, tuple):
        report.longrepr = _secret.mask(str(report.longrepr))
    report.sections = [(title, _secret.mask(text)) for title, text in report.sections]


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(
    item: pytest.Item, call: "pytest.CallInfo[None]"
) -> "Generator[None, pytest.TestReport, pytest.TestReport]":
    report = yield
    run = _run_of(item.config)
    if run is not None and run.test is not None and run.size > 0 and report.failed:
        try:
            sections = run.test.sections()
        except Exception as exc:  # noqa: BLE001 - the report must still be made
            sections = [(_TITLE, "# the Tcl history could not be shown: %r" % (exc,))]
        if sections:
            _add_sections(report, sections)
    if _secret.active():
        _mask_report(report)
    return report
