// internal_tclx.cpp: loading TclX, whose table of interpreters is the
// process's.
//
// TclX keeps one table of every interpreter that loaded it, without a lock:
// loading adds an entry (the first load makes the table), deleting an
// interpreter removes one (the last deletion frees the table).  tkinter runs
// both without the GIL (a call; the application object's deallocation), so
// threads that make and drop Interpreters at once corrupt it, and Tcl then
// panics ("signal interp lost") or worse.  So one process-wide lock covers
// loading TclX into an Interpreter and every deletion callback TclX
// registered while it loaded: each is replaced by a wrapper that takes the
// lock and calls it.  Nobody waits for the lock holding the GIL, so it never
// deadlocks with a thread that holds the lock and needs the GIL.
//
// (The package's own interpreter, made at import and kept, keeps TclX's
// table from ever emptying, which in another thread than the one whose load
// made it would delete TclX's async handler from the wrong thread.)
#include "internal_impl.h"

#include <algorithm>
#include <mutex>

namespace velmor::internal_mod {

// Recursive: a deletion can happen inside a load on the same thread (a
// collection while the load's call is in Python).
static std::recursive_mutex &g_tclx_lock = *new std::recursive_mutex();

namespace {

class TclxLock {
public:
    TclxLock() {
        if (g_tclx_lock.try_lock())
            return;
        PyThreadState *ts = velmor::attached_thread_state();
        if (!ts) {
            g_tclx_lock.lock();
            return;
        }
        // The holder may need the GIL before it lets go.
        PyEval_SaveThread();
        g_tclx_lock.lock();
        PyEval_RestoreThread(ts);
    }
    ~TclxLock() { g_tclx_lock.unlock(); }
    TclxLock(const TclxLock &) = delete;
    TclxLock &operator=(const TclxLock &) = delete;
};

struct Wrapped {
    Tcl_InterpDeleteProc *proc;
    ClientData data;
};

} // namespace

static void locked_delete(ClientData cd, Tcl_Interp *interp) {
    Wrapped w = *(Wrapped *)cd;
    delete (Wrapped *)cd;
    TclxLock hold;
    w.proc(w.data, interp);
}

// Wrap the deletion callbacks `interp` gained since `before` was listed.
static void wrap_new_callbacks(Tcl_Interp *interp, const std::vector<std::string> &before) {
    for (const std::string &key : tcl_private::unnamed_delete_callbacks(interp)) {
        if (std::find(before.begin(), before.end(), key) != before.end())
            continue;
        Tcl_InterpDeleteProc *proc = nullptr;
        ClientData data = Tcl_GetAssocData(interp, key.c_str(), &proc);
        if (!proc || proc == locked_delete)
            continue;
        // Replaces the entry in place: Tcl calls the wrapper instead.
        Tcl_SetAssocData(interp, key.c_str(), locked_delete, new Wrapped{proc, data});
    }
}

nb::object require_tclx(velmor::Args &a) {
    nb::handle tk = a.param();
    if (Py_TYPE(tk.ptr()) != as_type(state().tkapp_type))
        velmor::raise(PyExc_TypeError, "_require_tclx() needs a tkinter application object");
    check_app(tk.ptr());
    Tcl_Interp *interp = interp_of_app(tk.ptr());
    TclxLock hold;
    std::vector<std::string> before = tcl_private::unnamed_delete_callbacks(interp);
    nb::object words[] = {nb::str("package"), nb::str("require"), nb::str("Tclx")};
    PyObject *args[] = {tk.ptr(), words[0].ptr(), words[1].ptr(), words[2].ptr()};
    PyObject *r =
        velmor::vectorcall_method(INTERNED("call").ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    // A load that failed half-way may have registered some already.
    wrap_new_callbacks(interp, before);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

} // namespace velmor::internal_mod
