"""Loading TclX into a new interpreter without Tcl's whole package search.

``package require Tclx`` in a fresh interpreter makes Tcl's ``package unknown``
source every ``pkgIndex.tcl`` on ``auto_path`` (all of tcllib among them): about
nine tenths of what making an interpreter costs.  Here only the indexes that
can offer TclX are read (each folder's own ``pkgIndex.tcl`` and those of its
``tclx*`` subfolders, in the order Tcl reads them), and what they register for
TclX is remembered for the process, keyed on ``auto_path`` and checked against
the folders and index files it came from, so that later interpreters register
it directly.  Other packages are left to Tcl's own search, which runs at the
first ``package require`` of a package not yet known, as before.
"""

import os

from velmor.tcl.internal import _require_tclx

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _tkinter import TkappType
    from typing import Any

    # What os.stat says of a path that could change what is found (None:
    # it could not be read), and those stamps of everything that was read.
    _Stamp = tuple[int, int, int] | None
    _Stamps = list[tuple[str, _Stamp]]

# auto_path (as Tcl gives it) -> (stamps of what was read, [(version, script)])
_known: "dict[str, tuple[_Stamps, list[tuple[str, str]]]]" = {}


def _stamp(path: str) -> "_Stamp":
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_mtime_ns, st.st_size, st.st_ino


def _indexes(dirs: "list[str]") -> "tuple[list[str], _Stamps]":
    """The index files that can offer TclX, in Tcl's reading order, and stamps
    of everything whose change could change that list."""
    found, stamps = [], []
    # Tcl's package scan reads the auto_path folders last to first, so the
    # first folder's index has the last word on a version.
    for d in reversed(dirs):
        stamps.append((d, _stamp(d)))
        candidates = [d]
        try:
            with os.scandir(d) as it:
                candidates += sorted(e.path for e in it if e.name.lower().startswith("tclx") and e.is_dir())
        except OSError:
            continue
        for sub in candidates:
            index = os.path.join(sub, "pkgIndex.tcl")
            try:
                with open(index, "rb") as f:
                    text = f.read()
            except OSError:
                continue
            stamps.append((index, _stamp(index)))
            if b"tclx" in text.lower():
                found.append(sub)
    return found, stamps


def _fresh(stamps: "_Stamps") -> bool:
    return all(_stamp(path) == stamp for path, stamp in stamps)


def require(tk: "TkappType") -> "Any":
    """Load TclX into the interpreter of the application object ``tk``; raises
    TclError as ``package require Tclx`` would."""
    auto_path = tk.eval("set ::auto_path")
    known = _known.get(auto_path)
    if known is not None and _fresh(known[0]):
        for version, script in known[1]:
            tk.call("package", "ifneeded", "Tclx", version, script)
        return _require_tclx(tk)
    dirs = tk.splitlist(auto_path)
    found, stamps = _indexes([str(d) for d in dirs])
    for sub in found:
        # As Tcl's own scan reads an index: $dir bound, in a fresh frame.
        tk.call("apply", ("dir", "source [file join $dir pkgIndex.tcl]"), sub)
    if not tk.call("package", "versions", "Tclx"):
        # Nothing found where TclX lives: Tcl's whole search decides.
        return _require_tclx(tk)
    version = _require_tclx(tk)
    scripts = [
        (str(v), str(tk.call("package", "ifneeded", "Tclx", v)))
        for v in tk.splitlist(tk.call("package", "versions", "Tclx"))
    ]
    _known[auto_path] = (stamps, scripts)
    return version
