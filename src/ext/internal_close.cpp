// internal_close.cpp: closing an application's Tcl interpreter.
#include "internal_impl.h"

namespace velmor::internal_mod {

// ---------------------------------------------------------------------------
// Closing an application's Tcl interpreter
//
// tkinter deletes its Tcl interpreter only when the application object is
// deallocated, and every Python command holds that object: an interpreter
// with commands left never goes.  close_app deletes the Python commands
// first, each through the application object (tk.call), so that tkinter's
// command-delete procedure runs inside its own thread-state bookkeeping.
// With no Python command left, Tcl's teardown runs no Python code, so
// `hard` may then delete the interpreter at once from here.  tkinter's
// deallocation still calls Tcl_DeleteInterp on its pointer: the object is
// first pointed at a tombstone, an interpreter of this thread already marked
// deleted and kept (preserved) for good, where that call does nothing and
// any later call fails with Tcl's "deleted interpreter" error.

static Tcl_Interp *tombstone() {
    thread_local Tcl_Interp *t_tomb = nullptr;
    if (!t_tomb) {
        Tcl_Interp *tomb = Tcl_CreateInterp();
        Tcl_Preserve((ClientData)tomb);
        Tcl_DeleteInterp(tomb);
        t_tomb = tomb;
    }
    return t_tomb;
}

static bool is_python_command(const Tcl_CmdInfo &info) {
    Tcl_ObjCmdProc *python_cmd_proc = state().python_cmd_proc;
    if (!info.isNativeObjectProc)
        return false;
    if (info.objProc == python_cmd_proc)
        return true;
    return info.objProc == guarded_command &&
           ((GuardedCommand *)info.objClientData)->proc == python_cmd_proc;
}

// tkinter's command procedure, read from a command it makes.
static Tcl_ObjCmdProc *read_python_cmd_proc(nb::handle app, Tcl_Interp *interp) {
    nb::object probe = nb::str("::__velmor_probe_command__");
    velmor::call_method(app, INTERNED("createcommand"), probe,
                        nb::handle((PyObject *)&PyBaseObject_Type));
    Tcl_ObjCmdProc *proc = nullptr;
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp, "::__velmor_probe_command__", &info) && info.isNativeObjectProc)
        proc = info.objProc;
    velmor::call_method(app, INTERNED("deletecommand"), probe);
    if (!proc)
        velmor::raise(PyExc_RuntimeError, "cannot tell tkinter's commands apart");
    return proc;
}

// The full names of the Python commands `interp` has now, wherever Tcl code
// renamed them, found without running a script.
static std::vector<nb::object> python_commands(Tcl_Interp *interp) {
    std::vector<nb::object> names;
    for (Tcl_Command token : tcl_private::all_commands(interp)) {
        Tcl_CmdInfo info;
        if (!Tcl_GetCommandInfoFromToken(token, &info) || !is_python_command(info))
            continue;
        Tcl_Obj *name = Tcl_NewObj();
        Tcl_IncrRefCount(name);
        Tcl_GetCommandFullName(interp, token, name);
        PyObject *text = decode_obj_text(name);
        Tcl_DecrRefCount(name);
        if (!text)
            throw nb::python_error();
        names.push_back(nb::steal(text));
    }
    return names;
}

// Delete the commands `names` through tkinter's own deletion (the C call
// Tcl_DeleteCommand, inside tkinter's thread-state bookkeeping), so that
// no `rename` a library redefined is asked.  A name tkinter cannot pass
// back to Tcl is left as it is: tkinter then deletes that command with the
// interpreter.
static void delete_python_commands(nb::handle app, const std::vector<nb::object> &names) {
    for (const nb::object &name : names) {
        PyObject *words[] = {app.ptr(), name.ptr()};
        PyObject *r = velmor::vectorcall_method(INTERNED("deletecommand").ptr(), words,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear(); // gone already (a delete trace removed it), or unnamable
        }
        Py_XDECREF(r);
    }
}

// True when the Tcl interpreter is deleted (or was already).
bool close_app(nb::handle app, bool hard) {
    Tcl_Interp *interp = interp_of_app(app.ptr());
    check_app(app.ptr()); // the owner's thread only
    if (Tcl_InterpDeleted(interp))
        return true;
    InternalState &s = state();
    if (!s.python_cmd_proc)
        s.python_cmd_proc = read_python_cmd_proc(app, interp);
    delete_python_commands(app, python_commands(interp));
    if (!hard || Tcl_InterpActive(interp))
        return false; // tkinter deletes it when the application object goes
    // Deleting runs Python (a callable's release) and Tcl (delete traces):
    // a Python command made meanwhile, or one left, is left to tkinter.
    if (!python_commands(interp).empty())
        return false;
    // The layout was checked when the module was loaded.
    Tcl_Interp **slot = &((TkappHead *)app.ptr())->interp;
    *slot = tombstone();
    Tcl_DeleteInterp(interp);
    bury_released();
    return true;
}

} // namespace velmor::internal_mod
