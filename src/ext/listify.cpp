// listify.cpp: the listify()/tclobj() conversions and the module; the
// quoting itself is in listify_quote.cpp.
#include "listify_impl.h"

#include <algorithm>

using namespace velmor::listify_mod;

namespace {

// ---------------------------------------------------------------------------
// Module state

// Types whose instances listify() turns into str(obj): no protocol method
// on the class, not a Sequence, Set or Mapping.  Deciding that costs three
// ABC instance checks, so the answer is kept per type, valid while the
// type is unchanged (its version tag) and no ABC has registered a new
// virtual subclass (abc's cache token).  Only types the guard passes
// qualify: object's attribute lookup, no protocol attribute on the class,
// the stock __class__, and per call none in the instance's own dict.
struct PlainType {
    PyTypeObject *tp; // compared only, never dereferenced when stale
    unsigned int tag;
    unsigned long long token;
};

struct ListifyState {
    nb::object Mapping, Sequence, Set; // collections.abc
    nb::object TclObj;                 // _tkinter.Tcl_Obj
    nb::object abc_token_fn;           // abc.get_cache_token
    velmor::FastGuard plain_guard;
    static constexpr unsigned n_plain = 8;
    PlainType plain[n_plain] = {};
    unsigned plain_next = 0;
};

using velmor::ModuleState;

ListifyState &state() {
    return ModuleState<ListifyState>::get();
}

// ---------------------------------------------------------------------------
// Conversions
//
// Each takes the state from its caller: a top-level call reads it once and
// hands it down through the whole nested value.

nb::object listify_value(ListifyState &s, nb::handle obj);
nb::object tclobj_value(ListifyState &s, nb::handle obj);

// The result of calling obj's protocol method `name`; an invalid object when
// the attribute is absent or false (only AttributeError is swallowed).
nb::object protocol_call(nb::handle obj, nb::handle name) {
    PyObject *m = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &m) < 0)
        throw nb::python_error();
    nb::object method = nb::steal(m);
    if (!method.is_valid() || !velmor::truthy(method))
        return nb::object();
    return velmor::checked(PyObject_CallNoArgs(method.ptr()));
}

// Builtin types cannot carry the protocol methods, so they skip the lookups.
inline bool is_plain_builtin(PyObject *obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) ||
           PyBool_Check(obj) || obj == Py_None || PyBytes_CheckExact(obj);
}

// Call `fn` with every item of `seq`, in its iteration order; lists and
// tuples by index.
template <typename F> void for_each_item(nb::handle seq, F &&fn) {
    PyObject *p = seq.ptr();
    if (PyList_CheckExact(p)) {
        // Re-read the size each time: an element's conversion may run code
        // that changes the list.  The item is held while it is converted.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i)
            fn(nb::borrow(PyList_GET_ITEM(p, i)));
        return;
    }
    if (PyTuple_CheckExact(p)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i)
            fn(nb::handle(PyTuple_GET_ITEM(p, i)));
        return;
    }
    nb::object it = velmor::checked(PyObject_GetIter(p));
    while (PyObject *item = PyIter_Next(it.ptr()))
        fn(nb::steal(item));
    if (PyErr_Occurred())
        throw nb::python_error();
}

// Planned elements that own their strs.  Raw references in the plan rather
// than a vector of nb::object beside it: measured, one vector and its moves
// less per element is 7% fewer instructions for a list of words.
struct OwnedPlan {
    std::vector<Quoted> items;
    OwnedPlan() = default;
    OwnedPlan(const OwnedPlan &) = delete;
    OwnedPlan &operator=(const OwnedPlan &) = delete;
    ~OwnedPlan() {
        for (const Quoted &q : items)
            Py_DECREF(q.s);
    }
};

// _tcl_UpdateStringOfList: listify every element, quote, join.
nb::object listify_from_sequence(ListifyState &s, nb::handle seq) {
    velmor::RecursionGuard guard(" while converting a container to a Tcl list");
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
        nb::object joined = listify_strs(seq.ptr());
        if (joined.is_valid())
            return joined;
    }
    OwnedPlan plan;
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr()))
        plan.items.reserve((size_t)Py_SIZE(seq.ptr()));
    for_each_item(seq, [&](nb::handle item) {
        // An exact str, the common element, is itself without the call.
        nb::object text =
            PyUnicode_CheckExact(item.ptr()) ? nb::borrow(item) : listify_value(s, item);
        if (!PyUnicode_Check(text.ptr())) {
            // A __listify__ may return a non-str; as an element it is
            // converted once more.
            text = listify_value(s, text);
            if (!PyUnicode_Check(text.ptr()))
                text = velmor::str(text);
        }
        plan.items.push_back(quote_plan(text.ptr(), &total, &maxchar));
        text.release(); // now the plan's
    });
    return join_quoted(plan.items, total, maxchar);
}

// The flat key, value, ... list of a mapping (new list).
nb::object mapping_items_flat(nb::handle map) {
    nb::object list = velmor::checked(PyList_New(0));
    for_each_item(map, [&](nb::handle key) {
        nb::object value = velmor::get_item(map, key);
        if (PyList_Append(list.ptr(), key.ptr()) < 0 || PyList_Append(list.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    });
    return list;
}

nb::object listify_from_mapping(ListifyState &s, nb::handle map) {
    velmor::RecursionGuard guard(" while converting a mapping to a Tcl list");
    return listify_from_sequence(s, mapping_items_flat(map));
}

unsigned long long abc_token(ListifyState &s) {
    nb::object t = velmor::checked(PyObject_CallNoArgs(s.abc_token_fn.ptr()));
    unsigned long long token = PyLong_AsUnsignedLongLong(t.ptr());
    if (token == (unsigned long long)-1 && PyErr_Occurred())
        throw nb::python_error();
    return token;
}

// Whether str(obj) is known to be the answer (PlainType).
bool plain_type_known(ListifyState &s, nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    for (const PlainType &e : s.plain) {
        if (e.tp != tp || e.tag != tp->tp_version_tag)
            continue;
        if (abc_token(s) != e.token)
            return false;
        return s.plain_guard.ok(obj.ptr());
    }
    return false;
}

// Called when the general way has found that str(obj) is the answer.
void remember_plain_type(ListifyState &s, nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (!s.plain_guard.type_ok(tp))
        return;
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return;
    unsigned long long token;
    try {
        token = abc_token(s);
    } catch (nb::python_error &) {
        return; // dropped: the type is simply not remembered
    }
    s.plain[s.plain_next++ % ListifyState::n_plain] = PlainType{tp, tp->tp_version_tag, token};
}

nb::object listify_value(ListifyState &s, nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyUnicode_CheckExact(o))
        return nb::borrow(obj);
    if (!is_plain_builtin(o)) {
        if (plain_type_known(s, obj))
            return velmor::str(obj);
        if (nb::object v = protocol_call(obj, INTERNED("__listify__")); v.is_valid())
            return v;
        if (nb::object v = protocol_call(obj, INTERNED("__tclobj__")); v.is_valid()) {
            velmor::RecursionGuard guard(" while converting to a Tcl list");
            return listify_value(s, v);
        }
    }
    if (o == Py_None)
        return nb::borrow(INTERNED(""));
    if (PyUnicode_Check(o))
        return velmor::str(obj);
    if (PyBool_Check(o))
        return nb::borrow(o == Py_True ? INTERNED("true") : INTERNED("false"));
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o))
        return velmor::str(obj);
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
        return listify_from_sequence(s, obj);
    if (PyDict_CheckExact(o))
        return listify_from_mapping(s, obj);
    if (velmor::isinstance(obj, s.Sequence) || velmor::isinstance(obj, s.Set))
        return listify_from_sequence(s, obj);
    if (velmor::isinstance(obj, s.Mapping))
        return listify_from_mapping(s, obj);
    remember_plain_type(s, obj);
    return velmor::str(obj);
}

// tclobj() of an item of a container, made safe as tkinter receives it there.
nb::object tclobj_item(ListifyState &s, nb::handle item) {
    return velmor::tk_safe(tclobj_value(s, item));
}

// The tuple of tclobj() of a list's or tuple's items, built straight at its
// final size; an invalid object when the list changes size meanwhile.
nb::object tclobj_tuple_sized(ListifyState &s, PyObject *seq) {
    Py_ssize_t n = Py_SIZE(seq);
    nb::object result = velmor::checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (Py_SIZE(seq) != n)
            return nb::object();
        PyObject *item =
            PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        if (PyUnicode_CheckExact(item) || PyFloat_CheckExact(item) || PyBool_Check(item)) {
            if (PyUnicode_CheckExact(item) && velmor::check_tk_text(item) < 0)
                throw nb::python_error();
            PyTuple_SET_ITEM(result.ptr(), i, Py_NewRef(item));
            continue;
        }
        // tclobj_item written out: a call less per item here measured 2%.
        nb::object v = velmor::tk_safe(tclobj_value(s, nb::borrow(item)));
        PyTuple_SET_ITEM(result.ptr(), i, v.release().ptr());
    }
    return result;
}

// The tuple of tclobj() of any iterable's items.
nb::object tclobj_tuple_iterated(ListifyState &s, nb::handle seq) {
    nb::object list = velmor::checked(PyList_New(0));
    for_each_item(seq, [&](nb::handle item) {
        nb::object v = tclobj_item(s, item);
        if (PyList_Append(list.ptr(), v.ptr()) < 0)
            throw nb::python_error();
    });
    return velmor::checked(PyList_AsTuple(list.ptr()));
}

nb::object tclobj_from_sequence(ListifyState &s, nb::handle seq) {
    velmor::RecursionGuard guard(" while converting a container to a Tcl value");
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr()))
        if (nb::object t = tclobj_tuple_sized(s, seq.ptr()); t.is_valid())
            return t;
    return tclobj_tuple_iterated(s, seq);
}

nb::object tclobj_from_mapping(ListifyState &s, nb::handle map) {
    velmor::RecursionGuard guard(" while converting a mapping to a Tcl value");
    return tclobj_from_sequence(s, mapping_items_flat(map));
}

nb::object tclobj_value(ListifyState &s, nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        PyBytes_CheckExact(o))
        return nb::borrow(obj);
    if (!is_plain_builtin(o))
        if (nb::object v = protocol_call(obj, INTERNED("__tclobj__")); v.is_valid())
            return velmor::tk_arg(v);
    if (o == Py_None)
        return nb::borrow(INTERNED(""));
    if (PyObject_TypeCheck(o, (PyTypeObject *)s.TclObj.ptr()) || PyBytes_Check(o) ||
        PyFloat_Check(o) || PyUnicode_Check(o))
        return nb::borrow(obj);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        if (!overflow && v >= -(long long)PY_SSIZE_T_MAX - 1 && v <= (long long)PY_SSIZE_T_MAX)
            return nb::borrow(obj);
        return velmor::str(obj);
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
        return tclobj_from_sequence(s, obj);
    if (PyDict_CheckExact(o))
        return tclobj_from_mapping(s, obj);
    if (plain_type_known(s, obj))
        return velmor::str(obj);
    if (velmor::isinstance(obj, s.Sequence) || velmor::isinstance(obj, s.Set))
        return tclobj_from_sequence(s, obj);
    if (velmor::isinstance(obj, s.Mapping))
        return tclobj_from_mapping(s, obj);
    return listify_value(s, obj);
}

// ---------------------------------------------------------------------------
// Python-visible functions

// listify() of an argument as a str.
nb::object listify_text(nb::handle obj) {
    nb::object text = listify_value(state(), obj);
    if (!PyUnicode_Check(text.ptr()))
        text = velmor::str(text);
    return text;
}

// Flag sets as Python sees them: sets of flag names.
nb::object flags_to_set(const Flags &f) {
    nb::object set = velmor::checked(PySet_New(nullptr));
    if ((f.use_braces && PySet_Add(set.ptr(), INTERNED("USE_BRACES").ptr()) < 0) ||
        (f.dont_use_braces && PySet_Add(set.ptr(), INTERNED("TCL_DONT_USE_BRACES").ptr()) < 0) ||
        (f.braces_unmatched && PySet_Add(set.ptr(), INTERNED("BRACES_UNMATCHED").ptr()) < 0))
        throw nb::python_error();
    return set;
}

bool flag_in(nb::handle flags, nb::handle name) {
    int r = PySequence_Contains(flags.ptr(), name.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

nb::object scan_element(velmor::Args &a) {
    nb::handle string = a.param();
    nb::object text = listify_text(string);
    Flags f = scan_str(text.ptr());
    Py_ssize_t size = 2 * PyUnicode_GET_LENGTH(text.ptr()) + 2;
    return nb::make_tuple(nb::int_(size), flags_to_set(f));
}

nb::object convert_element(velmor::Args &a) {
    auto [src, flags] = a.params<2>();
    nb::object text = listify_text(src);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0)
        return nb::borrow(INTERNED("{}"));
    Flags f;
    f.use_braces = flag_in(flags, INTERNED("USE_BRACES"));
    f.dont_use_braces = flag_in(flags, INTERNED("TCL_DONT_USE_BRACES"));
    f.braces_unmatched = flag_in(flags, INTERNED("BRACES_UNMATCHED"));
    if (!(f.use_braces && !f.dont_use_braces) && PyUnicode_READ_CHAR(text.ptr(), 0) == '{') {
        // The caller's set records that every later brace is escaped.
        nb::object r = flags.attr("add")(INTERNED("BRACES_UNMATCHED"));
        f.braces_unmatched = true;
    }
    std::vector<PyObject *> one{text.ptr()};
    std::vector<Flags> fl{f};
    return join_elements(one, fl);
}

// What the conversions test against, kept in the state and shown as
// module attributes.
void register_types(nb::module_ &m, ListifyState &s) {
    nb::object abc = velmor::import("collections.abc");
    s.Mapping = abc.attr("Mapping");
    s.Sequence = abc.attr("Sequence");
    s.Set = abc.attr("Set");
    s.abc_token_fn = velmor::import("abc").attr("get_cache_token");
    s.plain_guard.init(&PyBaseObject_Type, {"__listify__", "__tclobj__"}, {"__class__"});
    s.TclObj = velmor::import("_tkinter").attr("Tcl_Obj");
    m.attr("Mapping") = s.Mapping;
    m.attr("Sequence") = s.Sequence;
    m.attr("Set") = s.Set;
    m.attr("_tkTcl_Obj") = s.TclObj;
    m.attr("sys") = velmor::import("sys");
    m.attr("unicode") = nb::handle((PyObject *)&PyUnicode_Type);
}

void register_quoting(nb::module_ &m) {
    velmor::def(
        m, "_Tcl_ScanElement", {velmor::arg("string")}, scan_element,
        "Scan a list element to see what quoting it needs (after Tcl_ScanCountedElement).\n\n"
        "Returns (size, flags): room for the quoted element and a set of flag names.");
    velmor::def(m, "_Tcl_ConvertElement", {velmor::arg("src"), velmor::arg("flags")},
                convert_element,
                "Quote one list element as its flags say (after Tcl_ConvertCountedElement).\n\n"
                "May add \"BRACES_UNMATCHED\" to the caller's flag set.");
}

void register_listify(nb::module_ &m) {
    nb::object update = velmor::def(
        m, "_tcl_UpdateStringOfList", {velmor::arg("listObj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle listObj = a.param();
            return listify_from_sequence(state(), listObj);
        },
        "Build the string form of a list (after Tcl's UpdateStringOfList).\n\n"
        "Every element is converted by listify(), quoted, and joined with single spaces.");
    m.attr("_listify_from_sequence") = update;
    nb::object from_mapping = velmor::def(
        m, "_listify_from_mapping", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return listify_from_mapping(state(), obj);
        },
        "A mapping as the Tcl list key, value, key, value ...");
    nb::object listify_fn = velmor::def(
        m, "listify", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return listify_value(state(), obj);
        },
        "Convert any object into a string appropriate for use in Tcl.\n\n"
        "An object that defines __listify__() has that method invoked to perform\n"
        "the conversion (and one that defines __tclobj__() has its Tcl value\n"
        "converted).\n\n"
        "    >>> listify([1, 2, [3, 4]])\n"
        "    '1 2 {3 4}'\n"
        "    >>> listify({'my key': 'my value', 'a': 'b'})\n"
        "    '{my key} {my value} a b'\n");
    listify_fn.attr("from_sequence") = update;
    listify_fn.attr("from_mapping") = from_mapping;
}

// sys.maxsize, and the type of an integer beyond it.
void register_int_limits(nb::module_ &m) {
    nb::object sys = velmor::import("sys");
    nb::object maxsize;
    try {
        maxsize = sys.attr("maxsize");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
        maxsize = sys.attr("maxint");
    }
    m.attr("_sysmaxsize") = maxsize;
    m.attr("_long_type") = nb::handle((PyObject *)Py_TYPE((maxsize + nb::int_(1)).ptr()));
}

void register_tclobj(nb::module_ &m) {
    nb::object tseq = velmor::def(
        m, "_tclobj_from_sequence", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return tclobj_from_sequence(state(), obj);
        },
        "A tuple of tclobj() of every item of an iterable.");
    nb::object tmap = velmor::def(
        m, "_tclobj_from_mapping", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return tclobj_from_mapping(state(), obj);
        },
        "A mapping as the flat tuple key, value, ... of tclobj() values.");
    nb::object tclobj_fn = velmor::def(
        m, "tclobj", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return tclobj_value(state(), obj);
        },
        "Convert any object into a value that tkinter passes to Tcl as one word.\n\n"
        "Strings, bytes, booleans, floats, Tcl objects and machine-size integers\n"
        "pass unchanged; containers become nested tuples; anything else becomes\n"
        "its listify() string.  An object that defines __tclobj__() supplies its\n"
        "own value.");
    tclobj_fn.attr("from_sequence") = tseq;
    tclobj_fn.attr("from_mapping") = tmap;
}

// The conversions for other modules' C code: a new reference, or null with
// the error set.
template <nb::object (*Convert)(ListifyState &, nb::handle)> PyObject *c_entry(PyObject *obj) {
    return velmor::translated([&] {
        return Convert(state(), obj).release().ptr();
    });
}

const velmor::ListifyAPI c_api = {c_entry<listify_value>, c_entry<tclobj_value>};

void register_c_api(nb::module_ &m) {
    m.attr("_C_API") =
        velmor::checked(PyCapsule_New((void *)&c_api, "velmor.tcl.listify._C_API", nullptr));
}

} // namespace

NB_MODULE(listify, m) {
    auto &s = ModuleState<ListifyState>::create(m, "velmor.tcl.listify.state");
    register_types(m, s);
    register_quoting(m);
    register_listify(m);
    register_int_limits(m);
    register_tclobj(m);
    register_c_api(m);
}
