// velmor_core.h: the C API with errors as C++ exceptions, interned names, recursion and C-stack
// guards, Tcl results as text, call helpers. Included through velmor.h, which every extension
// module includes first; the bodies that are not on every call's path are in velmor_core.cpp.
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
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

// What the runtime library (libvelmor_runtime.so, the velmor_*.cpp files) exports to the
// modules. The library and the modules are built with hidden visibility, so anything else in
// either stays private to it.
#define VELMOR_API __attribute__((visibility("default")))

namespace velmor {

// The runtime library is no extension module, and nanobind 3 keeps state per
// library that an extension's init fills (its internals pointer, cached
// singletons such as None).  Each module hands the library its own at init
// (velmor::ModuleState::create); they share one nanobind runtime, so the
// first one is everyone's.  nanobind 2 keeps that state in its own runtime.
VELMOR_API void attach_nanobind(void *internals);
inline void *nanobind_internals() {
#if defined(NB_CTX)
    return ::nanobind::detail::internals;
#else
    return nullptr;
#endif
}

// ---------------------------------------------------------------------------
// Small helpers

// An interned str that lives for the life of the process.  Strings are not
// collected objects, so keeping them in statics is safe.
VELMOR_API PyObject *intern(const char *s);
// One static per place of use (in the module that spells it), read inline.
#define INTERNED(text)                                                                             \
    ([]() -> nb::handle {                                                                          \
        static PyObject *interned_ = ::velmor::intern(text);                                       \
        return nb::handle(interned_);                                                              \
    }())

// Set a Python error and unwind to the trampoline.
[[noreturn]] VELMOR_API void raise(PyObject *type, const char *msg);
[[noreturn]] VELMOR_API void raise(PyObject *type, nb::handle msg);

// Build `exc_type(*args)` as an exception instance.
VELMOR_API nb::object make_exc(nb::handle exc_type, nb::handle arg);

// Raise the exception instance `exc` as `raise exc from cause`: the cause
// and the context are `cause`.
[[noreturn]] VELMOR_API void raise_from(nb::object exc, nb::handle cause);

// Raise `exc` with chaining suppressed: no cause, no context.
[[noreturn]] VELMOR_API void raise_suppressed(nb::object exc);

// The exception a caught python_error carries, as a normalized exception
// object with its traceback.  The error is moved out of `e` (older nanobind
// releases keep it unnormalized before 3.12, so e.value() may be a str):
// raise it again with velmor::reraise, not `throw;`.
VELMOR_API nb::object error_value(nb::python_error &e);

// Raise the exception object `exc` again, as it is.
[[noreturn]] VELMOR_API void reraise(nb::object exc);

// getattr(obj, name, None) that swallows only AttributeError.
VELMOR_API nb::object getattr_or_none(nb::handle obj, nb::handle name);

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

VELMOR_API nb::object import(const char *name);

// Python's `str(o)`; a str is returned as the same object.
VELMOR_API nb::object str(nb::handle o);

// True when the calling thread's C stack is nearly used up.  Python's own
// bound does not see it everywhere: 3.10 and 3.11 let C code recurse as deep
// as a raised sys.getrecursionlimit() says, and a sanitizer's frames are far
// larger than a release build's.  A stack this thread does not own (a
// coroutine's, say) is never judged.
VELMOR_API bool stack_nearly_full();

// RecursionError with Python's own message, `where` appended.
[[noreturn]] VELMOR_API void raise_recursion_error(const char *where);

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
VELMOR_API nb::object bytes_as_text(nb::handle o);

// ---------------------------------------------------------------------------
// Call helpers: the C API with errors turned into nb::python_error.  Inline:
// they are on the path of nearly every call.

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
// only runs on a miss).  The cached slot wrapper is the same object in every
// module that inlines this, so a copy per module is harmless.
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
