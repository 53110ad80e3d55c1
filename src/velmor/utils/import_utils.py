"""Entry-point discovery for start-up hooks of installed packages.

Reads the ``entry_points.txt`` files of the distributions on ``sys.path``
directly: ``importlib.metadata`` costs more to import than starting a whole
Tcl interpreter, and every ``import velmor.tcl`` looks hooks up once.
"""

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class EntryPoint:
    """One entry point: ``name``, ``value`` ("module:attr"), ``group``."""

    __slots__ = ("name", "value", "group")

    def __init__(self, name: str, value: str, group: str) -> None:
        self.name = name
        self.value = value
        self.group = group

    @property
    def module(self) -> str:
        return self.value.partition(":")[0].strip()

    @property
    def attr(self) -> "str | None":
        return self.value.partition(":")[2].partition("[")[0].strip() or None

    def load(self) -> "Any":
        """Import the module and return the object the entry point names."""
        name = self.module
        if name.startswith("."):
            import importlib

            obj = importlib.import_module(name)  # its error for a relative name
        else:
            # What importlib.import_module does for an absolute name, without
            # importing importlib at start-up.
            __import__(name)
            obj = sys.modules[name]
        attr = self.attr
        if attr:
            for part in attr.split("."):
                obj = getattr(obj, part)
        return obj

    def __repr__(self) -> str:
        return "EntryPoint(name=%r, value=%r, group=%r)" % (self.name, self.value, self.group)


def _dist_name(folder: str) -> str:
    # "velmor-0.1.0.dist-info" -> "velmor"; normalised as packaging does.
    base = folder.rsplit(".", 1)[0]
    return base.split("-", 1)[0].lower().replace("_", "-").replace(".", "-")


def _parse(text: str, group: str) -> "list[EntryPoint]":
    found, current = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line[0] == "[" and line[-1] == "]":
            current = line[1:-1].strip()
        elif current == group and "=" in line:
            name, _, value = line.partition("=")
            found.append(EntryPoint(name.strip(), value.strip(), group))
    return found


def _stat_stamp(st: os.stat_result) -> "tuple[int, int, int, int]":
    """What tells a file or folder apart from what it was: which one, when
    last changed, how long."""
    return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size)


def _stamp(path: str) -> "tuple[int, int, int, int] | None":
    try:
        return _stat_stamp(os.stat(path))
    except OSError:
        return None


def _read_stamped(path: str, stamps: "list[tuple[str, Any]]") -> "bytes | None":
    """The bytes of the file, or None when it cannot be read, its stamp
    added to `stamps` (the file's own, through the open descriptor: most
    distributions have no entry_points.txt, and a failed open is the whole
    cost of finding that out)."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        stamps.append((path, None))
        return None
    except OSError:
        stamps.append((path, _stamp(path)))
        return None
    try:
        st = os.fstat(fd)
        stamps.append((path, _stat_stamp(st)))
        chunks: list[bytes] = []
        while True:
            chunk = os.read(fd, max(st.st_size + 1, 4096))
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    except OSError:
        return None
    finally:
        os.close(fd)


# group -> (sys.path as scanned, [(path, stamp)] of every folder listed and
# file read, the entry points found).  Every Interpreter asks for its hooks:
# a scan is a listing of each sys.path folder and a read of every
# distribution's entry_points.txt, where checking the stamps is a stat each.
_scans: "dict[str, tuple[tuple[str, ...], list[tuple[str, Any]], list[EntryPoint]]]" = {}


def get_entry_points(group: str) -> "list[EntryPoint]":
    """Return the installed entry points of ``group``, each with ``name``,
    ``module`` and ``load()``; a distribution found twice on ``sys.path``
    counts once (the first wins, as for imports).

    The answer of the last scan is given again while ``sys.path``, the
    folders it lists and every ``entry_points.txt`` read are unchanged
    (same file, time and size)."""
    path_now = tuple(sys.path)
    last = _scans.get(group)
    if last is not None and last[0] == path_now and all(_stamp(p) == st for p, st in last[1]):
        return list(last[2])
    seen, result, stamps = set(), [], []
    for entry in path_now:
        # Stamped before it is read: a change in between shows next time.
        stamps.append((entry or ".", _stamp(entry or ".")))
        try:
            names = sorted(os.listdir(entry or "."))
        except OSError:
            continue
        for folder in names:
            if not folder.endswith((".dist-info", ".egg-info")):
                continue
            dist = _dist_name(folder)
            if dist in seen:
                continue
            seen.add(dist)
            path = os.path.join(entry or ".", folder, "entry_points.txt")
            data = _read_stamped(path, stamps)
            if data is None:
                continue
            # The parser splits on any line ending, as a text-mode file would.
            text = data.decode("utf-8")
            if group in text:
                result.extend(_parse(text, group))
    _scans[group] = (path_now, stamps, list(result))
    return result


def _metadata_version(folder: str) -> "str | None":
    try:
        with open(os.path.join(folder, "METADATA"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("Version:"):
                    return line.partition(":")[2].strip()
                if not line.strip():
                    break
    except OSError:
        pass
    return None


def package_version() -> str:
    """The version of the distribution that holds the imported ``velmor``
    package: its own dist-info (installed, or the development build's),
    without importing ``importlib.metadata``."""
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        names = sorted(os.listdir(here))
    except OSError:
        names = []
    for folder in names:
        if folder.endswith(".dist-info") and _dist_name(folder) in ("velmor", "velmor-dev"):
            version = _metadata_version(os.path.join(here, folder))
            if version:
                return version
    return "0+unknown"
