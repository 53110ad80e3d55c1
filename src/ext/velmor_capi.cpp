// velmor_capi.cpp: the runtime library's capsule reading, the call observer's outcome, the call
// failure path, tk values made safe (declared in velmor_capi.h).
#include "velmor_capi.h"

namespace velmor {

// Each table starts null and is filled on first use by its inline accessor in velmor_capi.h, which
// keeps the pointer for the rest of the process.
const ListifyAPI *detail::listify_table = nullptr;
const InternalAPI *detail::internal_table = nullptr;
const NamespaceAPI *detail::namespace_table = nullptr;

// Imports the module, reads its `_C_API` attribute and unwraps the capsule only if it carries the
// name `capsule`; any failed step leaves its Python error set and throws it.
const void *capsule_pointer(const char *module, const char *capsule) {
    PyObject *mod = PyImport_ImportModule(module);
    if (!mod)
        throw nb::python_error();
    PyObject *cap = PyObject_GetAttrString(mod, "_C_API");
    Py_DECREF(mod);
    if (!cap)
        throw nb::python_error();
    const void *api = PyCapsule_GetPointer(cap, capsule);
    Py_DECREF(cap); // the module keeps the capsule
    if (!api)
        throw nb::python_error();
    return api;
}

void CallWatch::failed(nb::python_error &e) {
    // A bare throw rethrows the exception being handled, so this must be called from inside the
    // catch block that caught `e`.
    if (!done_.is_valid())
        throw;
    nb::object exc = error_value(e);
    // A second reference is taken because tell moves done_ out, and the callable is still needed
    // to report an observer failure.
    nb::object done = done_;
    if (!tell(Py_None, exc.ptr()))
        PyErr_WriteUnraisable(done.ptr());
    reraise(std::move(exc));
}

bool CallWatch::tell(PyObject *result, PyObject *exc) {
    // Moving done_ out means the outcome is told at most once; a later returned or failed sees no
    // observer.
    nb::object done = std::move(done_);
    PyObject *args[2] = {result, exc};
    PyObject *r = PyObject_Vectorcall(done.ptr(), args, 2, nullptr);
    Py_XDECREF(r);
    return r != nullptr;
}

void raise_call_failure(nb::handle tk, nb::handle interp, nb::handle tclerror) {
    note_tcl_error(tk);
    if (PyErr_ExceptionMatches(tclerror.ptr()))
        raise_error_info(interp, tclerror);
    throw nb::python_error();
}

int check_wide_tk_text(PyObject *s) {
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Only U+DC80..U+DCFF, the bytes surrogateescape stands for, can be encoded; any other
        // surrogate makes the encode below fail with UnicodeEncodeError.
        if (c >= 0xD800 && c <= 0xDFFF && !(c >= 0xDC80 && c <= 0xDCFF)) {
            PyObject *b = PyUnicode_AsEncodedString(s, "utf-8", "surrogateescape");
            if (b) { // cannot happen: the character above does not encode
                Py_DECREF(b);
                PyErr_SetString(PyExc_ValueError, "text Tcl cannot receive");
            }
            return -1;
        }
    }
    return 0;
}

static bool is_tk_tcl_obj(PyObject *v) {
    static PyTypeObject *tcl_obj = nullptr;
    if (!tcl_obj) {
        nb::object t = import("_tkinter").attr("Tcl_Obj");
        tcl_obj = (PyTypeObject *)t.ptr(); // the _tkinter module keeps it
    }
    return PyObject_TypeCheck(v, tcl_obj);
}

PyObject *tk_safe(PyObject *v) {
    if (PyUnicode_Check(v))
        return check_tk_text(v) < 0 ? nullptr : Py_NewRef(v);
    // These pass through unchanged; bool is tested on its own because an int subclass, failing
    // CheckExact, is sent as its str().
    if (PyBytes_Check(v) || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_Check(v) ||
        is_tk_tcl_obj(v))
        return Py_NewRef(v);
    if (!PyTuple_Check(v) && !PyList_Check(v)) {
        PyObject *text = PyObject_Str(v);
        if (text && check_tk_text(text) < 0)
            Py_CLEAR(text);
        return text;
    }
    // Guards the recursion into nested containers, including a list that holds itself.
    if (Py_EnterRecursiveCall(" while checking a value for Tcl"))
        return nullptr;
    // A copy of a list's items: an item's str() may change the list.
    PyObject *items = PyList_Check(v) ? PyList_GetSlice(v, 0, PY_SSIZE_T_MAX) : Py_NewRef(v);
    PyObject *out = nullptr;
    bool failed = !items;
    Py_ssize_t n = items ? Py_SIZE(items) : 0;
    for (Py_ssize_t i = 0; i < n && !failed; ++i) {
        PyObject *item = PySequence_Fast_ITEMS(items)[i];
        PyObject *safe = tk_safe(item);
        if (!safe) {
            failed = true;
            break;
        }
        // The tuple is made only at the first changed item, and the unchanged items before it are
        // copied in; for (1, obj) item 0 is copied, then obj's str fills slot 1.
        if (safe != item && !out) {
            out = PyTuple_New(n);
            if (!out) {
                Py_DECREF(safe);
                failed = true;
                break;
            }
            for (Py_ssize_t j = 0; j < i; ++j)
                PyTuple_SET_ITEM(out, j, Py_NewRef(PySequence_Fast_ITEMS(items)[j]));
        }
        if (out)
            PyTuple_SET_ITEM(out, i, safe);
        else
            Py_DECREF(safe);
    }
    Py_LeaveRecursiveCall();
    Py_XDECREF(items);
    if (failed) {
        Py_XDECREF(out);
        return nullptr;
    }
    // With no item changed the original object comes back, still a list if it was one.
    return out ? out : Py_NewRef(v);
}

} // namespace velmor
