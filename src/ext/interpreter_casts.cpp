// interpreter_casts.cpp: the Interpreter's casts, numeric text too long to parse, and the cast_any
// shortcut.
#include "interpreter_impl.h"

namespace velmor::interp {

// ---------------------------------------------------------------------------
// Casts

nb::object cast_list(velmor::Args &a) {
    auto [value, item_cast] = a.params<2>();
    PyObject *args[2] = {nullptr, value.ptr()};
    nb::object fn = a.global(INTERNED("GetListFromAny"));
    PyObject *r =
        PyObject_Vectorcall(fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) {
        if (!matches(state().TclError.ptr()))
            throw nb::python_error();
        raise_value_error_from(fetch_error());
    }
    nb::object result = nb::steal(r);
    if (item_cast.is_none())
        return result;
    // A tuple of our own: item_cast runs Python code, which could change a
    // list under the loop.
    nb::object items = checked(PySequence_Tuple(result.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    nb::object out = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = velmor::call(item_cast, PyTuple_GET_ITEM(items.ptr(), i));
        PyTuple_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Numeric text too long to parse
//
// Tcl's bignum parser is quadratic in the number of digits: like int(),
// text with more digits than sys.get_int_max_str_digits() (0: no limit) is
// refused before Tcl reads it.  Digits are the decimal digits anywhere in
// the text, and hex digits after a 0x prefix: what Tcl's parser would
// accumulate before it could fail.

// The smallest limit sys.set_int_max_str_digits() accepts: shorter text
// needs no look at the limit at all.
constexpr Py_ssize_t MIN_DIGITS_LIMIT = 640;

static bool blank(Py_UCS4 c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static Py_ssize_t count_digits(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t i = 0;
    while (i < n && blank(PyUnicode_READ(kind, data, i)))
        ++i;
    if (i < n && (PyUnicode_READ(kind, data, i) == '+' || PyUnicode_READ(kind, data, i) == '-'))
        ++i;
    bool hex = i + 1 < n && PyUnicode_READ(kind, data, i) == '0' &&
               (PyUnicode_READ(kind, data, i + 1) | 0x20) == 'x';
    if (hex)
        i += 2; // the prefix is no digit
    Py_ssize_t digits = 0;
    for (; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f'))
            ++digits;
    }
    return digits;
}

// Raise ValueError, worded as int() words it, when `text` (a str) has more
// digits than the limit allows.
static void check_digits(nb::handle text, const char *kind) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) <= MIN_DIGITS_LIMIT)
        return;
    Py_ssize_t digits = count_digits(s);
    if (digits <= MIN_DIGITS_LIMIT)
        return;
    nb::object sys = velmor::import("sys");
    nb::object get = velmor::getattr_or_none(sys, INTERNED("get_int_max_str_digits"));
    if (get.is_none())
        return; // a Python without the limit
    Py_ssize_t limit = PyLong_AsSsize_t(velmor::call(get).ptr());
    if (limit < 0 && PyErr_Occurred())
        throw nb::python_error();
    if (limit > 0 && digits > limit) {
        PyErr_Format(PyExc_ValueError,
                     "Exceeds the limit (%zd digits) for %s string conversion: value has %zd "
                     "digits; use sys.set_int_max_str_digits() to increase the limit",
                     limit, kind, digits);
        throw nb::python_error();
    }
}

// The text getint/getdouble would parse for `value`: a str itself, the
// string of a Tcl_Obj that holds no number yet, else nothing to check.
static void check_numeric_text(nb::handle value, const char *kind) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        check_digits(value, kind);
        return;
    }
    if (Py_TYPE(v) == (PyTypeObject *)state().TclObjType.ptr()) {
        nb::object name = get_attr(value, INTERNED("typename"));
        const char *t = PyUnicode_AsUTF8(name.ptr());
        if (!t)
            throw nb::python_error();
        if (strcmp(t, "int") != 0 && strcmp(t, "wideInt") != 0 && strcmp(t, "bignum") != 0 &&
            strcmp(t, "double") != 0)
            check_digits(velmor::str(value), kind);
    }
}

// getint/getdouble, then the same on the listify() text for other types.
static nb::object cast_number(nb::handle self, nb::handle value, nb::handle method) {
    // getint/getdouble leave their error message in the interpreter.
    velmor::check_thread(velmor::getattr_or_none(self, INTERNED("tk")));
    const char *kind = method.ptr() == INTERNED("getint").ptr() ? "integer" : "float";
    check_numeric_text(value, kind);
    PyObject *args[2] = {self.ptr(), value.ptr()};
    PyObject *r = velmor::vectorcall_method(method.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (r)
        return nb::steal(r);
    if (!matches(PyExc_TypeError)) {
        velmor::note_tcl_error(self, false);
        throw nb::python_error();
    }
    PyErr_Clear();
    nb::object text = velmor::listify(value);
    check_digits(text, kind);
    args[1] = text.ptr();
    r = velmor::vectorcall_method(method.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (!r) {
        velmor::note_tcl_error(self, false);
        throw nb::python_error();
    }
    return nb::steal(r);
}

nb::object cast_int(velmor::Args &a) {
    auto [self, value] = a.params<2>();
    return cast_number(self, value, INTERNED("getint"));
}
nb::object cast_double(velmor::Args &a) {
    auto [self, value] = a.params<2>();
    return cast_number(self, value, INTERNED("getdouble"));
}

// bool(tk.getboolean(value)), retried on the listify() text for other types.
// Returns -1 with the error pending when it fails, without a C++ throw:
// cast_any's long way fails here for most text, and a throw per failure
// made a failing cast_boolean 6% slower.
static int tk_boolean(nb::handle tk, nb::handle value) {
    PyObject *args[2] = {tk.ptr(), value.ptr()};
    PyObject *r = velmor::vectorcall_method(INTERNED("getboolean").ptr(), args,
                                            2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (!r && matches(PyExc_TypeError)) {
        PyErr_Clear();
        PyObject *text = velmor::listify_api()->listify(value.ptr());
        if (!text)
            return -1;
        args[1] = text;
        r = velmor::vectorcall_method(INTERNED("getboolean").ptr(), args,
                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
        Py_DECREF(text);
    }
    if (!r) {
        velmor::note_tcl_error(tk, false);
        return -1;
    }
    int b = PyObject_IsTrue(r);
    Py_DECREF(r);
    return b;
}

// self.<method>(value) != zero: 1 or 0, or -1 when the cast raised
// ValueError (cleared); any other error propagates.
static int nonzero_cast(nb::handle self, nb::handle value, nb::handle method, nb::handle zero) {
    PyObject *args[2] = {self.ptr(), value.ptr()};
    PyObject *r = velmor::vectorcall_method(method.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (!r) {
        if (!matches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        return -1;
    }
    nb::object n = nb::steal(r);
    int ne = PyObject_RichCompareBool(n.ptr(), zero.ptr(), Py_NE);
    if (ne < 0)
        throw nb::python_error();
    return ne;
}

nb::object cast_boolean(velmor::Args &a) {
    auto [self, value] = a.params<2>();
    call_method(a.global(INTERNED("TclDLL")), INTERNED("Tcl_ResetResult"), self);
    nb::object tk = get_attr(self, INTERNED("tk"));
    int b = tk_boolean(tk, value);
    if (b >= 0)
        return nb::bool_(b != 0);
    if (!matches(state().TclError.ptr()))
        throw nb::python_error();
    nb::object exc = fetch_error();
    int r = nonzero_cast(self, value, INTERNED("cast_int"), nb::int_(0));
    if (r < 0)
        r = nonzero_cast(self, value, INTERNED("cast_double"), nb::float_(0.0));
    if (r >= 0)
        return nb::bool_(r != 0);
    raise_value_error_from(exc);
}

// cls.from_tcl(value), then result[key] = item_cast(item) for every
// (key, item) of result.<items>() when item_cast is given.
static nb::object from_tcl_cast(nb::handle cls, nb::handle value, nb::handle item_cast,
                                nb::handle items) {
    nb::object result = call_method(cls, INTERNED("from_tcl"), value);
    if (item_cast.is_none())
        return result;
    nb::object pairs = checked(PySequence_List(call_method(result, items).ptr()));
    for (nb::handle pair : pairs) {
        nb::object key = get_item(pair, nb::int_(0));
        nb::object item = get_item(pair, nb::int_(1));
        set_item(result, key, velmor::call(item_cast, item));
    }
    return result;
}

nb::object cast_array(velmor::Args &a) {
    auto [value, item_cast] = a.params<2>();
    return from_tcl_cast(a.global(INTERNED("Array")), value, item_cast, INTERNED("items"));
}

static nb::object keyed_list(nb::handle nestmap_cls, nb::handle value, nb::handle item_cast) {
    return from_tcl_cast(nestmap_cls, value, item_cast, INTERNED("all_items"));
}

nb::object cast_keyed_list(velmor::Args &a) {
    auto [value, item_cast] = a.params<2>();
    return keyed_list(a.global(INTERNED("NestMap")), value, item_cast);
}

// Interpreter.cast_keyed_list(value), through the class as written.
nb::object class_cast_keyed_list(velmor::Args &a, nb::handle value) {
    nb::object fn = get_attr(a.global(INTERNED("Interpreter")), INTERNED("cast_keyed_list"));
    return velmor::call(fn, value);
}

// ---------------------------------------------------------------------------
// cast_any shortcut
//
// With the stock classes and methods in place, cast_any asks Tcl's own
// parsers, with no interpreter, which of its attempts can succeed, and makes
// only that one: the int, double and boolean readings of the text tkinter
// would hand to getint/getdouble/getboolean, and the key/value shape of the
// list NestMap.from_tcl would split.  A "no" then costs a parse instead of
// building and dropping an exception (some of them TclErrors with messages)
// per attempt; the results are those of the long way.  Anything the
// shortcut cannot decide (integers beyond a machine word, text with NUL or
// lone surrogates, very long numeric text) takes the long way.

static bool global_is(velmor::Args &a, nb::handle name, PyObject *expected) {
    PyObject *v = PyDict_GetItemWithError(a.globals, name.ptr());
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v == expected;
}

// A class attribute lookup on `cls` finds what the guard expects.
static bool class_ok(velmor::FastGuard &guard, PyObject *cls) {
    return Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro &&
           guard.type_ok((PyTypeObject *)cls);
}

static bool stock_keyed_globals(InterpreterState &s, velmor::Args &a);

// The keyed-list attempt is the stock one (see the state).  What the
// module globals and the package say is kept while none of their dicts (nor
// sys.modules) changed.
static bool stock_keyed(InterpreterState &s, velmor::Args &a) {
    if (!class_ok(s.interp_class_guard, s.Interpreter.ptr()) ||
        !class_ok(s.nestmap_class_guard, s.NestMap.ptr()))
        return false;
    InterpreterState::KeyedStamps &k = s.keyed_stamps;
    PyObject *modules = PyImport_GetModuleDict();
    uint64_t g = velmor::dict_stamp(a.globals), m = velmor::dict_stamp(modules);
    if (g && g == k.globals && m == k.modules && a.globals == k.globals_dict &&
        k.pkg_dict.is_valid() && velmor::dict_stamp(k.pkg_dict.ptr()) == k.pkg)
        return k.ok;
    k = {};
    bool ok = stock_keyed_globals(s, a);
    PyObject *pkg = PyDict_GetItemWithError(modules, INTERNED("velmor.tcl").ptr());
    PyObject *pkg_dict = pkg && PyModule_Check(pkg) ? PyModule_GetDict(pkg) : nullptr;
    if (pkg_dict)
        k = {velmor::watched_stamp(a.globals),
             velmor::watched_stamp(modules),
             velmor::watched_stamp(pkg_dict),
             a.globals,
             nb::borrow(pkg_dict),
             ok};
    if (PyErr_Occurred())
        throw nb::python_error();
    return ok;
}

static bool stock_keyed_globals(InterpreterState &s, velmor::Args &a) {
    if (!global_is(a, INTERNED("Interpreter"), s.Interpreter.ptr()) ||
        !global_is(a, INTERNED("NestMap"), s.NestMap.ptr()) ||
        !global_is(a, INTERNED("GetListFromAny"), s.GetListFromAny.ptr()))
        return false;
    // Straight from sys.modules: PyImport_GetModule would also ask the
    // module's import state whether it is still initialising, which costs more than
    // the rest of the check and does not change what cast_list is.
    PyObject *pkg = PyDict_GetItemWithError(PyImport_GetModuleDict(), INTERNED("velmor.tcl").ptr());
    if (!pkg) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return false;
    }
    nb::object pkg_ref = nb::borrow(pkg);
    PyObject *d = PyModule_Check(pkg) ? PyModule_GetDict(pkg) : nullptr;
    if (!d)
        return false;
    PyObject *fn = PyDict_GetItemWithError(d, INTERNED("cast_list").ptr());
    if (!fn && PyErr_Occurred())
        throw nb::python_error();
    return fn == s.cast_list_fn.ptr();
}

// Whether the keyed-list attempt on the non-empty str `value` can succeed.
static bool keyed_may_succeed(InterpreterState &s, velmor::Args &a, nb::handle value) {
    if (!PyUnicode_CheckExact(value.ptr()) || !stock_keyed(s, a))
        return true;
    if (velmor::plain_list_word(value.ptr()))
        return false;
    int r = velmor::internal_api()->pairs_shape(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// The instance's tk when the int/float/bool shortcut applies, else null:
// cast_int/cast_double/cast_boolean and getint/getdouble are the stock ones
// (class and instance) and tk is a tkinter application object.
static nb::object stock_tk(InterpreterState &s, nb::handle self) {
    if (!s.scalar_guard.ok(self.ptr()))
        return nb::object();
    PyObject **dp = velmor::instance_dict_ptr(self.ptr());
    nb::object tk = dp && *dp ? s.instance_tk.get(*dp, 0) : nb::object();
    if (!tk.is_valid() || Py_TYPE(tk.ptr()) != (PyTypeObject *)s.TkappType.ptr())
        return nb::object();
    return tk;
}

// A plain decimal integer that Tcl reads the same way: -?(0|[1-9][0-9]*),
// short enough for a machine word (leading zeros would be octal-like).
static bool plain_decimal(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t i = 0;
    if (n > 0 && PyUnicode_READ(kind, data, 0) == '-')
        i = 1;
    if (i >= n || n - i > 18)
        return false;
    if (PyUnicode_READ(kind, data, i) == '0' && n - i > 1)
        return false;
    for (; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Numeric text longer than this goes the long way (and through its guards).
constexpr Py_ssize_t QUICK_NUMBER_MAX = 400;

enum class Quick { Found, None, Undecided };

// The int/float/bool attempts of cast_any for an exact str.  Found: `out`
// holds what the first succeeding attempt returns; None: no attempt can
// succeed; Undecided: the attempts must be made.
static Quick quick_scalar(nb::handle value, nb::object &out) {
    PyObject *s = value.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_UCS4 c = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!velmor::tcl_space(ch)) {
            c = ch;
            break;
        }
    }
    // What Tcl's readers accept starts (after white space) with a sign, a
    // digit, '.', Inf or NaN, or (with no white space) a boolean word.
    bool number = c && c < 128 && std::strchr("0123456789+-.iInN", (int)c) != nullptr;
    bool boolean = number || (c && c < 128 && std::strchr("tTfFyYnNoO", (int)c) != nullptr);
    if (!boolean)
        return Quick::None;
    if (number && n > QUICK_NUMBER_MAX)
        return Quick::Undecided;
    if (number && plain_decimal(s)) {
        out = checked(PyLong_FromUnicodeObject(s, 10));
        return Quick::Found;
    }
    // The bytes tkinter hands to Tcl.
    Py_ssize_t len = 0;
    const char *text = PyUnicode_AsUTF8AndSize(s, &len);
    if (!text) {
        PyErr_Clear();
        return Quick::Undecided;
    }
    if ((Py_ssize_t)strlen(text) != len)
        return Quick::Undecided;
    const velmor::InternalAPI *api = velmor::internal_api();
    if (number) {
        // No Tcl integer has a '.'.
        if (!std::memchr(text, '.', (size_t)len)) {
            long long i = 0;
            int r = api->parse_int(text, len, &i);
            if (r < 0)
                throw nb::python_error();
            if (r == 2)
                return Quick::Undecided;
            if (r == 1) {
                out = checked(PyLong_FromLongLong(i));
                return Quick::Found;
            }
        }
        double d = 0;
        int r = api->parse_double(text, &d);
        if (r < 0)
            throw nb::python_error();
        if (r == 1) {
            out = checked(PyFloat_FromDouble(d));
            return Quick::Found;
        }
    }
    int b = 0;
    int r = api->parse_boolean(text, &b);
    if (r < 0)
        throw nb::python_error();
    if (r == 1) {
        out = nb::bool_(b != 0);
        return Quick::Found;
    }
    return Quick::None;
}

nb::object cast_any(velmor::Args &a) {
    InterpreterState &s = state();
    auto [self, value_arg] = a.params<2>();
    nb::object value = nb::borrow(value_arg);
    PyTypeObject *tp = Py_TYPE(value.ptr());
    if (tp == &PyTuple_Type) {
        nb::object fn = get_attr(self, INTERNED("cast_list"));
        return call_kw(fn, {velmor::bytes_as_text(value)}, INTERNED("item_cast"),
                       s.cast_globals.get(a, 1));
    }
    if (tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type)
        return value;
    if (tp == (PyTypeObject *)s.cast_globals.get(a, 0).ptr()) {
        nb::object name = get_attr(value, INTERNED("typename"));
        int eq =
            PyObject_RichCompareBool(name.ptr(), INTERNED(VELMOR_TCLX_KEYED_TYPE).ptr(), Py_EQ);
        if (eq < 0)
            throw nb::python_error();
        if (eq)
            return class_cast_keyed_list(a, value);
    }
    // A byte array is text to Tcl, not the repr of a bytes object.
    value = tp == &PyBytes_Type ? velmor::bytes_as_text(value) : velmor::str(value);
    if (!PyUnicode_Check(value.ptr()))
        velmor::raise(PyExc_TypeError, "__str__ returned non-string");
    // Text is read by the interpreter's rules: its thread only.  The stock
    // case has its tk at hand already (stock_tk only reads).
    nb::object tk = PyUnicode_CheckExact(value.ptr()) ? stock_tk(s, self) : nb::object();
    velmor::check_thread(tk.is_valid() ? tk : velmor::getattr_or_none(self, INTERNED("tk")));
    Quick quick = Quick::Undecided;
    if (tk.is_valid()) {
        nb::object r;
        quick = quick_scalar(value, r);
        if (quick == Quick::Found)
            return r;
    }
    if (quick == Quick::Undecided) {
        nb::handle names[3] = {INTERNED("cast_int"), INTERNED("cast_double"),
                               INTERNED("cast_boolean")};
        for (nb::handle name : names) {
            PyObject *args[2] = {self.ptr(), value.ptr()};
            PyObject *r =
                velmor::vectorcall_method(name.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
            if (r)
                return nb::steal(r);
            if (!matches_type_or_value())
                throw nb::python_error();
            PyErr_Clear();
        }
    }
    if (PyUnicode_GET_LENGTH(value.ptr()) > 0 && keyed_may_succeed(s, a, value)) {
        nb::object fn = get_attr(a.global(INTERNED("Interpreter")), INTERNED("cast_keyed_list"));
        PyObject *args[2] = {nullptr, value.ptr()};
        PyObject *r =
            PyObject_Vectorcall(fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (r)
            return nb::steal(r);
        if (!matches_type_or_value())
            throw nb::python_error();
        PyErr_Clear();
    }
    return value;
}

} // namespace velmor::interp
