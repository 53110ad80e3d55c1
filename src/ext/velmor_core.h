// velmor_core.h: the C API with errors as C++ exceptions, interned names, recursion and C-stack
// guards, Tcl results as text, call helpers. Included through velmor.h, which every extension
// module includes first.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <structmember.h>

#include "compat.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace velmor {

// ---------------------------------------------------------------------------
// Small helpers

// An interned str that lives for the life of the process.  Strings are not
// collected objects, so keeping them in statics is safe.
inline PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o)
        throw nb::python_error();
    return o;
}
#define INTERNED(text)                                                                             \
    ([]() -> nb::handle {                                                                          \
        static PyObject *interned_ = ::velmor::intern(text);                                       \
        return nb::handle(interned_);                                                              \
    }())

// Set a Python error and unwind to the trampoline.
[[noreturn]] inline void raise(PyObject *type, const char *msg) {
    PyErr_SetString(type, msg);
    throw nb::python_error();
}
[[noreturn]] inline void raise(PyObject *type, nb::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

// Build `exc_type(*args)` as an exception instance.
inline nb::object make_exc(nb::handle exc_type, nb::handle arg) {
    return nb::borrow(exc_type)(arg);
}

// Raise the exception instance `exc` as `raise exc from cause`: the cause
// and the context are `cause`.
[[noreturn]] inline void raise_from(nb::object exc, nb::handle cause) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    // Setting the raised exception does no implicit chaining, so the links
    // set above stand.
    set_raised_exception(exc.release().ptr());
    throw nb::python_error();
}

// Raise `exc` with chaining suppressed: no cause, no context.
[[noreturn]] inline void raise_suppressed(nb::object exc) {
    PyException_SetCause(exc.ptr(), nullptr); // also sets __suppress_context__
    ((PyBaseExceptionObject *)exc.ptr())->suppress_context = 1;
    PyException_SetContext(exc.ptr(), nullptr);
    set_raised_exception(exc.release().ptr());
    throw nb::python_error();
}

// The exception a caught python_error carries, as a normalized exception
// object with its traceback.  The error is moved out of `e` (older nanobind
// releases keep it unnormalized before 3.12, so e.value() may be a str):
// raise it again with velmor::reraise, not `throw;`.
inline nb::object error_value(nb::python_error &e) {
    e.restore();
    return nb::steal(take_raised_exception());
}

// Raise the exception object `exc` again, as it is.
[[noreturn]] inline void reraise(nb::object exc) {
    set_raised_exception(exc.release().ptr());
    throw nb::python_error();
}

// getattr(obj, name, None) that swallows only AttributeError.
inline nb::object getattr_or_none(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(r);
}

inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

inline bool isinstance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

inline nb::object import(const char *name) {
    return nb::module_::import_(name);
}

// Python's `str(o)`; a str is returned as the same object.
inline nb::object str(nb::handle o) {
    PyObject *r = PyObject_Str(o.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// True when the calling thread's C stack is nearly used up.  Python's own
// bound does not see it everywhere: 3.10 and 3.11 let C code recurse as deep
// as a raised sys.getrecursionlimit() says, and a sanitizer's frames are far
// larger than a release build's.  A stack this thread does not own (a
// coroutine's, say) is never judged.  The bounds are kept per thread in a
// small table under the GIL, not in thread-local storage, which the leak
// checker's stop-the-world fails on when many modules hold some.
inline bool stack_nearly_full() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr uintptr_t reserve = 1024 * 1024;
#else
    constexpr uintptr_t reserve = 256 * 1024;
#endif
    struct Bounds {
        pthread_t id{};
        uintptr_t lo = 0, hi = 0, keep = 0;
    };
    static Bounds seen[32];
    const uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    const pthread_t me = pthread_self();
    Bounds &b = seen[((uintptr_t)me >> 12) % 32];
    if (!pthread_equal(b.id, me) || sp < b.lo || sp >= b.hi) {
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
            b.lo = (uintptr_t)addr;
            b.hi = b.lo + size;
            // A small stack keeps a quarter of itself for what runs after.
            b.keep = size / 4 < reserve ? size / 4 : reserve;
        }
        pthread_attr_destroy(&attr);
    }
    return sp >= b.lo && sp < b.hi && sp - b.lo < b.keep;
}

// RecursionError with Python's own message, `where` appended.
[[noreturn]] inline void raise_recursion_error(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw nb::python_error();
}

// Guard for recursion into nested containers (Py_EnterRecursiveCall, and the
// C stack left).
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (stack_nearly_full())
            raise_recursion_error(where);
        if (Py_EnterRecursiveCall(where))
            throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// The object-type name TclX registers for keyed lists: what `typename` of
// a keylset variable's Tcl_Obj reads (the tests ask TclX to confirm it).
#define VELMOR_TCLX_KEYED_TYPE "keyedList"

// ---------------------------------------------------------------------------
// Tcl results as text

// A byte array (what tkinter hands over for Tcl's bytearray objects) is
// text to Tcl: each byte stands for the character of the same code.  Returns
// `o` with every bytes object in it, inside tuples too, replaced by that
// text; `o` itself when it holds none.
inline nb::object bytes_as_text(nb::handle o) {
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

// ---------------------------------------------------------------------------
// Call helpers: the C API with errors turned into nb::python_error.

// A new reference from the C API, or unwind with its error.
inline nb::object checked(PyObject *r) {
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}
inline nb::object get_attr(nb::handle o, nb::handle name) {
    return checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}
inline void set_attr(nb::handle o, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}
inline nb::object get_item(nb::handle o, nb::handle key) {
    return checked(PyObject_GetItem(o.ptr(), key.ptr()));
}
inline void set_item(nb::handle o, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}
// Whether attribute lookup on objects of `tp` runs the generic lookup first:
// the class's __getattribute__ is object's own (a __getattr__ hook, if any,
// only runs on a miss).
inline bool generic_lookup_first(PyTypeObject *tp) {
    static PyObject *object_getattribute =
        type_lookup(&PyBaseObject_Type, INTERNED("__getattribute__").ptr());
    return type_lookup(tp, INTERNED("__getattribute__").ptr()) == object_getattribute;
}

// self.__dict__[name] (borrowed), or null when the object has no dict or
// the dict no such key; a failing lookup unwinds.
inline PyObject *own_dict_item(PyObject *self, PyObject *name) {
    PyObject **dp = instance_dict_ptr(self);
    if (!dp || !*dp)
        return nullptr;
    PyObject *v = PyDict_GetItemWithError(*dp, name);
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// args[0].<name>(args[1:]) as PyObject_VectorcallMethod makes it, also
// without a bound-method temporary when the class has a __getattr__ hook
// (tkinter.Tk has one, and CPython then takes the slow generic way).  While
// the class's __getattribute__ is object's own, the generic lookup runs
// first and the hook only on a miss: a plain method on the type that the
// instance dict does not shadow is what the lookup finds, so it is called
// with args[0] as its first argument.  Anything else takes CPython's way.
inline PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf) {
    PyObject *self = args[0];
    PyTypeObject *tp = Py_TYPE(self);
    if (tp->tp_getattro != PyObject_GenericGetAttr && PyUnicode_CheckExact(name)) {
        PyObject *fn = type_lookup(tp, name);
        if (fn && PyType_HasFeature(Py_TYPE(fn), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
            generic_lookup_first(tp)) {
            // Null-returning like the call it stands in for (C callers check it).
            PyObject **dp = instance_dict_ptr(self);
            PyObject *shadow = dp && *dp ? PyDict_GetItemWithError(*dp, name) : nullptr;
            if (!shadow) {
                if (PyErr_Occurred())
                    return nullptr;
                // Held for the call: the class may drop it meanwhile.
                Py_INCREF(fn);
                PyObject *r = PyObject_Vectorcall(
                    fn, args, nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
                Py_DECREF(fn);
                return r;
            }
        }
    }
    return PyObject_VectorcallMethod(name, args, nargsf, nullptr);
}

// obj.name(args...) through vectorcall, without a bound-method temporary.
template <typename... H> nb::object call_method(nb::handle obj, nb::handle name, const H &...args) {
    PyObject *v[] = {obj.ptr(), nb::handle(args).ptr()...};
    return checked(
        vectorcall_method(name.ptr(), v, (1 + sizeof...(H)) | PY_VECTORCALL_ARGUMENTS_OFFSET));
}
// fn(args...) through vectorcall.
template <typename... H> nb::object call(nb::handle fn, const H &...args) {
    PyObject *v[] = {nullptr, nb::handle(args).ptr()...};
    return checked(PyObject_Vectorcall(fn.ptr(), v + 1,
                                       sizeof...(H) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// self.<name> for a plain instance attribute: straight from the instance
// dict when the class defines nothing of that name and its attribute lookup
// is object's own (a __getattr__ hook only runs on a miss), which is what
// the generic lookup would find too.  Any __getattribute__ of the class or
// of a C base takes the general way.
inline nb::object instance_attr(nb::handle self, nb::handle name) {
    PyTypeObject *tp = Py_TYPE(self.ptr());
    if (!type_lookup(tp, name.ptr()) && generic_lookup_first(tp))
        if (PyObject *v = own_dict_item(self.ptr(), name.ptr()))
            return nb::borrow(v);
    return get_attr(self, name);
}

} // namespace velmor
