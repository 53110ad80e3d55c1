"""Secrets kept out of the text the package writes for people to read.

A :class:`Secret` wraps a value (a password, a token) that Tcl must receive
unchanged while history entries, log records, the pytest plugin's report and
the command-line runner's error output show ``********`` in its place.

Masking is by value: once a ``Secret`` has been made, every occurrence of its
value in such text is masked, however the value got there (a proxy argument,
a list element, text built with ``secret.value``).  Patterns added with
:func:`add_pattern` (the plugin's ``--tcl-history-mask=REGEX``) mask each
whitespace-delimited word in which they find a match (``^`` and ``$`` are the
word's ends).

This module imports nothing of ``velmor.tcl``, so the pytest plugin can use it
without starting Tcl.
"""

import re

MASK = "********"

# Every secret value ever made (a dict keeps the order; values only, no
# objects): text written later may still carry one, so none is forgotten.
_values: "dict[str, None]" = {}
_patterns: "list[re.Pattern[str]]" = []
_values_regex: "re.Pattern[str] | None" = None
# Modules whose `__velmor_mask__` global follows the current mask function (None when
# there is nothing to mask), so their hot paths test one global.
_followers: "list[object]" = []


class Secret:
    """A value that reaches Tcl unchanged and is shown as ``********``.

    Pass it where the package converts Python values for Tcl: as an argument
    of the proxy (``tcl.vox.device.login("admin", Secret(password))``) or of
    a command object, to ``set_var`` and the other setters, inside a list
    given to ``listify``.  ``str()`` and ``repr()`` of it are masked, so an
    f-string or a log call of your own cannot leak it either; ``value`` is the
    text itself.
    """

    __slots__ = ("_value",)
    _value: str

    def __init__(self, value: object) -> None:
        text = value._value if isinstance(value, Secret) else str(value)
        self._value = text
        _register(text)

    @property
    def value(self) -> str:
        """The secret text itself."""
        return self._value

    def __tclobj__(self) -> str:
        # What listify, tclobj and every setter hand to Tcl.
        return self._value

    def __str__(self) -> str:
        return MASK

    def __repr__(self) -> str:
        return "Secret(%r)" % MASK

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Secret):
            return self._value == other._value
        return NotImplemented

    def __hash__(self) -> int:
        return hash((Secret, self._value))

    def __reduce__(self) -> "str | tuple[object, ...]":
        # Pickling would write the value out: refuse, as for any secret.
        raise TypeError("a Secret cannot be pickled")


def _register(text: str) -> None:
    if not text or text in _values:
        return
    _values[text] = None
    _compile()


def _compile() -> None:
    global _values_regex
    # Longest first, so a secret that contains another is masked whole.
    alternatives = sorted(_values, key=len, reverse=True)
    _values_regex = re.compile("|".join(map(re.escape, alternatives))) if alternatives else None
    _changed()


def forget(value: "str | Secret") -> None:
    """Stop masking a value (one that is no secret any more: a rotated password).

    Values are otherwise masked for the life of the process, also after every
    ``Secret`` that held them is gone: text written later (a report made
    after the test, a traceback) can still carry them.
    """
    text = value.value if isinstance(value, Secret) else value
    if _values.pop(text, 0) is None:
        _compile()


_WORD = re.compile(r"\S+")


def _mask_words(pattern: "re.Pattern[str]", text: str) -> str:
    def one(word: "re.Match[str]") -> str:
        return MASK if pattern.search(word.group()) else word.group()

    return _WORD.sub(one, text)


def mask(text: str) -> str:
    """`text` with every secret value and every word a mask pattern matches
    replaced by ``********``."""
    if _values_regex is not None:
        text = _values_regex.sub(MASK, text)
    for pattern in _patterns:
        text = _mask_words(pattern, text)
    return text


def active() -> bool:
    """Whether anything is masked: a Secret was made or a pattern added."""
    return _values_regex is not None or bool(_patterns)


def add_pattern(regex: "str | re.Pattern[str]") -> "re.Pattern[str]":
    """Mask every whitespace-delimited word in which `regex` finds a match.

    Returns the compiled pattern, which :func:`remove_pattern` takes back.
    """
    pattern = re.compile(regex) if isinstance(regex, str) else regex
    _patterns.append(pattern)
    _changed()
    return pattern


def remove_pattern(pattern: "re.Pattern[str]") -> None:
    """Stop masking with a pattern :func:`add_pattern` returned."""
    _patterns.remove(pattern)
    _changed()


def _changed() -> None:
    current = mask if active() else None
    for module in _followers:
        module.__velmor_mask__ = current  # type: ignore[attr-defined]


def _follow(module: object) -> None:
    # Called by the extension modules at import: their `__velmor_mask__` global is
    # None while nothing is masked, and this module's mask() otherwise.
    _followers.append(module)
    module.__velmor_mask__ = mask if active() else None  # type: ignore[attr-defined]
