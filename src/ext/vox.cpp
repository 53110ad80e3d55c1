// vox.cpp: the quick-call proxy, Vox and Vox_Code (Tcl commands as Python attributes).
#include "velmor.h"

namespace {

// What the module makes or imports at init.
struct VoxState {
    nb::object TclError; // tkinter.TclError
    // The stock Vox_Code class, compared by identity for the shortcut in
    // Vox.__getattr__.
    nb::object VoxCode;
    velmor::FastGuard code_guard; // Vox_Code(name, tcl=...) built directly
    nb::object code_call_fn;      // the stock Vox_Code.__call__, compared by identity
    nb::object no_kwargs;         // an empty dict, never handed out
    // The interpreter's tk and history as a call last read them, kept while
    // its dict and its class are unchanged (velmor::dict_stamp).
    struct InterpSeen {
        PyObject *dict = nullptr;     // compared only
        PyTypeObject *type = nullptr; // compared only
        unsigned int tag = 0;
        uint64_t stamp = 0;
        nb::object tk, history;
        // The class's cast_any when the instance does not shadow it, and
        // Python would call it with the instance first; else invalid.
        nb::object cast_any;
    };
    struct KeptSeen : velmor::Kept {
        InterpSeen v;
        void release(std::vector<nb::object> &out) override {
            for (nb::object *o : {&v.tk, &v.history, &v.cast_any})
                if (o->is_valid())
                    out.push_back(std::move(*o));
            v = {};
        }
    } seen;
    velmor::GlobalsCache globals{"Vox_Code"};
};

using velmor::ModuleState;
VoxState &state() {
    return ModuleState<VoxState>::get();
}

using velmor::checked;
using velmor::instance_attr;

bool is_dunder(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n < 4)
        return false;
    return PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
           PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' &&
           PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_';
}

[[noreturn]] void no_attribute(nb::handle self, nb::handle name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 Py_TYPE(self.ptr())->tp_name, name.ptr());
    throw nb::python_error();
}

// An attribute of the instance itself, without going through __getattr__
// again (a missing one must not recurse).
nb::object own_attr(nb::handle self, nb::handle name) {
    return checked(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
}

// The object behind an interpreter reference: a weak proxy is resolved once
// per call instead of once per attribute; a dead one raises ReferenceError
// as the proxy itself would.
nb::object resolve(nb::handle tcl) {
    if (PyWeakref_CheckProxy(tcl.ptr())) {
        PyObject *o = nullptr;
        int r = PyWeakref_GetRef(tcl.ptr(), &o);
        if (r < 0)
            throw nb::python_error();
        if (r == 0)
            velmor::raise(PyExc_ReferenceError, VELMOR_INTERPRETER_GONE);
        return nb::steal(o);
    }
    return nb::borrow(tcl);
}

// tp_getattro of Vox and Vox_Code: the generic lookup without building an
// AttributeError for every command name, then the class's __getattr__.
// Assigning __getattr__ or __getattribute__ on a class puts Python's own
// slot back, and subclasses get Python's own slot, so this only ever runs
// for the classes as defined here.
PyObject *proxy_getattro(PyObject *self, PyObject *name) {
    return velmor::guarded([&]() -> PyObject * {
        PyObject *r = velmor::generic_getattr_optional(self, name);
        if (r)
            return r;
        if (PyErr_Occurred())
            throw nb::python_error();
        PyObject *hook = velmor::type_lookup(Py_TYPE(self), INTERNED("__getattr__").ptr());
        if (!hook)
            no_attribute(self, name);
        nb::object hold = nb::borrow(hook);
        PyObject *args[2] = {self, name};
        // The hook's own result, or its error as it set it: the slot passes
        // either on without a second unwind.
        return PyObject_Vectorcall(hook, args, 2, nullptr);
    });
}

void use_proxy_getattro(nb::handle cls) {
    ((PyTypeObject *)cls.ptr())->tp_getattro = proxy_getattro;
    PyType_Modified((PyTypeObject *)cls.ptr());
}

// interp.tk and interp.history, as velmor::instance_attr reads them, and
// the method interp.cast_any(...) would call (see InterpSeen).
void interp_fields(nb::handle interp, nb::object &tk, nb::object &history, nb::object &cast_any) {
    VoxState::InterpSeen &seen = state().seen.v;
    PyTypeObject *tp = Py_TYPE(interp.ptr());
    PyObject **dp = velmor::instance_dict_ptr(interp.ptr());
    PyObject *d = dp ? *dp : nullptr;
    bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    uint64_t stamp = d ? velmor::dict_stamp(d) : 0;
    if (stamp && tagged && d == seen.dict && stamp == seen.stamp && tp == seen.type &&
        tp->tp_version_tag == seen.tag) {
        tk = seen.tk;
        history = seen.history;
        cast_any = seen.cast_any;
        return;
    }
    tk = instance_attr(interp, INTERNED("tk"));
    history = instance_attr(interp, INTERNED("history"));
    cast_any = nb::object();
    // Only values the instance dict gave (the class defines neither name).
    seen = {};
    if (d && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) &&
        !velmor::type_lookup(tp, INTERNED("tk").ptr()) &&
        !velmor::type_lookup(tp, INTERNED("history").ptr()) && velmor::generic_lookup_first(tp) &&
        velmor::own_dict_item(interp.ptr(), INTERNED("tk").ptr()) == tk.ptr() &&
        velmor::own_dict_item(interp.ptr(), INTERNED("history").ptr()) == history.ptr()) {
        PyObject *fn = velmor::type_lookup(tp, INTERNED("cast_any").ptr());
        if (fn && PyType_HasFeature(Py_TYPE(fn), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
            !velmor::own_dict_item(interp.ptr(), INTERNED("cast_any").ptr()))
            cast_any = nb::borrow(fn);
        if (uint64_t kept = velmor::watched_stamp(d))
            seen = {d, tp, tp->tp_version_tag, kept, tk, history, cast_any};
    }
}

// Vox_Code.__call__: words = [name, listify(arg)..., -key, listify(value)...].
nb::object code_call(velmor::Args &a) {
    nb::handle self = a.param();
    PyObject *args = a.star, *kwargs = a.starstar;
    bool cast = true;
    PyObject *cast_opt = PyDict_GetItemWithError(kwargs, INTERNED("cast_").ptr());
    if (cast_opt) {
        nb::object keep_opt = nb::borrow(cast_opt);
        if (PyDict_DelItem(kwargs, INTERNED("cast_").ptr()) < 0)
            throw nb::python_error();
        cast = velmor::truthy(keep_opt);
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }

    nb::object parts = instance_attr(self, INTERNED("cmd"));
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    nb::object words = checked(PyList_New(1 + nargs + 2 * nkw));
    PyList_SET_ITEM(words.ptr(), 0,
                    checked(PyUnicode_Join(INTERNED("::").ptr(), parts.ptr())).release().ptr());
    const velmor::ListifyAPI *api = velmor::listify_api();
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject *w = api->listify(PyTuple_GET_ITEM(args, i));
        if (!w)
            throw nb::python_error();
        PyList_SET_ITEM(words.ptr(), 1 + i, w);
    }
    Py_ssize_t pos = 0, at = 1 + nargs;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyObject *opt = PyUnicode_FromFormat("-%U", key);
        if (!opt)
            throw nb::python_error();
        PyList_SET_ITEM(words.ptr(), at++, opt);
        PyObject *w = api->listify(value);
        if (!w)
            throw nb::python_error();
        PyList_SET_ITEM(words.ptr(), at++, w);
    }

    nb::object tcl_ref = instance_attr(self, INTERNED("tcl"));
    nb::object interp = resolve(tcl_ref);
    // The thread first, as eval does: a call that cannot run is not recorded.
    nb::object tk, history, cast_fn;
    interp_fields(interp, tk, history, cast_fn);
    velmor::check_thread(tk);
    PyObject *hargs[2] = {history.ptr(), words.ptr()};
    checked(velmor::vectorcall_method(INTERNED("append").ptr(), hargs,
                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET));

    velmor::CallWatch watch(interp, words);
    // The words are held here, so a callback run by the command cannot pull
    // them away from under the call.
    Py_ssize_t n = PyList_GET_SIZE(words.ptr());
    PyObject *small[16];
    std::vector<PyObject *> big;
    PyObject **cargs = small;
    if (n + 1 > 16) {
        big.resize((size_t)n + 1);
        cargs = big.data();
    }
    cargs[0] = tk.ptr();
    for (Py_ssize_t i = 0; i < n; ++i)
        cargs[(size_t)i + 1] = Py_NewRef(PyList_GET_ITEM(words.ptr(), i));
    PyObject *result = velmor::vectorcall_method(INTERNED("call").ptr(), cargs,
                                                 (size_t)(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET);
    for (Py_ssize_t i = 0; i < n; ++i)
        Py_DECREF(cargs[(size_t)i + 1]);
    if (!result) {
        try {
            velmor::raise_call_failure(tk, interp, state().TclError);
        } catch (nb::python_error &e) {
            watch.failed(e);
        }
    }
    nb::object res = nb::steal(result);
    watch.returned(res);
    if (!cast) {
        // Byte arrays read as Tcl's text of them, not as lists of byte values.
        nb::object text = velmor::bytes_as_text(res);
        if (PyUnicode_Check(text.ptr()))
            return text;
        return velmor::listify(text);
    }
    PyObject *cargs2[2] = {interp.ptr(), res.ptr()};
    // Read again: the command may have run code that changed the instance.
    interp_fields(interp, tk, history, cast_fn);
    if (cast_fn.is_valid())
        return checked(PyObject_Vectorcall(cast_fn.ptr(), cargs2, 2, nullptr));
    return checked(velmor::vectorcall_method(INTERNED("cast_any").ptr(), cargs2,
                                             2 | PY_VECTORCALL_ARGUMENTS_OFFSET));
}

// Vox_Code() when __call__ is not the stock function: what it finds, called
// as the generic slot would call it.
nb::object call_found(PyObject *self, PyObject *fn, PyObject *args, PyObject *kwargs) {
    if (!fn) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(self)->tp_name);
        throw nb::python_error();
    }
    nb::object hold = nb::borrow(fn);
    descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
    nb::object bound = get ? checked(get(fn, self, (PyObject *)Py_TYPE(self))) : nb::borrow(fn);
    return checked(PyObject_Call(bound.ptr(), args, kwargs));
}

// tp_call of Vox_Code.  While __call__ is the stock function, the call runs
// its body on the arguments as they come, without the generic slot's
// re-packing (self prepended, the keywords turned into names and back into
// a dict).  A subclass that defines __call__, or assigning Vox_Code.__call__,
// puts Python's own slot in place; anything else found here is called as
// the generic slot would call it.
PyObject *code_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return velmor::guarded([&]() -> PyObject * {
        VoxState &s = state();
        PyObject *fn = velmor::type_lookup(Py_TYPE(self), INTERNED("__call__").ptr());
        if (fn != s.code_call_fn.ptr() || !PyTuple_CheckExact(args))
            return call_found(self, fn, args, kwargs).release().ptr();
        // The body takes `cast_` out of its keywords: a dict of our own.
        nb::object kw = kwargs && PyDict_GET_SIZE(kwargs) ? checked(PyDict_Copy(kwargs))
                                                          : nb::borrow(s.no_kwargs);
        PyObject *v[1] = {self};
        velmor::Args a{v, args, kw.ptr(), ((velmor::Function *)fn)->globals, 1};
        return code_call(a).release().ptr();
    });
}

// ---------------------------------------------------------------------------
// Vox

// What Vox_Code's __init__ stores: the interpreter reference and the list
// of name parts.
void set_code_fields(nb::handle code, nb::handle tcl, nb::handle parts) {
    if (PyObject_SetAttr(code.ptr(), INTERNED("tcl").ptr(), tcl.ptr()) < 0 ||
        PyObject_SetAttr(code.ptr(), INTERNED("cmd").ptr(), parts.ptr()) < 0)
        throw nb::python_error();
}

nb::object vox_init(velmor::Args &a) {
    auto [self, tcl] = a.params<2>();
    nb::object proxy = a.global(INTERNED("weakref")).attr("proxy")(tcl);
    if (PyObject_SetAttr(self.ptr(), INTERNED("tcl").ptr(), proxy.ptr()) < 0)
        throw nb::python_error();
    return nb::none();
}

nb::object vox_getattr(velmor::Args &a) {
    // Protocol probes (copy, pickle, hasattr(x, '__array__')) must not turn
    // into Tcl command names.
    auto [self, name] = a.params<2>();
    if (is_dunder(name))
        no_attribute(self, name);
    nb::object tcl = own_attr(self, INTERNED("tcl"));
    VoxState &s = state();
    nb::object code_cls = s.globals.get(a, 0);
    if (code_cls.is(s.VoxCode) && s.code_guard.type_ok((PyTypeObject *)s.VoxCode.ptr())) {
        // What Vox_Code(name, tcl=tcl) does, without the argument binding.
        PyTypeObject *tp = (PyTypeObject *)s.VoxCode.ptr();
        nb::object code = checked(tp->tp_alloc(tp, 0));
        nb::object parts = checked(PyList_New(1));
        PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(name.ptr()));
        set_code_fields(code, tcl, parts);
        return code;
    }
    PyObject *cargs[3] = {nullptr, name.ptr(), tcl.ptr()};
    nb::object kwnames = nb::steal(PyTuple_Pack(1, INTERNED("tcl").ptr()));
    if (!kwnames.is_valid())
        throw nb::python_error();
    return checked(PyObject_Vectorcall(code_cls.ptr(), cargs + 1,
                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

nb::object vox_call(velmor::Args &) {
    // The error Tcl itself gives for the empty command, fields and all.
    nb::handle tclerror = state().TclError;
    nb::str msg("invalid command name \"\"");
    nb::object exc = velmor::make_exc(tclerror, msg);
    velmor::set_attr(exc, INTERNED("result"), msg);
    velmor::set_attr(exc, INTERNED("errorinfo"), msg);
    velmor::set_attr(exc, INTERNED("errorcode"), nb::make_tuple("TCL", "LOOKUP", "COMMAND", ""));
    velmor::raise(tclerror.ptr(), exc);
}

void register_vox(nb::module_ &m, VoxState &) {
    velmor::ClassBuilder cb(m, "Vox");
    cb.def("__init__", {velmor::arg("self"), velmor::arg("tcl")}, vox_init,
           "Keep a weak proxy to the interpreter `tcl`.");
    cb.def("__getattr__", {velmor::arg("self"), velmor::arg("name")}, vox_getattr,
           "A Vox_Code for the Tcl command (or namespace) `name`.");
    cb.def("__call__", {velmor::arg("self"), velmor::star("args"), velmor::starstar("kwargs")},
           vox_call, "Calling the proxy itself names the empty command, which Tcl rejects.");
    nb::object vox_cls = cb.build(nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                                  "Quick-call proxy of an interpreter.\n\n"
                                  "Attribute access gives a Vox_Code naming a Tcl command:\n"
                                  "``tcl.vox.ns_a.ns_b.procname(x, mode='fast')`` runs\n"
                                  "``ns_a::ns_b::procname x -mode fast``.");
    use_proxy_getattro(vox_cls);
    m.attr("Vox") = vox_cls;
}

// ---------------------------------------------------------------------------
// Vox_Code

nb::object code_init(velmor::Args &a) {
    auto [self, tcl] = a.params<2>();
    set_code_fields(self, tcl, checked(PySequence_List(a.star)));
    return nb::none();
}

nb::object code_getattr(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    if (is_dunder(name))
        no_attribute(self, name);
    nb::object parts = own_attr(self, INTERNED("cmd"));
    if (PyList_Check(parts.ptr())) {
        if (PyList_Append(parts.ptr(), name.ptr()) < 0)
            throw nb::python_error();
    } else {
        parts.attr("append")(name);
    }
    return nb::borrow(self);
}

nb::object code_repr(velmor::Args &a) {
    nb::handle self = a.param();
    return checked(PyObject_CallMethodNoArgs(self.ptr(), INTERNED("__str__").ptr()));
}

nb::object code_str(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object parts = checked(PyObject_GetAttr(self.ptr(), INTERNED("cmd").ptr()));
    nb::object joined = checked(PyUnicode_Join(INTERNED("::").ptr(), parts.ptr()));
    return checked(PyUnicode_FromFormat("<tcl.Vox magic, referring Tcl code ::%U>", joined.ptr()));
}

void register_vox_code(nb::module_ &m, VoxState &s) {
    velmor::ClassBuilder cb(m, "Vox_Code");
    cb.def("__init__", {velmor::arg("self"), velmor::star("cmd"), velmor::kwonly("tcl")}, code_init,
           "A pending Tcl command name made of the parts `cmd`.");
    s.code_call_fn =
        cb.def("__call__", {velmor::arg("self"), velmor::star("args"), velmor::starstar("kwargs")},
               code_call,
               "Run the command with the arguments as Tcl words and return its result.\n\n"
               "Keyword arguments become ``-key value`` options after the positional\n"
               "ones; ``cast_=False`` returns the Tcl text instead of a cast value.");
    cb.def("__getattr__", {velmor::arg("self"), velmor::arg("name")}, code_getattr,
           "Append `name` to the command name and return this object.");
    cb.def("__repr__", {velmor::arg("self")}, code_repr);
    cb.def("__str__", {velmor::arg("self")}, code_str);
    s.VoxCode = cb.build(nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                         "A Tcl command name being built up by attribute access.");
    use_proxy_getattro(s.VoxCode);
    s.code_guard.init((PyTypeObject *)s.VoxCode.ptr(), {}, {"__setattr__"}, true);
    s.no_kwargs = nb::dict();
    ((PyTypeObject *)s.VoxCode.ptr())->tp_call = code_tp_call;
    PyType_Modified((PyTypeObject *)s.VoxCode.ptr());
    m.attr("Vox_Code") = s.VoxCode;
}

// The module's globals: its doc and the modules the methods use (looked up
// at call time, so they can be patched).
void register_imports(nb::module_ &m, VoxState &s) {
    nb::object weakref = velmor::import("weakref");
    s.TclError = velmor::import("tkinter").attr("TclError");
    velmor::internal_api(); // loaded now: error paths must not import
    m.attr("__doc__") =
        nb::str("Quick-call proxy: Tcl commands and procedures called as Python attributes.\n\n"
                "    >>> tcl.vox.set('myVar', 'value')\n"
                "    'value'\n");
    m.attr("weakref") = weakref;
    m.attr("TclError") = s.TclError;
    m.attr("listify") = velmor::import("velmor.tcl.listify").attr("listify");
}

} // namespace

NB_MODULE(vox, m) {
    auto &s = ModuleState<VoxState>::create(m, "velmor.tcl.vox.state");
    register_imports(m, s);
    register_vox(m, s);
    register_vox_code(m, s);
}
