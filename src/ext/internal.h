// internal.h: what the source files of the `internal` module share.
//
// internal.cpp holds the module itself (stubs, the thread check, the C
// entry points); internal_text.cpp, internal_lists.cpp, internal_errors.cpp
// (errors and callbacks), internal_close.cpp, internal_tclx.cpp and
// internal_process.cpp its other concerns, sharing internal_impl.h; stop.cpp
// stops running Tcl on a signal or a time limit; tcl_private.cpp holds what
// the module needs of Tcl's internals.  Only internal.cpp registers the
// module.
#pragma once

#include "velmor.h"

#include <tcl.h>

#include <string>
#include <vector>

// Tcl 8.6 counts in int; 9.0 names the type.
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

namespace stop {

// Called on the interpreter's own thread, with the GIL.

// Make the Tcl interpreter of an Interpreter stoppable: it is cancelled
// when a signal with a Python handler arrives (its thread being the one
// Python runs handlers on) or when a time limit of its thread expires.
// Starts the helper thread on first use.
void watch(Tcl_Interp *interp);

// Before a call of the package enters Tcl: runs the handlers of signals
// that came since the last call, and raises TimeoutError inside a time
// limit that has expired.  Throws nb::python_error.
void on_entry();

// With the error of a failed Tcl call on `interp` pending (its fields
// noted): a TimeoutError from it inside an expired time limit, or the
// exception a signal handler raises, in its place; the interpreter, once
// back at the top, left with no cancellation.  `evaluated`: the error's
// message is to read as the whole trace (eval, the proxy).  Never fails.
void after_failure(Tcl_Interp *interp, bool evaluated);

// In the command layer around a Python callback, back in Tcl without the
// GIL: a time limit that expired or a signal that came while Python ran
// takes effect now, and a KeyboardInterrupt or SystemExit raised by the
// callback (`abort`) unwinds past every Tcl `catch`.  Returns the command's
// code.
int after_callback(Tcl_Interp *interp, int code, bool abort);

// Whether a signal or a time limit is unwinding this thread's Tcl: an
// exception a callback raises then is part of that stop, and unwinds too.
bool stopping();

// The TimeLimit class.
void register_time_limit(nb::module_ &m);

} // namespace stop

namespace tcl_private {

// Every command of `interp`, in all its namespaces, as found in Tcl's own
// tables: no script runs, so nothing a Tcl library redefined is asked.
std::vector<Tcl_Command> all_commands(Tcl_Interp *interp);

// Clear the cancellation flags of `interp`, which runs nothing now.
void reset_cancellation(Tcl_Interp *interp);

// The keys of the deletion callbacks registered on `interp` with
// Tcl_CallWhenDeleted (which names them itself; nobody looks them up).
std::vector<std::string> unnamed_delete_callbacks(Tcl_Interp *interp);

} // namespace tcl_private

namespace internal {

// The application object behind an Interpreter, a tkinter.Tk or a tkapp
// (see internal.cpp); borrowed.
PyObject *app_of(PyObject *interpreter);
// Raise tkinter's RuntimeError unless this thread may use `app`.
void check_app(PyObject *app);
// The Tcl interpreter of a tkapp.
Tcl_Interp *interp_of_app(PyObject *app);

} // namespace internal
