"""Secret values: unchanged in Tcl, masked in every text the package writes for people."""

import logging
import os
import pickle
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import velmor.tcl
from velmor.tcl import Secret
from velmor.tcl.listify import listify
from velmor.tcl.namespace import TclCommand
from velmor.utils import secret as secret_mod

MASK = "********"


@pytest.fixture(autouse=True)
def forget_new_secrets():
    """Values are masked for the life of the process: the ones a test made
    are forgotten after it, so they mask nothing in later tests."""
    before = set(secret_mod._values)
    yield
    for value in set(secret_mod._values) - before:
        secret_mod.forget(value)


def test_reaches_tcl_unchanged_by_every_way(interp):
    value = 'pw {x} $y [z] \\ "q"'
    s = Secret(value)
    interp.vox.set("a", s)
    interp.set_var("b", s)
    TclCommand("::set", tcl=interp)("c", s)
    interp.vox.set("d", ["admin", s])
    interp.eval("proc kw {args} {return $args}")
    assert interp.vox.kw(v=s, cast_=False) == listify(["-v", value])  # -v <value>
    for name in "abc":
        assert interp.vars[name] == value
    assert interp.cast_list(interp.vars["d"]) == ("admin", value)
    assert interp.eval("lindex [list " + listify([s]) + "] 0") == value


def test_str_and_repr_are_masked_and_value_is_the_text():
    s = Secret("open-sesame-1")
    assert (str(s), repr(s), f"{s}") == (MASK, "Secret('********')", MASK)
    assert s.value == "open-sesame-1"
    assert s == Secret("open-sesame-1") and s != "open-sesame-1"
    with pytest.raises(TypeError):
        pickle.dumps(s)


def test_history_and_log_records_are_masked(interp, caplog):
    s = Secret("open-sesame-2")
    interp.vox.eval("proc login {u p} {return ok}")
    with caplog.at_level(logging.DEBUG):
        interp.vox.login("admin", s)
        interp.eval("set copy open-sesame-2")  # the value, however it got there
        cmd = TclCommand("::set", tcl=interp, logger=logging.getLogger("test.secret"))
        cmd("pw", s)
    apis = [e.api for e in interp.history.filter(count=2)]
    assert apis == ["login admin ********", "set copy ********"]
    assert all(str(e).endswith(e.api) for e in interp.history.filter())
    records = [r.getMessage() for r in caplog.records]
    assert "% login admin ********" in records
    assert "Calling: ::set pw ********" in records
    assert not any("open-sesame-2" in m for m in records)


def test_history_entries_without_secrets_are_untouched(interp):
    Secret("zz-unused-zz")
    interp.eval("set plain {a b}")
    assert interp.history.filter(count=1)[0].api == "set plain {a b}"


def test_longest_secret_masked_whole():
    Secret("abc-long-secret")
    Secret("long")
    assert secret_mod.mask("x abc-long-secret y long") == f"x {MASK} y {MASK}"


@pytest.mark.parametrize(
    "pattern, text, masked",
    [
        ("^tok-", "set token tok-123", f"set token {MASK}"),
        ("key", "a monkey b", f"a {MASK} b"),
        ("^x$", "x xx x", f"{MASK} xx {MASK}"),
    ],
)
def test_mask_patterns_mask_whole_words(pattern, text, masked):
    p = secret_mod.add_pattern(pattern)
    try:
        assert secret_mod.mask(text) == masked
    finally:
        secret_mod.remove_pattern(p)
    assert secret_mod.mask(text) == text


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text(min_size=1, max_size=30).filter(lambda t: "\x00" not in t))
def test_property_round_trip_and_never_in_history(interp, value):
    assume(value not in MASK and not any(0xD800 <= ord(c) <= 0xDFFF for c in value))
    s = Secret(value)
    try:
        interp.vox.set("p", s)
        assert interp.vars["p"] == value
        interp.vox.set("q", [s, "w"])
        assert interp.cast_list(interp.vars["q"]) == (value, "w")
        for entry in interp.history.filter(count=2):
            assert value not in entry.api
    finally:
        secret_mod.forget(value)


def test_forget_stops_masking():
    Secret("rotated-pw-1")
    assert secret_mod.mask("x rotated-pw-1") == "x " + MASK
    secret_mod.forget("rotated-pw-1")
    assert secret_mod.mask("x rotated-pw-1") == "x rotated-pw-1"


def test_runner_error_output_is_masked(tmp_path):
    script = tmp_path / "s.tcl"
    script.write_text('proc login {pw} { error "rejected $pw" }\nlogin runner-secret-9\n')
    code = (
        "import sys, velmor.tcl; velmor.tcl.Secret('runner-secret-9');"
        "from velmor.tcl.__main__ import main; sys.exit(main([sys.argv[1]]))"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if "ASAN_OPTIONS" in env:  # the runner ends through Tcl's exit (see test_tclsh.env)
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run(
        [sys.executable, "-c", code, str(script)], capture_output=True, text=True, env=env, timeout=60
    )
    assert done.returncode == 1
    assert "rejected ********" in done.stderr and "login ********" in done.stderr
    assert "runner-secret-9" not in done.stderr


def test_package_names():
    assert velmor.tcl.Secret is Secret
