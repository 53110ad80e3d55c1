"""The C++ sources keep one shape: module bodies only register classes and
functions, module-level objects live in each module's state struct, shared
helpers live only in the runtime library (velmor_*.h, velmor_*.cpp), and recursion
is guarded by the RAII guard.

These read the sources, so they run only from a source checkout."""

import pathlib
import re

import pytest
from conftest import EXTENSION_MODULES as MODULES

EXT = pathlib.Path(__file__).resolve().parent.parent / "src" / "ext"

pytestmark = pytest.mark.skipif(not EXT.is_dir(), reason="needs the source checkout")


# Sources of a module beyond <module>.cpp and <module>_*.cpp.
EXTRA_SOURCES = {"internal": ["stop.cpp", "tcl_private.cpp"]}


def source(module):
    return (EXT / f"{module}.cpp").read_text(encoding="utf-8")


def module_files(module):
    """Every C++ source of a module: <module>.cpp, <module>_*.cpp and its extra sources."""
    files = [EXT / f"{module}.cpp", *sorted(EXT.glob(f"{module}_*.cpp"))]
    files += [EXT / name for name in EXTRA_SOURCES.get(module, [])]
    return files


MODULE_FILES = [pytest.param(path, id=path.name) for module in MODULES for path in module_files(module)]


def code_lines(text):
    """Lines with comments and string literals blanked out, blank lines dropped."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    out = []
    for line in text.splitlines():
        line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
        line = line.split("//", 1)[0].rstrip()
        if line.strip():
            out.append(line)
    return out


def module_body(text):
    start = text.index("NB_MODULE(")
    body = text[text.index("{", start) + 1 :]
    depth = 1
    for end, ch in enumerate(body):  # noqa: B007 - `end` is read after the loop
        depth += {"{": 1, "}": -1}.get(ch, 0)
        if depth == 0:
            return code_lines(body[:end])
    return code_lines(body)


@pytest.mark.parametrize("module", MODULES)
def test_module_body_only_registers(module):
    body = module_body(source(module))
    allowed = re.compile(r"\s*(auto\s*&\s*\w+\s*=\s*)?(register_\w+|\w+::create|ModuleState<\w+>::create)\(.*\);$")
    assert len(body) <= 12, body
    assert [line for line in body if not allowed.match(line)] == []


GLOBAL_OBJECT = re.compile(r"^(static\s+)?(inline\s+)?(PyObject|PyTypeObject)\s*\*\s*\w+\s*(=[^;(]*)?[,;]")


@pytest.mark.parametrize("path", MODULE_FILES)
def test_no_file_level_object_globals(path):
    assert [line for line in code_lines(path.read_text(encoding="utf-8")) if GLOBAL_OBJECT.match(line)] == []


HELPER_DEFINITION = re.compile(r"^(static\s+)?(inline\s+)?[\w:<>]+\s*\*?\s*(checked|keep_forever)\s*\(")


@pytest.mark.parametrize("path", MODULE_FILES)
def test_shared_helpers_only_in_the_header(path):
    lines = code_lines(path.read_text(encoding="utf-8"))
    redefined = [line for line in lines if HELPER_DEFINITION.match(line)]
    assert redefined == []
    # One spelling for interned names (INTERNED), one recursion guard (RAII).
    assert [line for line in lines if "PyUnicode_InternFromString" in line] == []
    assert [line for line in lines if "Py_EnterRecursiveCall" in line] == []


def test_module_files_exist():
    # A module's file list is read from the names on disk: a missing extra
    # source would silently leave it unchecked.
    assert [path for module in MODULES for path in module_files(module) if not path.is_file()] == []


RUNTIME_HEADERS = sorted(EXT.glob("velmor_*.h"))


@pytest.mark.parametrize("header", RUNTIME_HEADERS, ids=lambda path: path.name)
def test_runtime_header_is_small_and_has_its_source(header):
    # Every module compiles the shared headers: they hold declarations and
    # what every call runs, the bodies are compiled once, in the library.
    assert len(header.read_text(encoding="utf-8").splitlines()) <= 300
    assert header.with_suffix(".cpp").is_file()


def test_runtime_library_builds_every_runtime_source():
    cmake = (EXT.parent.parent / "CMakeLists.txt").read_text(encoding="utf-8")
    library = re.search(r"add_library\(velmor_runtime SHARED([^)]*)\)", cmake)
    assert library is not None
    listed = sorted(pathlib.Path(name).name for name in library.group(1).split())
    assert listed == sorted(path.name for path in EXT.glob("velmor_*.cpp"))


@pytest.mark.parametrize("path", sorted(EXT.glob("*.[ch]*")), ids=lambda path: path.name)
def test_no_source_over_1000_lines(path):
    # One concern per file: a file that grows past this is split by concern.
    assert len(path.read_text(encoding="utf-8").splitlines()) <= 1000
