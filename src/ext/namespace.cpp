// namespace.cpp: the module `namespace` (its imports, call helpers, interpreter
// references, the views' lazy iterator and registration); the object model of
// Tcl namespaces, variables and commands is in namespace_*.cpp.
//
// Every object keeps its interpreter through a weakref proxy (the package
// module `velmor.tcl` stands in when none is given), so nothing here keeps an
// interpreter alive; once it is gone each Tcl access raises ReferenceError
// from the proxy.  Tcl is reached only through the tkinter application
// object: `tk.call` with a word tuple or `tk.eval` with listify'd text.
#include "namespace_impl.h"

namespace velmor::ns {

// What the state imports, and the module's globals: the classes' code looks
// some of them up at call time, as Python code would.
static void register_imports(nb::module_ &m, NamespaceState &s) {
    nb::object abc = velmor::import("collections.abc");
    nb::object tkinter = velmor::import("tkinter");
    nb::object listify_mod = velmor::import("velmor.tcl.listify");
    s.globals = nb::borrow(PyModule_GetDict(m.ptr()));
    s.TclError = tkinter.attr("TclError");
    velmor::internal_api(); // loaded now: error paths must not import
    s.TclObj = velmor::import("_tkinter").attr("Tcl_Obj");
    s.MethodType = velmor::import("types").attr("MethodType");
    nb::object functools = velmor::import("functools");
    s.update_wrapper = functools.attr("update_wrapper");

    m.attr("MutableMapping") = abc.attr("MutableMapping");
    m.attr("listify") = listify_mod.attr("listify");
    // TclCommand's log record masks secrets while velmor.utils.secret has any.
    m.attr("__velmor_mask__") = nb::none();
    velmor::import("velmor.utils.secret").attr("_follow")(m);
    m.attr("tclobj") = listify_mod.attr("tclobj");
    m.attr("TclError") = s.TclError;
    m.attr("Tk") = tkinter.attr("Tk");
    m.attr("MethodType") = s.MethodType;
    m.attr("weakref") = velmor::import("weakref");
    m.attr("sys") = velmor::import("sys");
    m.attr("functools") = functools;
    m.attr("__all__") =
        nb::make_tuple("TclVariable", "TempTclVariable", "TclArrayVariable", "TempTclArrayVariable",
                       "TclCommand", "TempTclCommand", "TclNamespace", "TempTclNamespace");
}

// ---------------------------------------------------------------------------
// Small call helpers

// fn(*pos, **{names: values}); `star` (a tuple) and `starstar` (a dict)
// follow the fixed positional and keyword arguments when given.
nb::object call_full(nb::handle fn, std::initializer_list<nb::handle> pos,
                     std::initializer_list<KW> kws, PyObject *star, PyObject *starstar) {
    size_t npos = pos.size() + (star ? (size_t)PyTuple_GET_SIZE(star) : 0);
    nb::object args = checked(PyTuple_New((Py_ssize_t)npos));
    size_t i = 0;
    for (nb::handle h : pos)
        PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(h.ptr()));
    if (star)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(star); ++k)
            PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(PyTuple_GET_ITEM(star, k)));
    nb::object kw = checked(PyDict_New());
    for (const KW &k : kws)
        if (PyDict_SetItemString(kw.ptr(), k.name, k.value.ptr()) < 0)
            throw nb::python_error();
    if (starstar) {
        PyObject *key, *value;
        Py_ssize_t p = 0;
        while (PyDict_Next(starstar, &p, &key, &value)) {
            int has = PyDict_Contains(kw.ptr(), key);
            if (has < 0)
                throw nb::python_error();
            if (has) {
                // As Python reports f(x=1, **{'x': 2}).
                nb::object qn = velmor::getattr_or_none(fn, INTERNED("__qualname__"));
                PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument '%S'",
                             qn.ptr(), key);
                throw nb::python_error();
            }
            if (PyDict_SetItem(kw.ptr(), key, value) < 0)
                throw nb::python_error();
        }
    }
    return checked(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

nb::object super_of(nb::handle cls, nb::handle self) {
    return checked(
        PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, cls.ptr(), self.ptr(), nullptr));
}

// `name` as the classes after cls in the MRO of self's type have it (the
// first that does), borrowed from that class's dict, or null.  `ok` is false
// when self is no instance of the class cls, which super() handles its own
// way.  The caller holds `mro`.
static PyObject *lookup_after(nb::handle cls, PyTypeObject *tp, nb::handle name, nb::object &mro,
                              bool &ok) {
    ok = PyType_Check(cls.ptr()) && PyType_IsSubtype(tp, (PyTypeObject *)cls.ptr()) && tp->tp_mro &&
         PyTuple_Check(tp->tp_mro);
    if (!ok)
        return nullptr;
    mro = nb::borrow(tp->tp_mro);
    Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr()), i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr())
        ++i;
    for (++i; i < n; ++i) {
        nb::object d = nb::steal(PyType_GetDict((PyTypeObject *)PyTuple_GET_ITEM(mro.ptr(), i)));
        if (!d.is_valid())
            continue;
        PyObject *found = PyDict_GetItemWithError(d.ptr(), name.ptr());
        if (found)
            return found; // the class's own dict keeps it
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return nullptr;
}

// super(cls, self).<name>, looked up as super() looks it up (the classes
// after cls in the MRO of self's type, a descriptor bound to self), without
// building the super object, or an AttributeError when no class has it:
// then invalid.  `ok` is false when self is no instance of the class cls,
// which super() handles its own way.
nb::object super_attr(nb::handle cls, nb::handle self, nb::handle name, bool &ok) {
    // Held: a descriptor's __get__ may run code that changes the MRO.
    nb::object mro;
    PyObject *found = lookup_after(cls, Py_TYPE(self.ptr()), name, mro, ok);
    if (!found)
        return nb::object();
    nb::object value = nb::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get)
        return value;
    return checked(get(found, self.ptr(), (PyObject *)Py_TYPE(self.ptr())));
}

static PyObject *object_init() {
    static PyObject *init = nullptr;
    if (!init)
        init = velmor::type_lookup(&PyBaseObject_Type, INTERNED("__init__").ptr());
    return init;
}

// super(cls, self).__init__(): nothing to call when the classes after cls
// leave it to object's own, which takes no arguments and does nothing.
void super_init(nb::handle cls, nb::handle self) {
    nb::object mro;
    bool ok = false;
    if (lookup_after(cls, Py_TYPE(self.ptr()), INTERNED("__init__"), mro, ok) == object_init() &&
        ok)
        return;
    call_method(super_of(cls, self), INTERNED("__init__"));
}

// Whether super_init(cls, self) does nothing for every instance of `tp`.
bool object_init_after(PyTypeObject *tp, nb::handle cls) {
    nb::object mro;
    bool ok = false;
    return lookup_after(cls, tp, INTERNED("__init__"), mro, ok) == object_init() && ok;
}

bool is_tcl_error() {
    return PyErr_ExceptionMatches(state().TclError.ptr()) != 0;
}

nb::object tuple_of(std::initializer_list<nb::handle> items) {
    nb::object t = checked(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (nb::handle h : items)
        PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(h.ptr()));
    return t;
}
nb::object concat(nb::handle a, nb::handle b) {
    return checked(PySequence_Concat(a.ptr(), b.ptr()));
}
// The bases of a class of our own that derives from nothing else.
nb::object object_bases() {
    return nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type));
}
// The name template of the temporary objects (see temp_name).
nb::handle tmp_default() {
    return INTERNED("::__velmor__{cls}_{id}_tmp");
}
nb::object tuple_slice(nb::handle t, Py_ssize_t lo) {
    if (PyTuple_CheckExact(t.ptr())) // no slice object for the common case
        return checked(PyTuple_GetSlice(t.ptr(), lo, PY_SSIZE_T_MAX));
    return checked(PySequence_GetSlice(t.ptr(), lo, PY_SSIZE_T_MAX));
}

// ---------------------------------------------------------------------------
// Interpreter references

// The stored form of a `tcl` argument: the package module when false, a
// weakref proxy unless it already is one.
nb::object interp_ref(nb::handle tcl) {
    nb::object t = nb::borrow(tcl);
    if (!velmor::truthy(t))
        t = checked(PyImport_ImportModule("velmor.tcl"));
    if (!PyWeakref_CheckProxy(t.ptr()))
        t = checked(PyWeakref_NewProxy(t.ptr(), nullptr));
    return t;
}

// tcl.tk for the interpreter reference `tcl`, as velmor::tcl_attr reads it,
// with the referent's field kept on its dict stamp.
nb::object ref_tk(nb::handle tcl) {
    if (PyWeakref_CheckProxy(tcl.ptr())) {
        PyObject *o = nullptr;
        if (PyWeakref_GetRef(tcl.ptr(), &o) > 0)
            return state().interp_fields.get(nb::steal(o), 0);
        PyErr_Clear();
        return get_attr(tcl, INTERNED("tk"));
    }
    return state().interp_fields.get(tcl, 0);
}

// The application object of obj's interpreter, for this thread only.
nb::object tk_of(nb::handle obj) {
    nb::object tk = ref_tk(velmor::live_tcl(obj));
    velmor::check_thread(tk);
    return tk;
}
// tk_method checks the thread itself.
nb::object tk_call(nb::handle obj, nb::handle words) {
    return velmor::tk_method(ref_tk(velmor::live_tcl(obj)), INTERNED("call"), words);
}
nb::object tk_eval(nb::handle obj, nb::handle script) {
    return velmor::tk_method(ref_tk(velmor::live_tcl(obj)), INTERNED("eval"), script);
}
nb::object cast(nb::handle obj, nb::handle how, nb::handle value) {
    return call_method(velmor::live_tcl(obj), how, value);
}

// ---------------------------------------------------------------------------
// A lazy iterator: the names are fetched when the first one is asked for,
// as a Python generator would do it.

struct NamesIter {
    PyObject_HEAD PyObject *owner; // dropped once fetched
    PyObject *it;
    FetchFn fetch;
};

static int names_iter_traverse(PyObject *o, visitproc visit, void *arg) {
    NamesIter *n = (NamesIter *)o;
    Py_VISIT(n->owner);
    Py_VISIT(n->it);
    Py_VISIT(Py_TYPE(o));
    return 0;
}
static int names_iter_clear(PyObject *o) {
    NamesIter *n = (NamesIter *)o;
    Py_CLEAR(n->owner);
    Py_CLEAR(n->it);
    return 0;
}
// No iterator is the newest unstarted one any more once it starts or goes.
// Also run after the module state is gone (an iterator may outlive it).
static void forget_newest(PyObject *o) {
    NamespaceState *s = ModuleState<NamespaceState>::current;
    if (s && s->newest_iter == o)
        s->newest_iter = nullptr;
}

static void names_iter_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    forget_newest(o);
    names_iter_clear(o);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
static PyObject *names_iter_next(PyObject *o) {
    NamesIter *n = (NamesIter *)o;
    if (!n->it) {
        if (!n->owner)
            return nullptr;
        forget_newest(o);
        n->it = velmor::guarded([&]() -> PyObject * {
            nb::object owner = nb::steal(n->owner);
            n->owner = nullptr;
            nb::object names = n->fetch(owner);
            return checked(PyObject_GetIter(names.ptr())).release().ptr();
        });
        if (!n->it)
            return nullptr;
    }
    PyObject *r = PyIter_Next(n->it);
    if (!r && !PyErr_Occurred())
        Py_CLEAR(n->it);
    return r;
}

nb::object names_iter(nb::handle owner, FetchFn fetch) {
    NamesIter *n = PyObject_GC_New(NamesIter, (PyTypeObject *)state().NamesIter.ptr());
    if (!n)
        throw nb::python_error();
    n->owner = Py_NewRef(owner.ptr());
    n->it = nullptr;
    n->fetch = fetch;
    PyObject_GC_Track((PyObject *)n);
    state().newest_iter = (PyObject *)n;
    return nb::steal((PyObject *)n);
}

// list(view), tuple(view) and sorted(view) make an iterator and then ask the
// view's length before the first item: both would list the names in Tcl.
// The length instead lists them once for that iterator, which then yields
// them: one Tcl command, and the iterator's names are those its length
// counted.  Only for the view's newest iterator, not started yet and made by
// the stock __iter__ of the view's class.
nb::object prefetch_newest_iter(nb::handle view) {
    NamespaceState &s = state();
    NamesIter *n = (NamesIter *)s.newest_iter;
    if (!n || n->it || n->owner != view.ptr())
        return nb::object();
    PyObject *iter_fn = velmor::type_lookup(Py_TYPE(view.ptr()), INTERNED("__iter__").ptr());
    bool stock = false;
    for (auto &[fn, fetch] : s.stock_view_iters)
        stock = stock || (fn.ptr() == iter_fn && fetch == n->fetch);
    if (!stock)
        return nb::object();
    nb::object hold = nb::borrow((PyObject *)n);
    s.newest_iter = nullptr;
    nb::object owner = nb::steal(n->owner);
    n->owner = nullptr;
    nb::object names = n->fetch(owner);
    n->it = checked(PyObject_GetIter(names.ptr())).release().ptr();
    return names;
}

static void register_names_iterator(nb::module_ &, NamespaceState &s) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)names_iter_dealloc}, {Py_tp_traverse, (void *)names_iter_traverse},
        {Py_tp_clear, (void *)names_iter_clear},     {Py_tp_iter, (void *)PyObject_SelfIter},
        {Py_tp_iternext, (void *)names_iter_next},   {0, nullptr}};
    PyType_Spec type_def = {"velmor.tcl.namespace.names_iterator", sizeof(NamesIter), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    s.NamesIter = checked(PyType_FromSpec(&type_def));
}

Py_ssize_t count_iter(nb::handle obj) {
    nb::object it = checked(PyObject_GetIter(obj.ptr()));
    Py_ssize_t n = 0;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        Py_DECREF(item);
        ++n;
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return n;
}

} // namespace velmor::ns

using namespace velmor::ns;

// What the Interpreter's methods ask (velmor::NamespaceAPI).
static void register_c_api(nb::module_ &, NamespaceState &) {
    static const velmor::NamespaceAPI c_api = {api_cmd_name_in, api_cmd_exists, api_cmd_obj_exists,
                                               api_vars_item};
    velmor::detail::namespace_table = &c_api;
}

NB_MODULE(namespace, m) {
    auto &s = ModuleState<NamespaceState>::create(m, "velmor.tcl.namespace.state");
    register_imports(m, s);
    register_names_iterator(m, s);
    register_tcl_variable(m, s);
    register_temp_tcl_variable(m, s);
    register_tcl_array_variable(m, s);
    register_temp_tcl_array_variable(m, s);
    register_tcl_command(m, s);
    register_temp_tcl_command(m, s);
    register_tcl_namespace(m, s);
    register_temp_tcl_namespace(m, s);
    register_c_api(m, s);
}
