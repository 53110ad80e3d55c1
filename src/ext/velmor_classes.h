// velmor_classes.h: Python classes built from C++ functions, and per-module state. Included
// through velmor.h, which every extension module includes first; ClassBuilder's methods are in
// velmor_classes.cpp.
#pragma once

#include "velmor_function.h"

namespace velmor {

// ---------------------------------------------------------------------------
// Classes

struct ClassBuilder {
    nb::handle module;
    std::string name, qualname;
    nb::dict ns;

    ClassBuilder(nb::handle module_, const char *name_, const char *qualname_ = nullptr)
        : module(module_), name(name_), qualname(qualname_ ? qualname_ : name_) {}

    std::string qual(const char *attr) const { return qualname + "." + attr; }

    // An instance method (binds self like a Python function).
    VELMOR_API nb::object def(const char *attr, std::initializer_list<Param> params, Impl impl,
                              const char *doc = nullptr);
    // A static method.
    VELMOR_API nb::object def_static(const char *attr, std::initializer_list<Param> params,
                                     Impl impl, const char *doc = nullptr);
    void attr(const char *attr, nb::handle value) { ns[attr] = value; }

    // Create the class: the metaclass is chosen from the bases as
    // types.new_class would; the methods are in the namespace before the
    // class exists, so ABC abstract methods resolve.
    VELMOR_API nb::object build(nb::handle bases, const char *doc = nullptr);
};

// ---------------------------------------------------------------------------
// Module state
//
// Each module keeps what it makes or imports at init (classes, imported
// callables, fast-path guards, constants) in one struct of its own, reached
// through `velmor::ModuleState<State>::get()` (each module wraps it in a short
// `state()`).  Interned names are spelled INTERNED at the point of use: they are
// immortal strings, not state.  The struct lives in a capsule in the
// module's dict, so it goes when the module goes (nanobind owns the module
// object and its m_free); the static pointer spares hot paths a lookup, and
// after the capsule is gone a late caller (a finalizer at shutdown) gets a
// RuntimeError instead of a dangling pointer.  The package refuses
// subinterpreters, and a second init of the same module in one process is
// refused here, so one pointer per module is enough.  An init that failed
// leaves its state behind (its functions hold the module dict, which holds
// the state) but not its module object: while that is gone, an import may
// try again.
template <typename State> struct ModuleState {
    static inline State *current = nullptr;
    static inline PyObject *owner = nullptr; // weak reference to the module of `current`

    static State &get() {
        if (!current) [[unlikely]]
            gone();
        return *current;
    }
    // Out of line, so that hot paths inline get() without a throw site.
    [[noreturn, gnu::cold, gnu::noinline]] static void gone() {
        raise(PyExc_RuntimeError, "velmor.tcl is finalized: its module state is gone");
    }

    // Make the state of module `m` (at its init); `name` names the capsule.
    static State &create(nb::module_ &m, const char *name) {
        attach_nanobind(nanobind_internals());
        if (current && owner) {
            PyObject *live = nullptr;
            if (PyWeakref_GetRef(owner, &live) < 0)
                throw nb::python_error();
            Py_XDECREF(live);
            if (live)
                raise(PyExc_ImportError, "velmor.tcl's extension modules can be initialized only "
                                         "once per process, in the main Python interpreter");
        }
        nb::object ref = checked(PyWeakref_NewRef(m.ptr(), nullptr));
        State *s = new State();
        PyObject *cap = PyCapsule_New(s, name, [](PyObject *c) {
            State *p = static_cast<State *>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
            if (current == p)
                current = nullptr;
            delete p;
        });
        if (!cap) {
            delete s;
            throw nb::python_error();
        }
        if (PyModule_AddObject(m.ptr(), "__velmor_state__", cap) < 0) {
            Py_DECREF(cap);
            throw nb::python_error();
        }
        Py_XSETREF(owner, ref.release().ptr());
        current = s;
        return *s;
    }
};

} // namespace velmor
