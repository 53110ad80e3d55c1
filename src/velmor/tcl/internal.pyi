"""The few functions of Tcl's C library that velmor.tcl needs."""

from _tkinter import Tcl_Obj as Tcl_Obj
from _tkinter import TclError as TclError
from collections.abc import Callable
from types import TracebackType
from typing import Any

__velmor_state__: object  # the module's own state, for its C++ code only

def GetListFromAny(value: str | bytes | int | float | tuple[Any, ...] | list[Any] | Tcl_Obj) -> tuple[Any, ...]: ...
def _createcommand(tk: Any, name: str, func: Callable[..., object]) -> None: ...
def interpreters() -> list[Any]: ...
def _set_call_observer(
    observer: Callable[[Any, Any], Callable[[Any, BaseException | None], object] | None] | None,
) -> Any: ...

class TclDLL:
    @staticmethod
    def Tcl_ResetResult(interpreter: Any) -> None: ...

class TimeLimit:
    seconds: float
    expired: bool
    def __init__(self, interpreter: Any, seconds: float) -> None: ...
    def __enter__(self) -> TimeLimit: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> bool: ...
