// internal_errors.cpp: Tcl error fields and the failure layer around Python callbacks.
#include "internal_impl.h"

#include <mutex>

namespace velmor::internal_mod {

// ---------------------------------------------------------------------------
// Tcl errors and callback failures
//
// A TclError from a call on an application object gets the failing call's
// own fields: the interpreter result, -errorinfo and -errorcode, read right
// after the failure from the interpreter's saved return options (no script
// runs, no variable trace fires).
//
// A Python callback (TclCommand.createcommand) is registered through
// tkinter's command bridge as a Callback object around the callable, and
// the Tcl command tkinter made gets a thin C layer (GuardedCommand) around
// tkinter's command procedure.  The Callback, running inside the bridge with
// the GIL, catches the callable's exception, keeps it in the interpreter's
// Failure record and returns normally: the words {message code...} and a
// per-thread flag.  The C layer, back in Tcl without the GIL, sees the flag
// and turns the result into a Tcl error with that message and error code.
// So tkinter never parks an exception of ours (it raises parked ones from
// its next mainloop), no Python runs outside the bridge and no script is
// evaluated.  When the error reaches Python through the package, the
// TclError's error code is the very Tcl_Obj the layer set, and the kept
// exception becomes its __cause__; any other error drops a kept one.

// The stubs table is filled at import (init_stubs): never from the user's
// interpreter, whose result and error state must stay as the failure left
// them.
static void ensure_stubs() {}

const char *const FAILURE_KEY = "velmor.tcl.callback-failure";

// Exceptions of deleted interpreters: Tcl deletes assoc data where the GIL
// may not be held, so they are released later, by whoever holds it.  The
// list lives for the process, not in the module state: Tcl may delete an
// interpreter on any thread, without the GIL, after the module is gone.
struct Graveyard {
    std::mutex lock;
    std::vector<PyObject *> dead;
};

static Graveyard &graveyard() {
    static Graveyard g;
    return g;
}

void bury_released() {
    std::vector<PyObject *> dead;
    {
        Graveyard &g = graveyard();
        std::lock_guard<std::mutex> hold(g.lock);
        dead.swap(g.dead);
    }
    for (PyObject *o : dead)
        Py_DECREF(o);
}

static void failure_delete(ClientData cd, Tcl_Interp *) {
    Failure *f = (Failure *)cd;
    if (f->code)
        Tcl_DecrRefCount(f->code);
    if (f->exc) {
        Graveyard &g = graveyard();
        std::lock_guard<std::mutex> hold(g.lock);
        g.dead.push_back(f->exc);
    }
    delete f;
}

Failure *failure_of(Tcl_Interp *interp) {
    Failure *f = (Failure *)Tcl_GetAssocData(interp, FAILURE_KEY, nullptr);
    if (!f) {
        f = new Failure();
        Tcl_SetAssocData(interp, FAILURE_KEY, failure_delete, f);
    }
    return f;
}

// Forget the kept failure (GIL held); returns the exception, a new reference.
PyObject *take_failure(Failure *f) {
    PyObject *exc = f->exc;
    f->exc = nullptr;
    if (f->code)
        Tcl_DecrRefCount(f->code);
    f->code = nullptr;
    f->abort = false;
    f->unwinding = false;
    return exc;
}

// Set by a Callback that failed, read by the C layer right after tkinter's
// procedure returns (same thread, no Python in between).
static thread_local bool t_failed;
static thread_local bool t_abort;

int guarded_command(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    GuardedCommand *g = (GuardedCommand *)cd;
    t_failed = false;
    int rc = g->proc(g->data, interp, objc, objv);
    if (!t_failed)
        return rc;
    t_failed = false;
    bool abort = t_abort;
    // The result is the list {message code...} the Callback returned.
    Tcl_Obj *words = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(words);
    Tcl_Size n = 0;
    Tcl_Obj **elems = nullptr;
    if (Tcl_ListObjGetElements(nullptr, words, &n, &elems) != TCL_OK || n < 1) {
        Tcl_DecrRefCount(words);
        return TCL_ERROR; // cannot happen: the Callback made the list
    }
    Tcl_Obj *message = elems[0];
    Tcl_Obj *code = Tcl_NewListObj(n - 1, elems + 1);
    Tcl_IncrRefCount(message);
    Tcl_IncrRefCount(code);
    Tcl_DecrRefCount(words);
    // A fresh error: no trace or code left over from a nested failure.
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, message);
    Tcl_SetObjErrorCode(interp, code);
    Failure *f = failure_of(interp);
    if (f->code)
        Tcl_DecrRefCount(f->code);
    f->code = code; // our reference moves here
    f->abort = abort;
    f->unwinding = abort;
    Tcl_DecrRefCount(message);
    return stop::after_callback(interp, TCL_ERROR, abort);
}

static void guarded_delete(ClientData cd) {
    GuardedCommand *g = (GuardedCommand *)cd;
    if (g->delete_proc)
        g->delete_proc(g->delete_data);
    delete g;
}

// The Python side: the callable tkinter's bridge calls.
struct Callback {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *func;
    Tcl_Interp *interp;
};

static nb::object str_or_repr(PyObject *o) {
    PyObject *s = PyObject_Str(o);
    if (s)
        return nb::steal(s);
    PyErr_Clear();
    return velmor::checked(PyUnicode_FromFormat("<%s object; str() failed>", Py_TYPE(o)->tp_name));
}

// A TclError's words, when it carries a str result and a tuple error code.
static bool tcl_error_words(PyObject *exc, nb::object &words) {
    nb::object result = nb::steal(PyObject_GetAttrString(exc, "result"));
    nb::object code = result ? nb::steal(PyObject_GetAttrString(exc, "errorcode")) : nb::object();
    if (!code || !PyUnicode_Check(result.ptr()) || !PyTuple_Check(code.ptr()))
        return false;
    Py_ssize_t n = PyTuple_GET_SIZE(code.ptr());
    PyObject *w = PyTuple_New(n + 1);
    if (!w)
        return false;
    PyTuple_SET_ITEM(w, 0, result.release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(w, i + 1, Py_NewRef(PyTuple_GET_ITEM(code.ptr(), i)));
    words = nb::steal(w);
    return true;
}

// The words {message code...} for the exception `exc`: a TclError that
// carries its fields passes through as the same Tcl error; any other is
// "Type: message" with the code PYTHON Type message.
static nb::object failure_words(PyObject *exc) {
    if (PyObject_TypeCheck(exc, as_type(state().tcl_error))) {
        nb::object words;
        if (tcl_error_words(exc, words))
            return words;
        PyErr_Clear();
    }
    nb::object type_name =
        velmor::checked(PyObject_GetAttrString((PyObject *)Py_TYPE(exc), "__name__"));
    nb::object text = str_or_repr(exc);
    // As Python prints it: no colon after the type when the message is empty.
    nb::object message =
        PyUnicode_GET_LENGTH(text.ptr())
            ? velmor::checked(PyUnicode_FromFormat("%U: %U", type_name.ptr(), text.ptr()))
            : type_name;
    return velmor::checked(
        PyTuple_Pack(4, message.ptr(), INTERNED("PYTHON").ptr(), type_name.ptr(), text.ptr()));
}

static PyObject *callback_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    Callback *cb = (Callback *)self;
    // Counted as a call of the package (see velmor::guarded): a daemon
    // thread's callback in progress at exit is waited for.
    velmor::CallScope scope;
    // The command may be deleted while it runs (the callback removes itself,
    // or drops the last reference to its interpreter): tkinter then releases
    // this object, which must last until the call is over.
    nb::object hold = nb::borrow(self);
    PyObject *r = PyObject_Vectorcall(cb->func, args, nargsf, kwnames);
    if (r)
        return r;
    nb::object exc = velmor::fetch_error();
    if (!exc.is_valid())
        return nullptr;
    bury_released();
    nb::object words;
    try {
        words = failure_words(exc.ptr());
    } catch (abi::__forced_unwind &) {
        throw; // the thread is ending (see velmor::guarded)
    } catch (...) {
        // Nothing to say it with (out of memory): let tkinter have the original.
        PyErr_Clear();
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
        return nullptr;
    }
    Failure *f = failure_of(cb->interp);
    PyObject *old = take_failure(f);
    f->exc = exc.release().ptr();
    // An interruption, or what a stop in progress made the callback raise
    // (the signal handler's exception, TimeoutError), is not Tcl's to catch.
    t_abort = !PyObject_TypeCheck(f->exc, (PyTypeObject *)PyExc_Exception) || stop::stopping();
    t_failed = true;
    Py_XDECREF(old);
    return words.release().ptr();
}

static int callback_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((Callback *)self)->func);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
static int callback_clear(PyObject *self) {
    Py_CLEAR(((Callback *)self)->func);
    return 0;
}
static void callback_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    callback_clear(self);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}
static PyObject *callback_repr(PyObject *self) {
    return PyUnicode_FromFormat("<velmor.tcl callback %R>", ((Callback *)self)->func);
}

// The Callback type (not exposed as a module attribute).
void register_callback(nb::module_ &, InternalState &s) {
    static PyMemberDef members[] = {
        {"__wrapped__", T_OBJECT, offsetof(Callback, func), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(Callback, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_dealloc, (void *)callback_dealloc},
                           {Py_tp_traverse, (void *)callback_traverse},
                           {Py_tp_clear, (void *)callback_clear},
                           {Py_tp_repr, (void *)callback_repr},
                           {Py_tp_call, (void *)PyVectorcall_Call},
                           {Py_tp_members, (void *)members},
                           {0, nullptr}};
    PyType_Spec type_def = {"velmor.tcl.internal.Callback", sizeof(Callback), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                            slots};
    s.callback_type = velmor::checked(PyType_FromSpec(&type_def));
}

// tk.createcommand(name, func) through the guarded bridge.
void create_command(PyObject *tk, PyObject *name, PyObject *func) {
    Tcl_Interp *interp = interp_of_app(tk);
    ensure_stubs();
    Callback *cb = PyObject_GC_New(Callback, as_type(state().callback_type));
    if (!cb)
        throw nb::python_error();
    cb->vectorcall = callback_vectorcall;
    cb->func = Py_NewRef(func);
    cb->interp = interp;
    PyObject_GC_Track((PyObject *)cb);
    nb::object wrapper = nb::steal((PyObject *)cb);
    velmor::call_method(tk, INTERNED("createcommand"), name, wrapper);
    // tkinter made the command in the global namespace unless the name
    // is qualified: look it up the same way.
    // The name's bytes as tkinter passed them (plain UTF-8).
    nb::object text = velmor::str(name);
    Py_ssize_t len = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!utf8)
        throw nb::python_error();
    std::string lookup(utf8, (size_t)len);
    if (lookup.find("::") == std::string::npos)
        lookup.insert(0, "::");
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, lookup.c_str(), &info))
        velmor::raise(PyExc_RuntimeError, "the new Tcl command could not be found");
    if (info.objProc != guarded_command) {
        GuardedCommand *g =
            new GuardedCommand{info.objProc, info.objClientData, info.deleteProc, info.deleteData};
        info.objProc = guarded_command;
        info.objClientData = g;
        info.deleteProc = guarded_delete;
        info.deleteData = g;
        Tcl_SetCommandInfo(interp, lookup.c_str(), &info);
    }
}

PyObject *api_create_command(PyObject *tk, PyObject *name, PyObject *func) {
    bool ok = c_entry([&] {
        create_command(tk, name, func);
    });
    return ok ? Py_NewRef(Py_None) : nullptr;
}

// The fields of the failing call on `tk` for the TclError `exc`, and a kept
// callback exception as its cause.  Returns the kept exception when the
// caller is to get it instead (KeyboardInterrupt, SystemExit).
static nb::object add_fields(nb::handle exc, PyObject *tk, bool evaluated) {
    bury_released();
    PyObject **dp = velmor::instance_dict_ptr(exc.ptr());
    if (dp && *dp && PyDict_GetItemString(*dp, "errorcode"))
        return nb::object(); // noted already, by a call further in
    PyObject *app = app_of(tk);
    check_app(app); // another thread's interpreter: not ours to read
    Tcl_Interp *interp = interp_of_app(app);
    if (!interp)
        return nb::object();
    ensure_stubs();
    // TCL_OK: read the saved options without Tcl_AddErrorInfo's side
    // effects; -errorinfo and -errorcode are there when set.
    Tcl_Obj *opts = Tcl_GetReturnOptions(interp, TCL_OK);
    Tcl_IncrRefCount(opts);
    Tcl_Obj *key_info = Tcl_NewStringObj("-errorinfo", -1);
    Tcl_Obj *key_code = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key_info);
    Tcl_IncrRefCount(key_code);
    Tcl_Obj *info = nullptr, *code = nullptr;
    Tcl_DictObjGet(nullptr, opts, key_info, &info);
    Tcl_DictObjGet(nullptr, opts, key_code, &code);
    Tcl_DecrRefCount(key_info);
    Tcl_DecrRefCount(key_code);
    struct Release {
        Tcl_Obj *o;
        ~Release() { Tcl_DecrRefCount(o); }
    } release{opts};
    nb::object result = decode_obj(Tcl_GetObjResult(interp));
    nb::object errorinfo = info && evaluated ? decode_obj(info) : result;
    nb::object errorcode;
    Tcl_Size n = 0;
    Tcl_Obj **elems = nullptr;
    if (!code)
        errorcode = nb::make_tuple("NONE");
    else if (Tcl_ListObjGetElements(nullptr, code, &n, &elems) == TCL_OK)
        errorcode = decode_elements(n, elems);
    else
        errorcode = nb::make_tuple(decode_obj(code));
    velmor::set_attr(exc, INTERNED("result"), result);
    velmor::set_attr(exc, INTERNED("errorinfo"), errorinfo);
    velmor::set_attr(exc, INTERNED("errorcode"), errorcode);

    Failure *f = (Failure *)Tcl_GetAssocData(interp, FAILURE_KEY, nullptr);
    if (!f || !f->exc)
        return nb::object();
    bool ours = code && code == f->code;
    bool abort = f->abort;
    bool unwinding = f->unwinding;
    nb::object kept = nb::steal(take_failure(f));
    // Unwinding for it, Tcl may have left an error code of its own.
    if (abort && (ours || unwinding))
        return kept;
    if (ours)
        PyException_SetCause(exc.ptr(), kept.release().ptr());
    return nb::object();
}

// tkinter's getint/getdouble turn the TclError into a ValueError raised
// while handling it: the TclError gets its fields there.
static void note_context_error(PyObject *tk, bool evaluated);

// With a TclError pending from a call on `tk`: give it the fields of the
// failing call, and a kept callback exception as its cause.  Never fails:
// anything going wrong here leaves the original error as it was.
static void note_fields(PyObject *tk, bool evaluated) {
    const InternalState *s = ModuleState<InternalState>::current;
    if (!s) // finalized: nothing to read the fields with
        return;
    if (!PyErr_ExceptionMatches(s->tcl_error.ptr())) {
        note_context_error(tk, evaluated);
        return;
    }
    nb::object exc = velmor::fetch_error();
    nb::object replace;
    try {
        replace = add_fields(exc, tk, evaluated);
    } catch (nb::python_error &) {
        PyErr_Clear();
    } catch (std::exception &) { // NOLINT(bugprone-empty-catch)
        // Fields are extra: the error itself is raised without them.
    }
    if (replace.is_valid()) {
        // KeyboardInterrupt, SystemExit: the caller gets the exception itself.
        PyException_SetContext(replace.ptr(), exc.release().ptr());
        velmor::set_raised_exception(replace.release().ptr());
        return;
    }
    velmor::set_raised_exception(exc.release().ptr());
}

static void note_context_error(PyObject *tk, bool evaluated) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        return;
    nb::object outer = velmor::fetch_error();
    PyObject *ctx = PyException_GetContext(outer.ptr());
    if (ctx && PyObject_TypeCheck(ctx, as_type(state().tcl_error))) {
        velmor::set_raised_exception(ctx);
        note_fields(tk, evaluated);
        PyErr_Clear();
    } else {
        Py_XDECREF(ctx);
    }
    velmor::set_raised_exception(outer.release().ptr());
}

// A failed call's error: its fields, then what a time limit or a signal
// that stopped the call makes of it.
void note_error(PyObject *tk, bool evaluated) {
    note_fields(tk, evaluated);
    Tcl_Interp *interp = nullptr;
    const InternalState *s = ModuleState<InternalState>::current;
    if (s && Py_TYPE(tk) == as_type(s->tkapp_type) && !owned_elsewhere(tk))
        interp = ((const TkappHead *)tk)->interp;
    stop::after_failure(interp, evaluated);
}

// The text of the interpreter result of `app` (of this thread), read as
// tkinter reads a result's text (as tk.eval would give it): right after a
// call, the text of the value it returned, with no second evaluation.  New
// reference, or null with an error set.
PyObject *api_result_text(PyObject *app) {
    PyObject *text = nullptr;
    c_entry([&] {
        check_app(app);
        Tcl_Size len = 0;
        const char *s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp_of_app(app)), &len);
        text = decode_as_tkinter(s, len).release().ptr();
    });
    return text;
}

int api_watch(PyObject *app) {
    bool ok = c_entry([&] {
        check_app(app);
        stop::watch(interp_of_app(app));
    });
    return ok ? 0 : -1;
}

// The call observer (the pytest plugin's), borrowed, or null when there is
// none or the module is gone.
PyObject *api_call_observer() {
    const InternalState *s = ModuleState<InternalState>::current;
    return s ? s->call_observer.ptr() : nullptr;
}

int api_add_interpreter(PyObject *interp) {
    return c_entry([&] {
        InternalState &s = state();
        nb::object key = velmor::checked(PyLong_FromUnsignedLongLong(s.interpreters_made++));
        if (PyObject_SetItem(s.interpreters.ptr(), key.ptr(), interp) < 0)
            throw nb::python_error();
    })
               ? 0
               : -1;
}

} // namespace velmor::internal_mod
