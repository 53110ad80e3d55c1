"""Checked by `mypy --strict` (scripts/typecheck), never run: the fields of a
Tcl error the package raised are read with their types and no ignores."""

from tkinter import TclError

from typing_extensions import assert_type

from velmor.tcl import Secret, TclErrorFields, error_fields
from velmor.tcl.interpreter import Interpreter


def login(tcl: Interpreter, password: str) -> tuple[str, ...]:
    try:
        with tcl.time_limit(5):
            tcl.vox.device.login("admin", Secret(password))
    except TclError as e:  # callers catch tkinter's TclError by its name
        fields = error_fields(e)
        assert_type(fields, TclErrorFields)
        assert_type(fields.result, str)
        assert_type(fields.errorinfo, str)
        assert_type(fields.errorcode, tuple[str, ...])
        if fields.errorcode[:1] == ("POSIX",):
            return fields.errorcode
        raise
    except TimeoutError as e:
        # The cancelled call's fields, through the TimeoutError's cause.
        return error_fields(e).errorcode
    return ()


def secret_value(s: Secret) -> str:
    return s.value
