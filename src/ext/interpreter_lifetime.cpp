// interpreter_lifetime.cpp: the Interpreter's lifetime, close() and start-up.
#include "interpreter_impl.h"

namespace velmor::interp {

// ---------------------------------------------------------------------------
// Lifetime and close()
//
// tkinter's Python commands hold the application object, and Tcl holds the
// commands, out of the garbage collector's sight.  So nothing on that path
// may lead back to the Interpreter: a callback is registered with tkinter as
// a dispatcher that holds the Interpreter weakly and finds the callable in
// the Interpreter's own table, where the collector sees it (a callback that
// refers to its Interpreter is then an ordinary, collectable cycle).  When
// the Interpreter goes, a weakref finalizer holding only the application
// object deletes its Python commands, so the application object, and with
// it the Tcl interpreter, goes too.  close() does the same at once and also
// deletes the Tcl interpreter, whoever else still holds the application
// object; the Interpreter's tk then answers every call with RuntimeError
// (as tkinter does when an interpreter may not be used), which no error
// handling of the package mistakes for a Tcl failure.

// The dispatcher: a weak reference to the Interpreter and the command's
// token; calling it calls the Interpreter's callable for that token with
// the same arguments.
struct Dispatcher {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *ref;   // weakref.ref to the Interpreter
    PyObject *token; // key in the Interpreter's table of callables
};

static PyObject *dispatcher_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames) {
    return velmor::guarded([&]() -> PyObject * {
        Dispatcher *d = (Dispatcher *)self;
        nb::object hold = nb::borrow(self); // the call may delete the command
        nb::object interp = checked(PyObject_CallNoArgs(d->ref));
        if (interp.is_none())
            velmor::raise(PyExc_ReferenceError, VELMOR_INTERPRETER_GONE);
        nb::object funcs = instance_attr(interp, INTERNED("_Interpreter__cbfuncs"));
        nb::object fn = get_item(funcs, d->token);
        return PyObject_Vectorcall(fn.ptr(), args, nargsf, kwnames);
    });
}
static int dispatcher_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((Dispatcher *)self)->ref);
    Py_VISIT(((Dispatcher *)self)->token);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
static int dispatcher_clear(PyObject *self) {
    Py_CLEAR(((Dispatcher *)self)->ref);
    Py_CLEAR(((Dispatcher *)self)->token);
    return 0;
}
static void dispatcher_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    dispatcher_clear(self);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject *make_dispatcher_type() {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(Dispatcher, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_dealloc, (void *)dispatcher_dealloc},
                           {Py_tp_traverse, (void *)dispatcher_traverse},
                           {Py_tp_clear, (void *)dispatcher_clear},
                           {Py_tp_call, (void *)PyVectorcall_Call},
                           {Py_tp_members, (void *)members},
                           {0, nullptr}};
    PyType_Spec type_def = {"velmor.tcl.interpreter.CallbackDispatcher", sizeof(Dispatcher), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                            slots};
    PyTypeObject *tp = (PyTypeObject *)PyType_FromSpec(&type_def);
    if (!tp)
        throw nb::python_error();
    return tp;
}

nb::object make_dispatcher(nb::handle interp, nb::handle token) {
    nb::object ref = checked(PyWeakref_NewRef(interp.ptr(), nullptr));
    Dispatcher *d = PyObject_GC_New(Dispatcher, (PyTypeObject *)state().DispatcherType.ptr());
    if (!d)
        throw nb::python_error();
    d->vectorcall = dispatcher_vectorcall;
    d->ref = ref.release().ptr();
    d->token = Py_NewRef(token.ptr());
    PyObject_GC_Track((PyObject *)d);
    return nb::steal((PyObject *)d);
}

nb::object closed_call(velmor::Args &) {
    velmor::raise(PyExc_RuntimeError, VELMOR_INTERPRETER_CLOSED);
}

static bool is_closed(nb::handle self) {
    PyObject *tk = velmor::own_dict_item(self.ptr(), INTERNED("tk").ptr());
    return tk && Py_TYPE(tk) == (PyTypeObject *)state().ClosedTk.ptr();
}

// A dropped Interpreter in a reference cycle (a callback that refers back to
// it) goes only with a collection, and the collector sees nothing of the Tcl
// interpreter behind it (close to a megabyte): between two collections of
// the oldest generation such interpreters pile up.  So making one first
// runs a full collection (when the collector is enabled) once the number of
// Interpreters alive has grown past twice what the last one left plus a few;
// the cost is spread over the interpreters made in between.
static void collect_if_piling_up() {
    InterpreterState &s = state();
    if (s.alive.load() < 2 * s.alive_after_collect.load() + 8)
        return;
    PyGC_Collect();
    s.alive_after_collect.store(s.alive.load());
}

nb::object interp_dropped(velmor::Args &a) {
    nb::handle tk = a.param();
    --state().alive;
    return velmor::call(state().close_app, tk, nb::handle(Py_False));
}

// At start-up, right after tkinter made the application object.
static void watch_lifetime(nb::handle self) {
    set_attr(self, INTERNED("_Interpreter__cbfuncs"), nb::dict());
    set_attr(self, INTERNED("_Interpreter__cbtokens"), nb::dict());
    nb::object tk = get_attr(self, INTERNED("tk"));
    nb::object fin = velmor::call(state().finalize, self, state().dropped, tk);
    ++state().alive;
    // Interpreters alive at exit are left to tkinter, as before.
    set_attr(fin, INTERNED("atexit"), nb::handle(Py_False));
    set_attr(self, INTERNED("_Interpreter__finalizer"), fin);
}

nb::object interp_time_limit(velmor::Args &a) {
    auto [self, seconds] = a.params<2>();
    return velmor::call(state().TimeLimit, self, seconds);
}

nb::object interp_close(velmor::Args &a) {
    nb::handle self = a.param();
    if (is_closed(self))
        return nb::none();
    nb::object tk = get_attr(self, INTERNED("tk"));
    velmor::call(state().close_app, tk, nb::handle(Py_True));
    nb::object fin = velmor::getattr_or_none(self, INTERNED("_Interpreter__finalizer"));
    if (!fin.is_none() && !call_method(fin, INTERNED("detach")).is_none())
        --state().alive;
    for (nb::handle name : {INTERNED("__callbacks__"), INTERNED("_Interpreter__cbfuncs"),
                            INTERNED("_Interpreter__cbtokens")}) {
        nb::object d = velmor::getattr_or_none(self, name);
        if (!d.is_none())
            call_method(d, INTERNED("clear"));
    }
    set_attr(self, INTERNED("tk"), checked(PyObject_CallNoArgs(state().ClosedTk.ptr())));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Start-up

nb::object interp_init(velmor::Args &a) {
    nb::handle self = a.param();
    collect_if_piling_up();
    nb::object cls = a.global(INTERNED("Interpreter"));
    nb::object sup = checked(
        PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, cls.ptr(), self.ptr(), nullptr));
    call_kw(get_attr(sup, INTERNED("__init__")), {}, INTERNED("useTk"), nb::int_(0));
    watch_lifetime(self);
    // Listed by internal.interpreters() while it lives.
    if (velmor::internal_api()->add_interpreter(self.ptr()) < 0)
        throw nb::python_error();
    nb::object tk = get_attr(self, INTERNED("tk"));
    velmor::check_thread(tk); // marks this thread as the owner's
    // Signals and time limits stop what it runs.
    if (velmor::internal_api()->watch(tk.ptr()) < 0)
        throw nb::python_error();
    // tkinter deletes Tcl's exit; libraries that wrap or rename it need one.
    // Here it raises SystemExit in Python instead of ending the process.
    velmor::call(state().create_exit, tk);

    set_attr(self, INTERNED("history"),
             checked(PyObject_CallNoArgs(a.global(INTERNED("History")).ptr())));
    nb::object vox = call_kw(a.global(INTERNED("Vox")), {}, INTERNED("tcl"), self);
    set_attr(self, INTERNED("Vox"), vox);
    set_attr(self, INTERNED("vox"), vox);
    set_attr(self, INTERNED("__callbacks__"), nb::dict());
    nb::object ns_cls = a.global(INTERNED("TclNamespace"));
    set_attr(self, INTERNED("global_ns"), call_kw(ns_cls, {INTERNED("::")}, INTERNED("tcl"), self));
    set_attr(self, INTERNED("local_ns"), call_kw(ns_cls, {nb::none()}, INTERNED("tcl"), self));
    nb::object local_ns = get_attr(self, INTERNED("local_ns"));
    set_attr(self, INTERNED("vars"), get_attr(local_ns, INTERNED("vars")));
    set_attr(self, INTERNED("objs"), get_attr(local_ns, INTERNED("objs")));

    struct {
        nb::handle name;
        nb::object value;
    } globals[] = {
        {INTERNED("argc"), nb::int_(0)},
        {INTERNED("argv"), nb::tuple()},
        {INTERNED("argv0"), nb::str("")},
        {INTERNED("tcl_interactive"), nb::int_(0)},
    };
    for (auto &g : globals) {
        nb::object gvars = get_attr(get_attr(self, INTERNED("global_ns")), INTERNED("vars"));
        set_item(gvars, g.name, g.value);
    }
    {
        // `package require Tclx`, without Tcl's search of every package index.
        PyObject *args[2] = {nullptr, tk.ptr()};
        PyObject *r = PyObject_Vectorcall(state().require_tclx.ptr(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) {
            if (!matches(state().TclError.ptr()))
                throw nb::python_error();
            // Without TclX there are no keyed lists: say what is missing.
            nb::object exc = fetch_error();
            // Its traceback would hold the frames of a failed import (and
            // with them the half-made module) alive.
            PyException_SetTraceback(exc.ptr(), Py_None);
            nb::object text = velmor::str(exc);
            nb::object msg = checked(PyUnicode_FromFormat(
                "velmor.tcl needs the TclX extension of Tcl, which could not be loaded (%U); "
                "on Debian and Ubuntu it comes with the package tclx8.4 (tcl-tclx from "
                "Debian 13 on)",
                text.ptr()));
            velmor::raise_from(velmor::make_exc(nb::handle(PyExc_ImportError), msg), exc);
        }
        Py_DECREF(r);
    }
    call_method(self, INTERNED("_load_entrypoint"));
    return nb::none();
}

nb::object load_entrypoint(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object get_eps = a.global(INTERNED("get_entry_points"));
    nb::object eps = velmor::call(get_eps, a.global(INTERNED("TCL_INIT_ENTRYPOINT")));
    nb::object it = checked(PyObject_GetIter(eps.ptr()));
    while (true) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        nb::object ep = nb::steal(next);
        nb::object name = get_attr(ep, INTERNED("name"));
        nb::object allowed = a.global(INTERNED("TCL_ALLOWED_ENTRYPOINT_KEYS"));
        int in = PySequence_Contains(allowed.ptr(), name.ptr());
        if (in < 0)
            throw nb::python_error();
        if (!in) {
            nb::object module = get_attr(ep, INTERNED("module"));
            nb::object msg = checked(PyUnicode_FromFormat("Unknown Tcl entrypoint: %S from %S",
                                                          name.ptr(), module.ptr()));
            velmor::raise(PyExc_ValueError, msg);
        }
        nb::object module = get_attr(ep, INTERNED("module"));
        nb::object text = checked(PyUnicode_FromFormat("Loading Tcl-Init from %S", module.ptr()));
        call_method(a.global(INTERNED("logger")), INTERNED("debug"), text);
        nb::object tcl_init = call_method(ep, INTERNED("load"));
        if (!PyCallable_Check(tcl_init.ptr())) {
            nb::object msg =
                checked(PyUnicode_FromFormat("Tcl-Init must be callable, got: %R", tcl_init.ptr()));
            velmor::raise(PyExc_TypeError, msg);
        }
        velmor::call(tcl_init, self);
    }
    return nb::none();
}

nb::object interp_getattr(velmor::Args &a) {
    auto [self, attr] = a.params<2>();
    // Only the instance's own `tk`: going through getattr again would
    // recurse while the base initialiser has not set it yet.
    PyObject *tk = PyObject_GenericGetAttr(self.ptr(), INTERNED("tk").ptr());
    if (tk) {
        PyObject *r = PyObject_GetAttr(tk, attr.ptr());
        Py_DECREF(tk);
        if (r)
            return nb::steal(r);
    }
    if (!matches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object text = velmor::str(attr);
    nb::object msg =
        checked(PyUnicode_FromFormat("'Interpreter' object has no attribute '%U'", text.ptr()));
    velmor::raise(PyExc_AttributeError, msg);
}

} // namespace velmor::interp
