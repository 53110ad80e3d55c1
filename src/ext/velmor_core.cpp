// velmor_core.cpp: the runtime library's error helpers, interning, the C-stack check and Tcl
// results as text (declared in velmor_core.h).
#include "velmor_core.h"

#include <pthread.h>

namespace velmor {

void attach_nanobind(void *internals) {
#if defined(NB_CTX)
    if (!::nanobind::detail::internals) {
        ::nanobind::detail::init_singletons();
        ::nanobind::detail::internals = static_cast<::nanobind::detail::nb_internals *>(internals);
    }
#else
    (void)internals;
#endif
}

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o)
        throw nb::python_error();
    return o;
}

void raise(PyObject *type, const char *msg) {
    PyErr_SetString(type, msg);
    throw nb::python_error();
}
void raise(PyObject *type, nb::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

nb::object make_exc(nb::handle exc_type, nb::handle arg) {
    return nb::borrow(exc_type)(arg);
}

void raise_from(nb::object exc, nb::handle cause) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    // Setting the raised exception does no implicit chaining, so the links
    // set above stand.
    set_raised_exception(exc.release().ptr());
    throw nb::python_error();
}

void raise_suppressed(nb::object exc) {
    PyException_SetCause(exc.ptr(), nullptr); // also sets __suppress_context__
    ((PyBaseExceptionObject *)exc.ptr())->suppress_context = 1;
    PyException_SetContext(exc.ptr(), nullptr);
    set_raised_exception(exc.release().ptr());
    throw nb::python_error();
}

nb::object error_value(nb::python_error &e) {
    e.restore();
    return nb::steal(take_raised_exception());
}

void reraise(nb::object exc) {
    set_raised_exception(exc.release().ptr());
    throw nb::python_error();
}

nb::object getattr_or_none(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(r);
}

nb::object import(const char *name) {
    return nb::module_::import_(name);
}

nb::object str(nb::handle o) {
    PyObject *r = PyObject_Str(o.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// The bounds are kept per thread in one small table for the process, under
// the GIL, not in thread-local storage, which the leak checker's
// stop-the-world fails on when many libraries hold some.
bool stack_nearly_full() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr uintptr_t reserve = 1024 * 1024;
#else
    constexpr uintptr_t reserve = 256 * 1024;
#endif
    struct Bounds {
        pthread_t id{};
        uint64_t tstate = 0;
        uintptr_t lo = 0, hi = 0, keep = 0;
    };
    static Bounds seen[32];
    const uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    const pthread_t me = pthread_self();
    // A thread that ended leaves its id to the next one, and often the top
    // of its stack too, with another size below: the Python thread state's
    // id, never reused, tells the two apart.
    const uint64_t tstate = PyThreadState_GetID(PyThreadState_Get());
    Bounds &b = seen[((uintptr_t)me >> 12) % 32];
    if (!pthread_equal(b.id, me) || b.tstate != tstate || sp < b.lo || sp >= b.hi) {
        // A new thread, or one whose slot another took, or a new stack for
        // a reused thread id: read this thread's stack again.
        b = Bounds{};
        pthread_attr_t attr;
        if (pthread_getattr_np(me, &attr) != 0)
            return false;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            b.id = me;
            b.tstate = tstate;
            b.lo = (uintptr_t)addr;
            b.hi = b.lo + size;
            // A small stack keeps a quarter of itself for what runs after.
            b.keep = size / 4 < reserve ? size / 4 : reserve;
        }
        pthread_attr_destroy(&attr);
    }
    return sp >= b.lo && sp < b.hi && sp - b.lo < b.keep;
}

void raise_recursion_error(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw nb::python_error();
}

nb::object bytes_as_text(nb::handle o) {
    PyObject *p = o.ptr();
    if (PyBytes_Check(p)) {
        PyObject *r = PyUnicode_DecodeLatin1(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p), nullptr);
        if (!r)
            throw nb::python_error();
        return nb::steal(r);
    }
    if (!PyTuple_Check(p))
        return nb::borrow(o);
    Py_ssize_t n = PyTuple_GET_SIZE(p);
    nb::object out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(p, i);
        if (!PyBytes_Check(item) && !PyTuple_Check(item))
            continue;
        RecursionGuard guard(" in bytes_as_text");
        nb::object text = bytes_as_text(nb::handle(item));
        if (text.ptr() == item)
            continue;
        if (!out.is_valid()) {
            // A new tuple: slicing a whole tuple would give the same one.
            PyObject *copy = PyTuple_New(n);
            if (!copy)
                throw nb::python_error();
            for (Py_ssize_t k = 0; k < n; ++k)
                PyTuple_SET_ITEM(copy, k, Py_NewRef(PyTuple_GET_ITEM(p, k)));
            out = nb::steal(copy);
        }
        PyObject *old = PyTuple_GET_ITEM(out.ptr(), i);
        PyTuple_SET_ITEM(out.ptr(), i, text.release().ptr());
        Py_DECREF(old);
    }
    return out.is_valid() ? out : nb::borrow(o);
}

} // namespace velmor
