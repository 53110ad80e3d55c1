"""The guide's examples, run: each page's Python blocks in order as one
script, and its console blocks as shell commands whose output must match."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = sorted((ROOT / "docs" / "guide").glob("*.rst"))


def blocks(page, language):
    """The bodies of the page's `.. code-block:: <language>` directives."""
    found, lines = [], page.read_text(encoding="utf-8").splitlines()
    for i, line in enumerate(lines):
        if line.strip() != ".. code-block:: " + language:
            continue
        body = []
        for more in lines[i + 1 :]:
            if more.strip() and not more.startswith("   "):
                break
            body.append(more[3:])
        found.append("\n".join(body).strip("\n") + "\n")
    return found


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # `python` in the console examples is this interpreter.
    e["PATH"] = os.path.dirname(sys.executable) + os.pathsep + e.get("PATH", "")
    # The runner in the console examples ends through Tcl's exit, inside
    # Python calls whose frames LeakSanitizer does not scan.
    if "ASAN_OPTIONS" in e:
        e["ASAN_OPTIONS"] += ":detect_leaks=0"
    return e


def test_every_page_is_in_the_table_of_contents():
    index = (ROOT / "docs" / "index.rst").read_text(encoding="utf-8")
    assert {p.stem for p in PAGES} == set(re.findall(r"^   guide/(\S+)$", index, re.M))


@pytest.mark.parametrize("page", [p for p in PAGES if blocks(p, "python")], ids=lambda p: p.stem)
def test_python_examples_run(page):
    code = "\n".join(blocks(page, "python"))
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=ROOT, env=env(), capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("page", [p for p in PAGES if blocks(p, "console")], ids=lambda p: p.stem)
def test_console_examples_print_what_they_show(page, tmp_path):
    for block in blocks(page, "console"):
        command, expected = None, []
        for line in block.splitlines() + ["$ "]:
            if line.startswith("$ "):
                if command:
                    done = subprocess.run(
                        ["bash", "-c", command], cwd=tmp_path, env=env(), capture_output=True, text=True, timeout=120
                    )
                    assert done.stdout.splitlines() == expected, (command, done.stderr)
                command, expected = line[2:], []
            else:
                expected.append(line)
