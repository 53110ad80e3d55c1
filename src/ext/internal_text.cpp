// internal_text.cpp: text conversion between Python str and Tcl's modified UTF-8.
//
// Strings: Tcl 8.6 keeps text as "modified UTF-8": U+0000 is the two bytes
// C0 80, and a character beyond the BMP is a UTF-16 surrogate pair with each
// half encoded as three bytes (what Tcl_NewUnicodeObj makes of _tkinter's
// strings).  A byte that does not start a valid sequence stands for itself
// (Tcl_UtfToUniChar reads it as Latin-1).  Both directions are converted
// here, so NUL and non-BMP characters survive a round trip.
#include "internal_impl.h"

namespace velmor::internal_mod {

// ---------------------------------------------------------------------------
// Text conversion

// Python str -> modified UTF-8 in `out` (NUL-terminated).
void encode_tcl(PyObject *s, std::string &out) {
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out.clear();
    out.reserve((size_t)n * 3 + 1);
    auto put3 = [&out](Py_UCS4 c) {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 0) {
            out.push_back((char)0xC0);
            out.push_back((char)0x80);
        } else if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            put3(c); // lone surrogates included, as Tcl itself stores them
        } else {
            Py_UCS4 v = c - 0x10000;
            put3(0xD800 | (v >> 10));
            put3(0xDC00 | (v & 0x3FF));
        }
    }
}

// Tcl's bytes -> Python str (new reference, or null with an error set).
// Valid standard UTF-8 takes CPython's decoder; anything else (C0 80,
// surrogate halves, stray bytes) the slow path below.  C style on purpose:
// it runs once per list element, and returning an nb::object measured
// about 1% more instructions per split of a list of short words.
PyObject *decode_tcl(const char *s, Py_ssize_t n) {
    const unsigned char *u = (const unsigned char *)s;
    bool ascii = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (u[i] >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii)
        return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, n);
    PyObject *r = PyUnicode_DecodeUTF8(s, n, nullptr);
    if (r || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        return r;
    PyErr_Clear();

    std::vector<Py_UCS4> cps;
    cps.reserve((size_t)n);
    auto cont = [&](Py_ssize_t i) {
        return i < n && (u[i] & 0xC0) == 0x80;
    };
    for (Py_ssize_t i = 0; i < n;) {
        unsigned char b = u[i];
        Py_UCS4 c = b;
        Py_ssize_t len = 1;
        if (b >= 0xC0 && b < 0xE0 && cont(i + 1)) {
            Py_UCS4 v = ((Py_UCS4)(b & 0x1F) << 6) | (u[i + 1] & 0x3F);
            if (v == 0 || v >= 0x80) {
                c = v;
                len = 2;
            }
        } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
            Py_UCS4 v =
                ((Py_UCS4)(b & 0x0F) << 12) | ((Py_UCS4)(u[i + 1] & 0x3F) << 6) | (u[i + 2] & 0x3F);
            if (v >= 0x800) {
                c = v;
                len = 3;
            }
        } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            Py_UCS4 v = ((Py_UCS4)(b & 0x07) << 18) | ((Py_UCS4)(u[i + 1] & 0x3F) << 12) |
                        ((Py_UCS4)(u[i + 2] & 0x3F) << 6) | (u[i + 3] & 0x3F);
            if (v >= 0x10000 && v <= 0x10FFFF) {
                c = v;
                len = 4;
            }
        }
        i += len;
        // A low surrogate right after a high one completes a pair.
        if (!cps.empty() && c >= 0xDC00 && c <= 0xDFFF && cps.back() >= 0xD800 &&
            cps.back() <= 0xDBFF) {
            cps.back() = 0x10000 + ((cps.back() - 0xD800) << 10) + (c - 0xDC00);
            continue;
        }
        cps.push_back(c);
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), (Py_ssize_t)cps.size());
}

nb::object decode_str(const char *s, Py_ssize_t n) {
    return velmor::checked(decode_tcl(s, n));
}

// A Tcl object's text as str (C style, as decode_tcl).
PyObject *decode_obj_text(Tcl_Obj *obj) {
    Tcl_Size len;
    const char *s = Tcl_GetStringFromObj(obj, &len);
    return decode_tcl(s, len);
}

nb::object decode_obj(Tcl_Obj *obj) {
    return velmor::checked(decode_obj_text(obj));
}

// The elements of a Tcl list as a tuple of str.  Our own references to the
// elements come first, before anything can run Python code (PyTuple_New
// can run finalizers): Tcl code that read the list as something else (a
// dict) would free the element array.
nb::object decode_elements(Tcl_Size n, Tcl_Obj *const *elems) {
    struct Held {
        std::vector<Tcl_Obj *> v;
        ~Held() {
            for (Tcl_Obj *o : v)
                Tcl_DecrRefCount(o);
        }
    } held;
    held.v.reserve((size_t)n);
    for (Tcl_Size i = 0; i < n; ++i) {
        Tcl_IncrRefCount(elems[i]);
        held.v.push_back(elems[i]);
    }
    nb::object out = velmor::checked(PyTuple_New(n));
    for (Tcl_Size i = 0; i < n; ++i) {
        PyObject *item = decode_obj_text(held.v[(size_t)i]);
        if (!item)
            throw nb::python_error();
        PyTuple_SET_ITEM(out.ptr(), i, item);
    }
    return out;
}

// The Tcl interpreter of an application object (exactly a tkapp).
Tcl_Interp *interp_of_app(PyObject *app) {
    if (Py_TYPE(app) != as_type(state().tkapp_type)) {
        PyErr_Format(PyExc_TypeError, "expected a tkinter application object, not %s",
                     Py_TYPE(app)->tp_name);
        throw nb::python_error();
    }
    const TkappHead *head = (const TkappHead *)app;
    if (head->thread_id == Tcl_GetCurrentThread())
        t_tcl.owns_interp = true;
    return head->interp;
}

} // namespace velmor::internal_mod
