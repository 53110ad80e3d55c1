// internal_process.cpp: Tcl's library seen by extensions that link to it, and Tcl's exit.
#include "internal_impl.h"

#include <dlfcn.h>

namespace velmor::internal_mod {

// ---------------------------------------------------------------------------
// Tcl's library seen by extensions that link to it, and Tcl's exit

// Python loads _tkinter, and libtcl with it, with local symbol scope, so an
// extension that calls Tcl's functions directly instead of through stubs
// (Expect's library) cannot be loaded: its Tcl symbols stay undefined.  The
// library _tkinter loaded, found by the address of one of its functions, is
// opened again (already loaded, nothing new) with global scope.  Where that
// fails, such extensions fail as they do under plain tkinter.
static void make_tcl_symbols_global() {
    Dl_info info;
    void *fn = reinterpret_cast<void *>(tclStubsPtr->tcl_GetVersion);
    if (fn && dladdr(fn, &info) && info.dli_fname) {
        // Not closed: the library lasts as long as the process anyway.
        if (!dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL))
            (void)dlerror();
    }
}

// In library use the code reaches Python as SystemExit, raised where the
// evaluation returns (as sys.exit() in a callback would), after Tcl's own
// standard channels are flushed (Python's exit never flushes them).  Kept
// as a callback failure with its own error code, so `catch` sees a Tcl
// error.
static int raise_system_exit(Tcl_Interp *interp, int value) {
    for (int which : {TCL_STDOUT, TCL_STDERR}) {
        Tcl_Channel chan = Tcl_GetStdChannel(which);
        if (chan)
            Tcl_Flush(chan);
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *exc = PyObject_CallFunction(PyExc_SystemExit, "i", value);
    if (!exc) {
        PyErr_Clear();
        PyGILState_Release(gil);
        Tcl_SetObjResult(interp, Tcl_NewStringObj("out of memory", -1));
        return TCL_ERROR;
    }
    bury_released();
    Tcl_Obj *words[] = {Tcl_NewStringObj("PYTHON", -1), Tcl_NewStringObj("SystemExit", -1),
                        Tcl_NewIntObj(value)};
    Tcl_Obj *code = Tcl_NewListObj(3, words);
    Tcl_IncrRefCount(code);
    Failure *f = failure_of(interp);
    PyObject *old = take_failure(f);
    f->exc = exc;
    f->code = code; // our reference moves here
    f->abort = true;
    Py_XDECREF(old);
    PyGILState_Release(gil);
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("SystemExit: %d", value));
    Tcl_SetObjErrorCode(interp, code);
    return TCL_ERROR;
}

// Tcl 8.6's exit, argument for argument.  The client data says whether it
// ends the process as Tcl's does (Tcl_Exit: exit handlers, every channel
// flushed), for the command-line runner, or raises SystemExit.
static int exit_command(ClientData ends_process, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[]) {
    int value = 0;
    if (objc != 1 && objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?returnCode?");
        return TCL_ERROR;
    }
    if (objc == 2 && Tcl_GetIntFromObj(interp, objv[1], &value) != TCL_OK)
        return TCL_ERROR;
    if (ends_process)
        Tcl_Exit(value);
    return raise_system_exit(interp, value);
}

static nb::object create_exit(velmor::Args &a) {
    auto [app_arg, end_process] = a.params<2>();
    PyObject *app = app_of(app_arg.ptr());
    check_app(app);
    static int ends_process; // its address is the client data
    Tcl_CreateObjCommand(interp_of_app(app), "::exit", exit_command,
                         velmor::truthy(end_process) ? (ClientData)&ends_process : nullptr,
                         nullptr);
    return nb::none();
}

static nb::object find_executable(velmor::Args &a) {
    nb::handle path = a.param();
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), (void *)&bytes))
        throw nb::python_error();
    nb::object hold = nb::steal(bytes);
#if TCL_MAJOR_VERSION > 8
    // Tcl 9's stub library reaches the function itself.
    Tcl_FindExecutable(PyBytes_AS_STRING(bytes));
#else
    // tcl.h names the library function itself here, not its stubs entry.
    tclStubsPtr->tcl_FindExecutable(PyBytes_AS_STRING(bytes));
#endif
    return nb::none();
}

// A script file run at the top level (Tcl_EvalFile, as tclsh runs one): no
// frame of its own, unlike `source`.  A failure is a TclError with the
// call's fields, or a callback's KeyboardInterrupt or SystemExit itself.
static nb::object evalfile(velmor::Args &a) {
    auto [interpreter, path] = a.params<2>();
    PyObject *app = app_of(interpreter.ptr());
    check_app(app);
    PyObject *args[2] = {app, path.ptr()};
    PyObject *r = velmor::vectorcall_method(INTERNED("evalfile").ptr(), args,
                                            2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (!r) {
        note_error(app, true);
        throw nb::python_error();
    }
    return nb::steal(r);
}

static nb::object tcl_exit(velmor::Args &a) {
    nb::handle status = a.param();
    long value = PyLong_AsLong(status.ptr());
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (value < INT_MIN || value > INT_MAX)
        velmor::raise(PyExc_OverflowError, "exit status out of range");
    Tcl_Exit((int)value);
    return nb::none(); // not reached
}

// Tcl's symbols made global (before any Interpreter can load an extension),
// and the pieces of a Tcl shell's process: exit, the executable's name.
void register_tcl_process(nb::module_ &m, InternalState &) {
    make_tcl_symbols_global();
    velmor::def(m, "_create_exit", {velmor::arg("app"), velmor::arg("end_process", Py_False)},
                create_exit,
                "Give `app`'s Tcl interpreter Tcl's `exit` command (tkinter deletes it):\n"
                "with `end_process` it ends the process as Tcl's does, else it raises\n"
                "SystemExit with the code where the evaluation returns to Python.");
    velmor::def(m, "_find_executable", {velmor::arg("path")}, find_executable,
                "Tcl_FindExecutable(path): what `info nameofexecutable` names, process-wide.");
    velmor::def(m, "_evalfile", {velmor::arg("interpreter"), velmor::arg("path")}, evalfile,
                "Run the script file `path` at the top level of `interpreter` (an\n"
                "Interpreter, a tkinter.Tk or an application object), as Tcl_EvalFile.");
    velmor::def(m, "_tcl_exit", {velmor::arg("status")}, tcl_exit,
                "Tcl_Exit(status): end the process as Tcl's exit does.");
}

} // namespace velmor::internal_mod
