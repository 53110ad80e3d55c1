"""Run Tcl scripts as tclsh does, in a full velmor.tcl interpreter (TclX, start-up hooks).

    velmor-tclsh FILE [ARG ...]     run FILE at the top level, argv0, argv, argc set
    velmor-tclsh -c SCRIPT [ARG ...]
    velmor-tclsh [- [ARG ...]]      commands from stdin, each run as soon as it is
                                    complete; a prompt when stdin is a terminal
    velmor-tclsh --version

`python -m velmor.tcl` is the same program.  A Tcl error in FILE or SCRIPT
prints the whole errorInfo on stderr and the status is 1; an error in a command
read from stdin prints its message and the next command runs.  The program ends
as tclsh does, through the `exit` command (a redefined one runs), which flushes
every channel.  Inside, `info nameofexecutable` names velmor-tclsh, so that Tcl
code that starts a child interpreter (tcltest) starts this program again.
"""

import contextlib
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _tkinter import TkappType
    from collections.abc import Sequence
    from types import ModuleType
    from typing import NoReturn, TextIO

    from velmor.tcl.interpreter import Interpreter

USAGE = "usage: velmor-tclsh [FILE | -c SCRIPT | -] [ARG ...]\n       velmor-tclsh --version\n"
SCRIPT_NAME = "velmor-tclsh"
RC_FILE = "~/.tclshrc"  # what tclsh names in tcl_rcFileName
HISTORY_FILE = "~/.velmor_tcl_history"
HISTORY_SIZE = 1000


def _executable() -> "str | None":
    """The installed velmor-tclsh, or None when the package has none."""
    if os.path.basename(sys.argv[0]) == SCRIPT_NAME and os.path.isfile(sys.argv[0]):
        return os.path.abspath(sys.argv[0])
    import sysconfig

    folders = [sysconfig.get_path("scripts")]
    with contextlib.suppress(KeyError):  # every CPython on Linux has the scheme
        folders.append(sysconfig.get_path("scripts", f"{os.name}_user"))
    for folder in folders:
        path = os.path.join(folder, SCRIPT_NAME)
        if os.access(path, os.X_OK):
            return path
    import shutil

    return shutil.which(SCRIPT_NAME)


def _setup(argv0: str, args: "Sequence[str]", interactive: bool) -> "Interpreter":
    from velmor.tcl import internal

    # As tclsh's Tcl_FindExecutable: child interpreters tcltest starts, and
    # `exec [info nameofexecutable]`, run this program, not Python.
    executable = _executable()
    if executable:
        internal._find_executable(executable)
    # The package's default interpreter, the only one in the process, as in
    # tclsh: a second would share the standard channels, and `close stdout`
    # would then leave the file descriptor open.
    from velmor.tcl.interpreter import _global_interpreter as interp

    # Tcl's own exit, which ends the process (the library's raises SystemExit).
    internal._create_exit(interp.tk, True)
    gvars = interp.global_ns.vars
    gvars["argv0"] = argv0
    gvars["argv"] = tuple(args)
    gvars["argc"] = len(args)
    gvars["tcl_interactive"] = 1 if interactive else 0
    gvars["tcl_rcFileName"] = RC_FILE
    return interp


def _say(stream: "TextIO", text: str) -> None:
    if stream is sys.stderr:
        text = _masked(text)
    stream.write(text + "\n")
    stream.flush()


def _masked(text: str) -> str:
    # Secrets (velmor.tcl.Secret, made by a start-up hook, say) never reach
    # the error output.
    from velmor.utils.secret import mask

    return mask(text)


def _finish(interp: "Interpreter", status: int) -> "NoReturn":
    """End as tclsh does: the `exit` command (a redefined one runs), then Tcl's exit."""
    from tkinter import TclError

    from velmor.tcl import internal

    sys.stdout.flush()
    sys.stderr.flush()
    with contextlib.suppress(TclError):  # tclsh ignores a failing exit too
        interp.eval("exit %d" % status, record=False)
    sys.stdout.flush()
    sys.stderr.flush()
    internal._tcl_exit(status)


def _run_file(interp: "Interpreter", path: str) -> int:
    from tkinter import TclError

    from velmor.tcl.internal import _evalfile

    try:
        _evalfile(interp, path)
    except TclError as exc:
        _say(sys.stderr, getattr(exc, "errorinfo", str(exc)))
        return 1
    return 0


def _run_script(interp: "Interpreter", script: str) -> int:
    from tkinter import TclError

    try:
        interp.eval(script, record=False)
    except TclError as exc:
        _say(sys.stderr, getattr(exc, "errorinfo", str(exc)))
        return 1
    return 0


def _complete(interp: "Interpreter", text: str) -> bool:
    return interp.tk.call("::info", "complete", text) in (1, "1", True)


def _run_command(interp: "Interpreter", command: str, show_result: bool) -> None:
    """One complete command, as tclsh's Tcl_RecordAndEvalObj runs it."""
    from tkinter import TclError

    tk = interp.tk
    with contextlib.suppress(TclError):
        tk.call("history", "add", command)
    try:
        result = interp.eval(command, record=False)
    except TclError as exc:
        _say(sys.stderr, getattr(exc, "result", str(exc)))
        return
    if show_result and result != "":
        _say(sys.stdout, str(result))


def _run_stdin(interp: "Interpreter") -> None:
    """Commands read from Tcl's stdin channel, each run once it is complete.

    The script shares the channel: `gets stdin` in it reads the line after
    the command, as in tclsh.
    """
    from tkinter import TclError

    tk = interp.tk
    text = ""
    while True:
        _wait_for_input(tk)
        try:
            line = tk.call("::gets", "stdin")
            at_end = line == "" and tk.call("::eof", "stdin") in (1, "1", True)
        except TclError:  # stdin closed by the script, or unreadable
            return
        if at_end:
            return
        text += str(line) + "\n"
        if not _complete(interp, text):
            continue
        command, text = text[:-1], ""
        _run_command(interp, command, False)


def _wait_for_input(tk: "TkappType") -> None:
    """Wait in Python, where Ctrl-C ends the wait, until stdin has something.

    Tcl retries a read the signal interrupted, so a wait inside `gets` would
    outlast Ctrl-C; what Tcl holds already in its buffer needs no wait.
    """
    import select
    from tkinter import TclError

    try:
        if int(tk.call("::chan", "pending", "input", "stdin")) > 0:
            return
        select.select([0], [], [])
    except (TclError, ValueError, OSError):
        pass  # no stdin to wait for: gets says so


def _source_rc_file(interp: "Interpreter") -> None:
    """~/.tclshrc (tcl_rcFileName), in interactive mode, as tclsh reads it."""
    from tkinter import TclError

    from velmor.tcl.internal import _evalfile

    tk = interp.tk
    try:
        name = tk.call("::set", "::tcl_rcFileName")
        path = str(tk.call("::file", "normalize", name))
        if tk.call("::file", "readable", path) not in (1, "1", True):
            return
    except TclError:  # no such variable, or no home folder to expand ~ to
        return
    try:
        _evalfile(interp, path)
    except TclError as exc:
        _say(sys.stderr, getattr(exc, "result", str(exc)))


def _prompt(interp: "Interpreter") -> None:
    """An interactive prompt with readline line editing and its own history."""
    readline: ModuleType | None
    try:
        import readline
    except ImportError:  # pragma: no cover - readline is part of Debian's Python
        readline = None
    history = os.path.expanduser(HISTORY_FILE)

    def save_history() -> None:
        # Before each command: `exit` ends the process at once.
        if readline is not None:
            with contextlib.suppress(OSError):
                readline.write_history_file(history)

    if readline is not None:
        readline.clear_history()  # never the Python prompt's
        with contextlib.suppress(OSError):
            readline.read_history_file(history)
        readline.set_history_length(HISTORY_SIZE)
    _source_rc_file(interp)
    while True:
        try:
            text = input("% ")
            while not _complete(interp, text + "\n"):
                text += "\n" + input("> ")
        except KeyboardInterrupt:  # at the prompt: the line is dropped
            sys.stdout.write("\n")
            continue
        except EOFError:
            sys.stdout.write("\n")
            save_history()
            return
        if not text.strip():
            continue
        save_history()
        _run_command(interp, text, True)


def _die_of_sigint() -> "NoReturn":
    # As tclsh ends on Ctrl-C: killed by the signal, so that the parent
    # (a shell, make, a test runner) sees it and stops too.
    import signal

    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)
    os._exit(128 + signal.SIGINT)  # not reached


def main(argv: "Sequence[str] | None" = None) -> int:
    """Run as tclsh does; returns only for --version, --help and usage errors."""
    try:
        return _main(argv)
    except KeyboardInterrupt:
        _die_of_sigint()


def _main(argv: "Sequence[str] | None") -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "--version":
        import velmor.tcl

        sys.stdout.write("velmor.tcl %s\n" % velmor.tcl.__version__)
        return 0
    if argv and argv[0] in ("-h", "--help"):
        # Under python -OO the docstring is gone: the usage lines stand in.
        sys.stdout.write(__doc__.split("\n\n", 1)[1] if __doc__ else USAGE)
        return 0
    if argv and argv[0] == "-c":
        if len(argv) < 2:
            sys.stderr.write("option -c needs a script\n" + USAGE)
            return 2
        interp = _setup("-c", argv[2:], False)
        _finish(interp, _run_script(interp, argv[1]))
    if argv and argv[0] != "-":
        if argv[0].startswith("-"):
            sys.stderr.write("unknown option %s\n%s" % (argv[0], USAGE))
            return 2
        path = argv[0]
        interp = _setup(path, argv[1:], False)
        _finish(interp, _run_file(interp, path))
    # As tclsh: argv0 is the program's own name when commands come from stdin.
    argv0 = _executable() or sys.executable
    if os.path.basename(sys.argv[0]) == SCRIPT_NAME:
        argv0 = sys.argv[0]
    interactive = sys.stdin.isatty()
    interp = _setup(argv0, argv[1:], interactive)
    if interactive:
        _prompt(interp)
    else:
        _run_stdin(interp)
    _finish(interp, 0)


if __name__ == "__main__":
    sys.exit(main())
