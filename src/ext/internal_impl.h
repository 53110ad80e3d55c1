// internal_impl.h: what the source files of the `internal` module share
// beyond internal.h (the module's state, _tkinter's layouts, the thread's Tcl
// bookkeeping and the functions one file defines for another).
//
// internal.cpp holds the module itself (the stubs table, the thread check,
// the C entry points, registration); internal_text.cpp text conversion;
// internal_lists.cpp list splitting and its error messages;
// internal_errors.cpp Tcl error fields and the layer around Python callbacks;
// internal_close.cpp closing an application's Tcl interpreter;
// internal_tclx.cpp loading TclX; internal_process.cpp Tcl's library for extensions and Tcl's exit.
#pragma once

#include "internal.h"

#include <string>
#include <vector>

using velmor::ModuleState;

namespace velmor::internal_mod {

// _tkinter's Tcl_Obj wrapper; its layout has been the same since Python 3.0.
struct PyTclObject {
    PyObject_HEAD Tcl_Obj *value;
    PyObject *string;
};

// The head of _tkinter's application object, the same since Python 2.x; the
// module checks it against a live application before relying on it.
struct TkappHead {
    PyObject_HEAD Tcl_Interp *interp;
    int wantobjects;
    int threaded; // Tcl built with threads: the apartment rule applies
    Tcl_ThreadId thread_id;
};

// What the module imports or makes at init.
struct InternalState {
    nb::object tcl_error;     // _tkinter.TclError
    nb::object tcl_obj_type;  // _tkinter.Tcl_Obj
    nb::object tkapp_type;    // _tkinter.TkappType
    nb::object tk_type;       // tkinter.Tk
    nb::object callback_type; // Callback, below
    // The process's call observer (_set_call_observer), or None.
    nb::object call_observer;
    // Every Interpreter alive, in the order they were made
    // (interpreters()): a weakref.WeakValueDictionary keyed by a serial
    // number, so it keeps none of them alive.
    nb::object interpreters;
    unsigned long long interpreters_made = 0;
    Tcl_ThreadId import_thread{};
    Tcl_ObjCmdProc *python_cmd_proc = nullptr; // tkinter's, read on the first close
};

inline InternalState &state() {
    return ModuleState<InternalState>::get();
}

inline PyTypeObject *as_type(nb::handle h) {
    return (PyTypeObject *)h.ptr();
}

// What the failure layer wraps around a command: its own procedure and data
// (guarded_command, internal_errors.cpp).
struct GuardedCommand {
    Tcl_ObjCmdProc *proc;
    ClientData data;
    Tcl_CmdDeleteProc *delete_proc;
    ClientData delete_data;
};

// The last callback failure of one Tcl interpreter (its assoc data).  Used
// on the interpreter's own thread only.
struct Failure {
    PyObject *exc = nullptr; // the exception (touched with the GIL only)
    Tcl_Obj *code = nullptr; // the error code the Tcl error was raised with
    bool abort = false;      // KeyboardInterrupt/SystemExit: re-raised as such
    bool unwinding = false;  // the interpreter was cancelled for it: its code may be Tcl's
};

// In internal.cpp.
void first_use_of_tcl();
bool owned_elsewhere(PyObject *app);
void orphan_parked();
void orphan(std::vector<PyObject *> &apps);
void check_app(PyObject *app);
PyObject *app_of(PyObject *interpreter);

// In internal_text.cpp.
void encode_tcl(PyObject *s, std::string &out);
PyObject *decode_tcl(const char *s, Py_ssize_t n);
nb::object decode_str(const char *s, Py_ssize_t n);
PyObject *decode_obj_text(Tcl_Obj *obj);
nb::object decode_obj(Tcl_Obj *obj);
nb::object decode_elements(Tcl_Size n, Tcl_Obj *const *elems);
Tcl_Interp *interp_of_app(PyObject *app);

// In internal_lists.cpp.
nb::object decode_as_tkinter(const char *s, Py_ssize_t n);
nb::object get_list_from_any(nb::handle value);
nb::object make_probe(velmor::Args &a);

// In internal_errors.cpp.
void bury_released();
Failure *failure_of(Tcl_Interp *interp);
PyObject *take_failure(Failure *f);
int guarded_command(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
void register_callback(nb::module_ &, InternalState &s);
void create_command(PyObject *tk, PyObject *name, PyObject *func);
PyObject *api_create_command(PyObject *tk, PyObject *name, PyObject *func);
void note_error(PyObject *tk, bool evaluated);
PyObject *api_result_text(PyObject *app);
int api_watch(PyObject *app);
PyObject *api_call_observer();
int api_add_interpreter(PyObject *interp);

// In internal_close.cpp.
bool close_app(nb::handle app, bool hard);

// In internal_tclx.cpp: `package require Tclx` in the application `tk`,
// under the process's TclX lock.
nb::object require_tclx(velmor::Args &a);

// In internal_process.cpp.
void register_tcl_process(nb::module_ &m, InternalState &);

// What Tcl keeps for a thread (its allocator cache above all) is released
// only by Tcl_FinalizeThread, which also closes the thread's channels and
// notifier: right for a thread that used Tcl only through our pure
// functions, wrong for one that has interpreters of its own.  So a thread
// other than the importing one gets Tcl_FinalizeThread when it ends only if
// it used our pure functions and never reached an interpreter of its own
// through us (an Interpreter created there does).  Whether a thread is the
// importing one is noted at its first use, so that its end never reads the
// module state (which may be gone by then).

struct ThreadTcl {
    bool used = false;        // Tcl allocated on this thread for our pure functions
    bool foreign = false;     // not the importing thread
    bool owns_interp = false; // an application of this thread came through us
    // Applications of this thread whose Interpreter went while something
    // else still held them (see let_go).  Only this thread adds and
    // releases, so no lock.
    std::vector<PyObject *> held;
    ~ThreadTcl() {
        if (owns_interp)
            orphan_parked();
        if (!held.empty())
            orphan(held);
        if (used && foreign && !owns_interp)
            Tcl_FinalizeThread();
    }
};
extern thread_local ThreadTcl t_tcl;

// Called before a pure function makes Tcl allocate.
inline void using_tcl() {
    if (!t_tcl.used) [[unlikely]]
        first_use_of_tcl();
}

// Run `body` at a C entry point of the capsule: true, or false with the
// error set (Py_None only marks success for velmor::translated; nothing
// returns it).
template <typename F> bool c_entry(F &&body) {
    return velmor::translated([&]() -> PyObject * {
               body();
               return Py_None;
           }) != nullptr;
}

} // namespace velmor::internal_mod
