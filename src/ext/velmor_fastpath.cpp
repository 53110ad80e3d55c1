// velmor_fastpath.cpp: the runtime library's fast-path guard set-up, the Interpreter-gone check and
// TclError with Tcl's whole trace (declared in velmor_fastpath.h).
#include "velmor_fastpath.h"

namespace velmor {

void FastGuard::init(PyTypeObject *stock, std::initializer_list<const char *> attrs,
                     std::initializer_list<const char *> type_only, bool construct) {
    construct_ = construct;
    getattro_ = stock->tp_getattro;
    new_ = stock->tp_new;
    meta_call_ = Py_TYPE(stock)->tp_call;
    for (const char *n : attrs)
        expect(stock, n, true);
    for (const char *n : type_only)
        expect(stock, n, false);
    for (const char *n : {"__getattribute__", "__getattr__"})
        expect(stock, n, false);
    if (construct)
        for (const char *n : {"__new__", "__init__"})
            expect(stock, n, false);
}

void FastGuard::expect(PyTypeObject *stock, const char *n, bool attr) {
    PyObject *name = intern(n);
    PyObject *value = type_lookup(stock, name);
    // A data descriptor on the class wins over the instance dict.
    bool shadowable = attr && !(value && Py_TYPE(value)->tp_descr_set);
    // Held as long as the guard: a freed stock object's address must
    // never match a newcomer's.
    expect_.push_back({name, Py_XNewRef(value), shadowable});
    any_shadowable_ = any_shadowable_ || shadowable;
}

bool interp_gone_or_closed(nb::handle tcl) {
    if (PyWeakref_CheckProxy(tcl.ptr())) {
        try {
            check_alive(tcl);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ReferenceError))
                throw;
            return true;
        }
    }
    PyObject *tk = PyObject_GetAttr(tcl.ptr(), INTERNED("tk").ptr());
    if (!tk) {
        PyErr_Clear();
        return false;
    }
    bool closed = type_lookup(Py_TYPE(tk), INTERNED("__velmor_closed__").ptr()) != nullptr;
    Py_DECREF(tk);
    return closed;
}

void raise_error_info(nb::handle interp, nb::handle tclerror) {
    nb::object caught = fetch_error();
    PyObject *info = nullptr;
    PyObject *vars = PyObject_GetAttr(interp.ptr(), INTERNED("vars").ptr());
    if (vars) {
        info = PyObject_GetItem(vars, INTERNED("::errorInfo").ptr());
        Py_DECREF(vars);
    }
    if (!info) {
        nb::object err = fetch_error();
        if (caught.is_valid() && PyObject_TypeCheck(err.ptr(), (PyTypeObject *)PyExc_Exception)) {
            info = PyObject_GetAttrString(caught.ptr(), "errorinfo");
            if (!info || !PyUnicode_Check(info)) {
                // No fields noted: the error as tkinter raised it.
                Py_XDECREF(info);
                PyErr_Clear();
                reraise(std::move(caught));
            }
        } else {
            if (caught.is_valid())
                PyException_SetContext(err.ptr(), caught.release().ptr());
            reraise(std::move(err));
        }
    }
    nb::object value = nb::steal(info);
    nb::object exc = make_exc(tclerror, value);
    // The caught error's fields, and a failed callback's exception as the
    // cause: the one link this error keeps.
    PyObject *cause = nullptr;
    if (caught.is_valid()) {
        for (const char *field : {"result", "errorinfo", "errorcode"}) {
            PyObject *v = PyObject_GetAttrString(caught.ptr(), field);
            if (!v) {
                PyErr_Clear();
                continue;
            }
            int rc = PyObject_SetAttrString(exc.ptr(), field, v);
            Py_DECREF(v);
            if (rc < 0)
                throw nb::python_error();
        }
        cause = PyException_GetCause(caught.ptr());
    }
    if (cause) {
        nb::object c = nb::steal(cause);
        PyException_SetCause(exc.ptr(), c.release().ptr()); // also sets __suppress_context__
        PyException_SetContext(exc.ptr(), nullptr);
        set_raised_exception(exc.release().ptr());
        throw nb::python_error();
    }
    raise_suppressed(exc);
}

} // namespace velmor
