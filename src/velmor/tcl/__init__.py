"""velmor.tcl: drive an embedded Tcl interpreter from Python.

Importing the package creates the default interpreter
(``velmor.tcl.interpreter._global_interpreter``) and offers its public members
as package-level names: ``velmor.tcl.eval(code)``, ``velmor.tcl.cast_list(s)``,
``velmor.tcl.tk`` and so on.
"""


def _in_main_interpreter() -> bool:
    # The extension modules keep process-wide state (Tcl's stubs, the
    # classes, the default interpreter): one Python interpreter only.
    import sys

    # The module's name changed in 3.13: asking for the right one first
    # spares a failed search of sys.path.
    names = ("_interpreters", "_xxsubinterpreters")
    if sys.version_info < (3, 13):
        names = names[::-1]
    for name in names:
        try:
            subinterpreters = __import__(name)
            break
        except ImportError:
            pass
    else:
        return True
    current, main = subinterpreters.get_current(), subinterpreters.get_main()
    if isinstance(current, tuple):  # (id, whence) from 3.13 on
        current, main = current[0], main[0]
    same: bool = current == main  # InterpreterIDs before 3.13, ints from then on
    return same


if not _in_main_interpreter():
    raise ImportError("velmor.tcl can only be imported in the main Python interpreter, not in a subinterpreter")
del _in_main_interpreter

import gc as _gc

# The modules build their classes and the default interpreter: thousands of
# objects, none of them garbage. Collections while they are made would only
# traverse them (and everything imported before) again and again.
_gc_was_enabled = _gc.isenabled()
_gc.disable()
try:
    from . import history, interpreter, listify, namespace, nestmap, vox  # noqa: F401
except ImportError as exc:
    # An extension module's initialiser reports its own failure as the
    # cause of a generic ImportError (older nanobind releases instead put it
    # into the text, after the type's name), and a module whose import of
    # another failed wraps that once more: what this Python's Tcl lacks (TclX,
    # or the Tcl major version the modules were built for) is reported as
    # itself.
    own = ("TclX", "was built for Tcl")
    source = exc
    while not any(w in str(source) for w in own) and isinstance(source.__cause__, ImportError):
        source = source.__cause__
    text = str(source)
    if not any(w in text for w in own):
        raise
    while text.startswith("ImportError: "):
        text = text[len("ImportError: ") :]
    raise ImportError(text) from source.__cause__
else:
    # Nor would the first collection after them: its pass over all those
    # young objects costs as much as a good part of the import.  They live
    # as long as the process, so they go (with whatever else is still young)
    # to the oldest generation at once; objects someone froze stay frozen.
    if _gc_was_enabled and not _gc.get_freeze_count():
        _gc.freeze()
        _gc.unfreeze()
finally:
    if _gc_was_enabled:
        _gc.enable()
    del _gc, _gc_was_enabled
from .interpreter import _global_interpreter


def _bind_default_interpreter() -> None:
    # A package attribute cannot be both a submodule and an interpreter
    # member; the submodules (history, vox) keep their names.
    g = globals()
    prefix = __name__ + "."
    for name in _global_interpreter.__all__:
        current = g.get(name)
        if getattr(current, "__name__", "") == prefix + name and type(current) is type(interpreter):
            continue
        g[name] = getattr(_global_interpreter, name)


_bind_default_interpreter()
del _bind_default_interpreter


def __getattr__(name: str) -> str:
    if name == "__version__":
        import velmor

        return velmor.__version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# Re-exported names (the "as" form tells type checkers they are public).
from velmor.utils.secret import Secret as Secret  # noqa: E402

from .errors import TclErrorFields as TclErrorFields  # noqa: E402
from .errors import error_fields as error_fields
from .internal import interpreters as interpreters  # noqa: E402


def _tell_pytest_plugin() -> None:
    # The pytest plugin (when pytest runs) observes the calls of every
    # interpreter from the moment the package exists, without importing it
    # at pytest's start-up.
    import sys

    plugin = sys.modules.get("velmor.pytest_plugin")
    if plugin is not None:
        plugin._tcl_loaded()


_tell_pytest_plugin()
del _tell_pytest_plugin
