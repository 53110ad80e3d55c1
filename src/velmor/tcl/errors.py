"""Typed access to the fields of the Tcl errors the package raises.

Every ``TclError`` that velmor.tcl raises (or lets through from a Tcl call it
made) carries ``result``, ``errorinfo`` and ``errorcode`` as attributes.  The
exception type stays tkinter's ``TclError``, whose type stubs declare none of
them, so reading them directly needs a ``# type: ignore`` under
``mypy --strict``.  :func:`error_fields` reads them into a typed object::

    from tkinter import TclError
    from velmor.tcl import error_fields

    try:
        tcl.eval("error {disk full} {} {POSIX ENOSPC}")
    except TclError as e:
        fields = error_fields(e)
        fields.result      # 'disk full'            (str)
        fields.errorcode   # ('POSIX', 'ENOSPC')    (tuple[str, ...])
"""

__all__ = ["TclErrorFields", "error_fields"]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class TclErrorFields:
    """The fields of one failed Tcl call, typed.

    ``result`` is Tcl's error message, ``errorinfo`` the whole ``::errorInfo``
    trace, ``errorcode`` ``::errorCode`` as a tuple of str (``("NONE",)`` for a
    plain ``error msg``); ``error`` is the exception they were read from.
    """

    __slots__ = ("result", "errorinfo", "errorcode", "error")

    result: str
    errorinfo: str
    errorcode: tuple[str, ...]
    error: BaseException

    def __init__(self, result: str, errorinfo: str, errorcode: tuple[str, ...], error: BaseException) -> None:
        self.result = result
        self.errorinfo = errorinfo
        self.errorcode = errorcode
        self.error = error

    def __repr__(self) -> str:
        return "TclErrorFields(result=%r, errorcode=%r)" % (self.result, self.errorcode)


def _fields_of(exc: BaseException) -> "TclErrorFields | None":
    # Set on the instance where the error was raised: no type declares them.
    carrier: Any = exc
    try:
        result = carrier.result
        errorinfo = carrier.errorinfo
        errorcode = carrier.errorcode
    except AttributeError:
        return None
    return TclErrorFields(str(result), str(errorinfo), tuple(str(w) for w in errorcode), exc)


def error_fields(exc: BaseException) -> TclErrorFields:
    """The ``result``, ``errorinfo`` and ``errorcode`` of a Tcl error, typed.

    `exc` is a ``TclError`` the package raised, or an exception whose cause
    is one (the ``TimeoutError`` of an expired time limit, whose ``__cause__``
    is the cancelled call's ``TclError``).  Raises ``ValueError`` for an
    exception that carries no Tcl error fields (a ``TclError`` raised by
    plain ``tkinter``, for one).
    """
    seen: BaseException | None = exc
    visited = set()
    while seen is not None and id(seen) not in visited:
        visited.add(id(seen))
        fields = _fields_of(seen)
        if fields is not None:
            return fields
        seen = seen.__cause__
    raise ValueError("%s carries no Tcl error fields (was it raised by velmor.tcl?)" % type(exc).__name__)
