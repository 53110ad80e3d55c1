// internal_lists.cpp: list splitting, the messages for malformed lists, and the function probe.
#include "internal_impl.h"

namespace velmor::internal_mod {

// ---------------------------------------------------------------------------
// Messages for malformed lists

// tkinter's reading of Tcl's bytes, for messages that must read the same as
// tkinter's own: strict UTF-8; else C0 80 as NUL, stray bytes as
// surrogate escapes, and CESU-8 surrogate pairs joined.
nb::object decode_as_tkinter(const char *s, Py_ssize_t n) {
    PyObject *r = PyUnicode_DecodeUTF8(s, n, nullptr);
    if (r)
        return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        throw nb::python_error();
    PyErr_Clear();
    std::string buf;
    buf.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i + 1 < n && (unsigned char)s[i] == 0xC0 && (unsigned char)s[i + 1] == 0x80) {
            buf.push_back('\0');
            ++i;
        } else {
            buf.push_back(s[i]);
        }
    }
    nb::object escaped = velmor::checked(
        PyUnicode_DecodeUTF8(buf.data(), (Py_ssize_t)buf.size(), "surrogateescape"));
    if (PyUnicode_KIND(escaped.ptr()) == PyUnicode_1BYTE_KIND)
        return escaped;
    Py_ssize_t len = PyUnicode_GET_LENGTH(escaped.ptr());
    std::vector<Py_UCS4> u((size_t)len);
    for (Py_ssize_t i = 0; i < len; ++i)
        u[(size_t)i] = PyUnicode_READ_CHAR(escaped.ptr(), i);
    // An escaped ED A0-AF xx ED B0-BF xx is one surrogate pair.
    auto in = [&](Py_ssize_t i, Py_UCS4 lo, Py_UCS4 hi) {
        return i < len && u[(size_t)i] >= lo && u[(size_t)i] <= hi;
    };
    std::vector<Py_UCS4> out;
    out.reserve((size_t)len);
    for (Py_ssize_t i = 0; i < len; ++i) {
        if (in(i, 0xDCED, 0xDCED) && in(i + 1, 0xDCA0, 0xDCAF) && in(i + 2, 0xDC80, 0xDCBF) &&
            in(i + 3, 0xDCED, 0xDCED) && in(i + 4, 0xDCB0, 0xDCBF) && in(i + 5, 0xDC80, 0xDCBF)) {
            Py_UCS4 high = 0xD000 | ((u[(size_t)i + 1] & 0x3F) << 6) | (u[(size_t)i + 2] & 0x3F);
            Py_UCS4 low = 0xD000 | ((u[(size_t)i + 4] & 0x3F) << 6) | (u[(size_t)i + 5] & 0x3F);
            out.push_back(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
            i += 5;
        } else {
            out.push_back(u[(size_t)i]);
        }
    }
    return velmor::checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size()));
}

// Raise the TclError that Tcl_SplitList would leave in an interpreter for
// the malformed list `list` (len bytes, as Tcl reads them): the element scan
// of Tcl's list parser, looking only for where it fails; the message itself
// is formatted by Tcl.  Touches no interpreter.
[[noreturn]] static void raise_list_error(const char *list, size_t len) {
    const char *p = list, *limit = list + len;
    const char *fmt = nullptr, *junk = nullptr;
    const char *msg = nullptr;
    while (p < limit && !msg && !fmt) {
        while (p < limit && velmor::tcl_space((unsigned char)*p))
            ++p;
        if (p == limit)
            break;
        int braces = 0;
        bool quotes = false;
        if (*p == '{') {
            braces = 1;
            ++p;
        } else if (*p == '"') {
            quotes = true;
            ++p;
        }
        bool done = false;
        for (; p < limit && !done; ++p) {
            char c = *p;
            if (c == '{') {
                if (braces)
                    ++braces;
            } else if (c == '}') {
                if (braces > 1) {
                    --braces;
                } else if (braces == 1) {
                    if (p + 1 >= limit || velmor::tcl_space((unsigned char)p[1])) {
                        done = true;
                    } else {
                        fmt = "list element in braces followed by \"%.*s\" instead of space";
                        junk = p + 1;
                        break;
                    }
                }
            } else if (c == '\\') {
                // Skip the backslash sequence; only "\<newline>" swallows
                // more than one byte that matters here (the blanks after it).
                if (p + 1 < limit) {
                    ++p;
                    if (*p == '\n')
                        while (p + 1 < limit && (p[1] == ' ' || p[1] == '\t'))
                            ++p;
                }
            } else if (velmor::tcl_space((unsigned char)c)) {
                if (!braces && !quotes)
                    done = true;
            } else if (c == '"' && quotes) {
                if (p + 1 >= limit || velmor::tcl_space((unsigned char)p[1])) {
                    done = true;
                } else {
                    fmt = "list element in quotes followed by \"%.*s\" instead of space";
                    junk = p + 1;
                    break;
                }
            }
        }
        if (!done && !fmt && p >= limit) {
            if (braces)
                msg = "unmatched open brace in list";
            else if (quotes)
                msg = "unmatched open quote in list";
        }
    }
    if (fmt) {
        const char *end = junk;
        while (end < limit && !velmor::tcl_space((unsigned char)*end) && end < junk + 20)
            ++end;
        using_tcl();
        Tcl_Obj *obj = Tcl_ObjPrintf(fmt, (int)(end - junk), junk);
        Tcl_IncrRefCount(obj);
        Tcl_Size n;
        const char *text = Tcl_GetStringFromObj(obj, &n);
        struct Release {
            Tcl_Obj *o;
            ~Release() { Tcl_DecrRefCount(o); }
        } release{obj};
        velmor::raise(state().tcl_error.ptr(), decode_as_tkinter(text, (Py_ssize_t)n));
    }
    velmor::raise(state().tcl_error.ptr(), msg ? msg : "malformed list");
}

// The bytes tkinter would hand Tcl for `s` (standard UTF-8), with what it
// cannot hand over (NUL, lone surrogates) as Tcl stores it.
static std::string tkinter_bytes(PyObject *s) {
    nb::object b = velmor::checked(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    std::string out;
    const char *d = PyBytes_AS_STRING(b.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(b.ptr());
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (d[i] == '\0')
            out.append("\xC0\x80", 2);
        else
            out.push_back(d[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// List splitting

// Split NUL-terminated modified UTF-8 list text into a tuple of str, or
// return false (nothing raised) when it is not a well-formed list.
static bool split_text(const char *text, nb::object &out) {
    Tcl_Size argc = 0;
    const char **argv = nullptr;
    using_tcl();
    if (Tcl_SplitList(nullptr, text, &argc, &argv) != TCL_OK)
        return false;
    // argv is our own block: Python code run below cannot touch it.
    struct Free {
        const char **p;
        ~Free() { Tcl_Free((char *)p); }
    } guard{argv};
    out = velmor::checked(PyTuple_New(argc));
    for (Tcl_Size i = 0; i < argc; ++i) {
        PyObject *item = decode_tcl(argv[i], (Py_ssize_t)strlen(argv[i]));
        if (!item)
            throw nb::python_error();
        PyTuple_SET_ITEM(out.ptr(), i, item);
    }
    return true;
}

static nb::object split_str(PyObject *s) {
    nb::object out;
    // Pure ASCII without NUL is already modified UTF-8: split it in place.
    if (PyUnicode_IS_ASCII(s)) {
        const char *data = (const char *)PyUnicode_DATA(s);
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if ((Py_ssize_t)strlen(data) == n) {
            if (split_text(data, out))
                return out;
            raise_list_error(data, (size_t)n);
        }
    }
    std::string buf;
    encode_tcl(s, buf);
    if (split_text(buf.c_str(), out))
        return out;
    std::string bytes = tkinter_bytes(s);
    raise_list_error(bytes.data(), bytes.size());
}

// A Tcl object is split without changing its internal representation: a
// keyed list (or dict) turned into a list would reach Python as a tuple the
// next time tkinter reads the variable holding it.  Only an object that is a
// list already is read through the list API.
//
// Not inlined: inside get_list_from_any it made that too large to inline
// into GetListFromAny, and the extra frame measured about 10% more time
// for a malformed list's TclError to unwind.
[[gnu::noinline]] static nb::object split_tclobj(PyObject *value) {
    using_tcl();
    Tcl_Obj *obj = ((PyTclObject *)value)->value;
    if (!obj->typePtr || strcmp(obj->typePtr->name, "list") != 0) {
        Tcl_Size len;
        const char *s = Tcl_GetStringFromObj(obj, &len);
        std::string copy;
        if ((Tcl_Size)strlen(s) != len) {
            // tkinter stores NUL in ASCII text as a raw 0 byte: re-encode it.
            nb::object text = decode_str(s, len);
            encode_tcl(text.ptr(), copy);
        } else {
            copy.assign(s, (size_t)len); // nothing below may depend on obj
        }
        nb::object out;
        if (split_text(copy.c_str(), out))
            return out;
        raise_list_error(copy.data(), copy.size());
    }
    Tcl_Size objc = 0;
    Tcl_Obj **objv = nullptr;
    if (Tcl_ListObjGetElements(nullptr, obj, &objc, &objv) != TCL_OK)
        velmor::raise(state().tcl_error.ptr(),
                      "Tcl list object could not be read"); // cannot happen
    return decode_elements(objc, objv);
}

nb::object get_list_from_any(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyTuple_Check(v))
        return nb::borrow(value);
    if (PyUnicode_Check(v))
        return split_str(v);
    if (Py_TYPE(v) == as_type(state().tcl_obj_type))
        return split_tclobj(v);
    if (PyList_Check(v))
        return velmor::checked(PyList_AsTuple(v));
    if (PyBytes_Check(v)) {
        // Read as Tcl reads its own bytes: modified UTF-8, a stray byte
        // standing for itself.
        nb::object str = decode_str(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
        return split_str(str.ptr());
    }
    // Numbers arrive from tkinter for Tcl's numeric objects: their text is
    // a one-element list.
    if (PyLong_Check(v) || PyFloat_Check(v)) {
        nb::object text = velmor::str(value);
        return split_str(text.ptr());
    }
    PyErr_Format(
        PyExc_TypeError,
        "GetListFromAny() argument must be str, bytes, tuple, list, number or Tcl_Obj, not %s",
        Py_TYPE(v)->tp_name);
    throw nb::python_error();
}

// _function_probe: a function of our type with a signature given at run
// time, whose body returns what it was bound to.
static nb::object probe_body(velmor::Args &a) {
    nb::object named = velmor::checked(PyTuple_New(a.nnamed));
    for (Py_ssize_t i = 0; i < a.nnamed; ++i)
        PyTuple_SET_ITEM(named.ptr(), i, Py_NewRef(a.v[i]));
    return nb::make_tuple(named, a.star ? nb::handle(a.star) : nb::none(),
                          a.starstar ? nb::handle(a.starstar) : nb::none());
}

static std::string utf8_of(nb::handle o) {
    nb::object s = velmor::str(o);
    const char *u = PyUnicode_AsUTF8(s.ptr());
    if (!u)
        throw nb::python_error();
    return u;
}

nb::object make_probe(velmor::Args &a) {
    auto [qualname, specs] = a.params<2>();
    std::string qual = utf8_of(qualname);
    std::string name = qual.substr(qual.rfind('.') == std::string::npos ? 0 : qual.rfind('.') + 1);
    std::vector<std::string> names;
    std::vector<velmor::Param> params;
    nb::object seq = velmor::checked(PySequence_Tuple(specs.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    names.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::tuple entry = nb::borrow<nb::tuple>(
            velmor::checked(PySequence_Tuple(PyTuple_GET_ITEM(seq.ptr(), i))));
        if (entry.size() < 2 || entry.size() > 3)
            velmor::raise(PyExc_ValueError, "a parameter is (name, kind) or (name, kind, default)");
        names.push_back(utf8_of(entry[0]));
        std::string kind = utf8_of(entry[1]);
        velmor::Param::Kind k;
        if (kind == "posonly")
            k = velmor::Param::PosOnly;
        else if (kind == "pos")
            k = velmor::Param::Positional;
        else if (kind == "star")
            k = velmor::Param::Star;
        else if (kind == "kwonly")
            k = velmor::Param::KwOnly;
        else if (kind == "starstar")
            k = velmor::Param::StarStar;
        else
            velmor::raise(PyExc_ValueError, "unknown parameter kind");
        params.push_back({nullptr, entry.size() == 3 ? nb::borrow(entry[2]) : nb::object(), k});
    }
    for (size_t i = 0; i < params.size(); ++i)
        params[i].name = names[i].c_str();
    nb::object mod = velmor::import("velmor.tcl.internal");
    return velmor::make_function_from(mod, name.c_str(), qual.c_str(), params, probe_body);
}

} // namespace velmor::internal_mod
