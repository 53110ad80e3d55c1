"""Sphinx configuration of the velmor.tcl documentation (built by scripts/docs)."""

import os
import re

project = "velmor.tcl"
author = "the velmor developers"
_pyproject = os.path.join(os.path.dirname(__file__), "..", "pyproject.toml")
with open(_pyproject, encoding="utf-8") as _f:
    release = version = re.search(r'^version = "([^"]+)"', _f.read(), re.M).group(1)

extensions = ["sphinx.ext.autodoc"]
# The extension modules are imported as built (installed, or from src with
# PYTHONPATH=src): their functions carry __text_signature__, so autodoc shows
# real signatures, and the stubs' annotations are listed in the API pages.
autodoc_default_options = {"members": True, "show-inheritance": True}
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_theme_options = {"description": "Drive Tcl from Python test scripts", "fixed_sidebar": True}
html_static_path = []
