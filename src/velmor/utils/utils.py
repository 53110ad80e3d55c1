"""Time source for time stamps; a module attribute so tests can replace it."""

# Annotations only: datetime is imported at the first time stamp, typing never.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from datetime import datetime, tzinfo


def get_time(tz: "tzinfo | None" = None) -> "datetime":
    """The current local time as a ``datetime`` (``datetime.datetime.now``)."""
    return _now(tz)


def _first_now(tz: "tzinfo | None" = None) -> "datetime":
    # datetime costs a noticeable share of `import velmor.tcl`, and the
    # package takes its first time stamp only when history is recorded.
    global _now
    import datetime

    _now = datetime.datetime.now
    return _now(tz)


_now: "Callable[[tzinfo | None], datetime]" = _first_now
