"""Array: the Python form of a Tcl array, read from `array get` text."""

from tkinter import TclError

from velmor.tcl.internal import GetListFromAny

__all__ = ("Array",)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _tkinter import Tcl_Obj
    from typing import Any, TypeVar

    _Self = TypeVar("_Self", bound="Array")
    # What GetListFromAny reads as a list.
    _ListSource = str | bytes | int | float | tuple[Any, ...] | list[Any] | Tcl_Obj
    # Element names are text; their values whatever Tcl or item_cast gave.
    _Base = dict[str, Any]
else:
    _Base = dict  # the same class: no typing imported at run time


class Array(_Base):
    """A dict of the elements of a Tcl array, element name to value.

    >>> Array.from_tcl("a 1 b {two words}")
    {'a': '1', 'b': 'two words'}
    """

    __slots__ = ()

    @classmethod
    def from_tcl(cls: "type[_Self]", value: "_ListSource") -> "_Self":
        """Build an Array from a Tcl list of alternating names and values.

        `value` is the text (or Tcl object, or tuple) that `array get`
        returns.  Raises ValueError for text that is not a Tcl list or has
        an odd number of elements; a name given twice keeps its last value.
        """
        try:
            items = GetListFromAny(value)
        except (TclError, TypeError) as exc:
            raise ValueError(exc) from exc
        if len(items) % 2:
            raise ValueError(f"array list must have an even number of elements, got {len(items)}")
        return cls(zip(items[0::2], items[1::2], strict=False))
