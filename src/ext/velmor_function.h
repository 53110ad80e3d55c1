// velmor_function.h: the package's function type: parameters, what a body receives, the object
// layout; what a hot path reads on every call, kept on dict stamps (DictReads, GlobalsCache,
// FieldReads) and let go of when an interpreter closes (Kept). Included through velmor.h, which
// every extension module includes first; argument binding as CPython binds, the trampoline and the
// type itself are in velmor_function.cpp.
#pragma once

#include "velmor_fastpath.h"

#include <iterator>

namespace velmor {

// ---------------------------------------------------------------------------
// Parameters and arguments

struct Param {
    enum Kind { PosOnly, Positional, Star, KwOnly, StarStar };
    const char *name;
    nb::object def; // null: required
    Kind kind;
};
// A positional-or-keyword parameter, required or with a default.
inline Param arg(const char *n) {
    return {n, nb::object(), Param::Positional};
}
inline Param arg(const char *n, nb::handle d) {
    return {n, nb::borrow(d), Param::Positional};
}
inline Param arg_none(const char *n) {
    return {n, nb::none(), Param::Positional};
}
// A positional-only parameter (before the "/" of a Python signature).
inline Param posonly(const char *n) {
    return {n, nb::object(), Param::PosOnly};
}
inline Param posonly(const char *n, nb::handle d) {
    return {n, nb::borrow(d), Param::PosOnly};
}
// *args, keyword-only parameters and **kwargs.
inline Param star(const char *n) {
    return {n, nb::object(), Param::Star};
}
inline Param kwonly(const char *n) {
    return {n, nb::object(), Param::KwOnly};
}
inline Param kwonly(const char *n, nb::handle d) {
    return {n, nb::borrow(d), Param::KwOnly};
}
inline Param starstar(const char *n) {
    return {n, nb::object(), Param::StarStar};
}

// What a body receives: the bound parameters in declaration order (named
// ones only, borrowed), the extra positional tuple and the keyword dict when
// the function declares them, and the globals of its module.
[[noreturn]] VELMOR_API void throw_too_many_params(size_t n, Py_ssize_t declared);

struct Args {
    PyObject *const *v;
    PyObject *star;     // tuple, or null when the function takes no *args
    PyObject *starstar; // dict, or null when it takes no **kwargs
    PyObject *globals;  // the defining module's dict
    Py_ssize_t nnamed = 0;

    // The first N named parameters, for a structured binding that names them
    // where the body uses them: `auto [self, key, value] = a.params<3>();`.
    template <size_t N> std::array<nb::handle, N> params() const {
        if ((Py_ssize_t)N > nnamed)
            throw_too_many_params(N, nnamed);
        std::array<nb::handle, N> out;
        for (size_t i = 0; i < N; ++i)
            out[i] = nb::handle(v[i]);
        return out;
    }
    // The first named parameter, for a body that uses only that one.
    nb::handle param() const { return params<1>()[0]; }
    nb::tuple rest() const { return nb::borrow<nb::tuple>(star); }
    nb::dict kwargs() const { return nb::borrow<nb::dict>(starstar); }
    // A module global looked up at call time, as Python code would.
    nb::object global(nb::handle name) const {
        PyObject *r = PyDict_GetItemWithError(globals, name.ptr());
        if (!r) {
            if (PyErr_Occurred())
                throw nb::python_error();
            PyObject *builtins = PyEval_GetBuiltins();
            r = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
            if (!r) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
                throw nb::python_error();
            }
        }
        return nb::borrow(r);
    }
};

using Impl = nb::object (*)(Args &);

// A cache that holds objects it read (answers kept on dict stamps) is one
// of these: release_kept() makes every one let its objects go.  Closing an
// interpreter does, so that its application object goes at once.
class VELMOR_API Kept {
public:
    Kept();
    virtual ~Kept();
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;
    // Forget what was kept, moving the objects held into `out`.
    virtual void release(std::vector<nb::object> &out) = 0;
};
VELMOR_API void release_kept();

// Named items of a dict that a hot path reads on every call (a module's
// globals, an object's fields), kept while it is the same dict, unchanged:
// one stamp compare instead of a lookup per name.
class VELMOR_API DictReads : public Kept {
public:
    static constexpr size_t max_names = 8;
    explicit DictReads(std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (n_ < max_names)
                texts_[n_++] = n;
    }
    DictReads(const DictReads &) = delete;
    DictReads &operator=(const DictReads &) = delete;

    // d[<name i>], or invalid when `d` has no such item.
    nb::object get(PyObject *d, size_t i) {
        uint64_t stamp = dict_stamp(d);
        if (stamp && d == dict_ && stamp == stamp_) [[likely]]
            return values_[i];
        return read(d, i);
    }
    size_t size() const { return n_; }
    void release(std::vector<nb::object> &out) override;
    // <name i>, interned.
    nb::handle name(size_t i) {
        if (!names_[i]) [[unlikely]]
            names_[i] = intern(texts_[i]);
        return names_[i];
    }

private:
    nb::object read(PyObject *d, size_t i);
    const char *texts_[max_names] = {};
    PyObject *names_[max_names] = {};
    nb::object values_[max_names];
    size_t n_ = 0;
    PyObject *dict_ = nullptr; // compared only
    uint64_t stamp_ = 0;
};

// Module globals a hot path reads on every call (a.global(name) each),
// kept while the module's dict is unchanged (DictReads).  A name the dict
// lacks is looked up the general way each time (builtins, NameError).
class GlobalsCache {
public:
    explicit GlobalsCache(std::initializer_list<const char *> names) : reads_(names) {}

    // What a.global(<name i>) gives.
    nb::object get(Args &a, size_t i) {
        nb::object v = reads_.get(a.globals, i);
        return v.is_valid() ? v : a.global(reads_.name(i));
    }

private:
    DictReads reads_;
};

// Plain instance attributes of the object read last (an owner's fields,
// read on every call): getattr(obj, <name i>), kept as DictReads keeps
// items while the object's class is unchanged, defines none of the names
// and looks in the instance dict first.
class FieldReads {
public:
    explicit FieldReads(std::initializer_list<const char *> names) : reads_(names) {}

    nb::object get(nb::handle obj, size_t i) {
        PyTypeObject *tp = Py_TYPE(obj.ptr());
        if (tp != type_ || tp->tp_version_tag != tag_ ||
            !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) [[unlikely]]
            learn(tp);
        if (plain_) [[likely]] {
            PyObject **dp = instance_dict_ptr(obj.ptr());
            if (dp && *dp) {
                nb::object v = reads_.get(*dp, i);
                if (v.is_valid())
                    return v;
            }
        }
        return get_attr(obj, reads_.name(i));
    }

private:
    VELMOR_API void learn(PyTypeObject *tp);
    DictReads reads_;
    PyTypeObject *type_ = nullptr; // compared only
    unsigned int tag_ = 0;
    bool plain_ = false;
};

// ---------------------------------------------------------------------------
// The function type
//
// One type for the whole package: the first module that needs it creates it
// and leaves it in the interpreter's state dict, where the others find it, so
// `type(f)` is the same for the functions of every module.

// Named parameters a function may declare: the trampoline binds arguments
// into a buffer of this size on the C stack, so a longer signature is refused
// when the function is made.
constexpr Py_ssize_t max_params = 24;

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    Impl impl;
    // name and qualname are always str (the setters refuse anything else);
    // module may be null (deleted), read as None.
    PyObject *name, *qualname, *module, *doc, *dict, *globals, *names, *defaults;
    PyObject *text_signature;
    PyObject *weaklist;
    Py_ssize_t npos;      // positional parameters, positional-only ones included
    Py_ssize_t nposonly;  // positional-only parameters (the first ones)
    Py_ssize_t ndefaults; // trailing positional parameters that have a default
    Py_ssize_t nkwonly;
    uint32_t required; // bit i: named parameter i has no default
    bool has_star, has_starstar;
};

// The one function type of the process.
VELMOR_API PyTypeObject *function_type();

// Make a function object.  `module` supplies __module__ and the globals that
// Args::g reads.  The parameters must form a valid Python signature (at most
// max_params named ones); anything else is refused with SystemError.
VELMOR_API nb::object make_function_from(nb::handle module, const char *name, const char *qualname,
                                         const Param *params, size_t nparams, Impl impl,
                                         const char *doc = nullptr);
// The same from any contiguous container of Param (a vector, an initializer list).
template <typename Params>
nb::object make_function_from(nb::handle module, const char *name, const char *qualname,
                              const Params &params, Impl impl, const char *doc = nullptr) {
    return make_function_from(module, name, qualname, std::data(params), std::size(params), impl,
                              doc);
}

VELMOR_API nb::object make_function(nb::handle module, const char *name, const char *qualname,
                                    std::initializer_list<Param> params, Impl impl,
                                    const char *doc = nullptr);

// Module-level function, stored as a module attribute.
VELMOR_API nb::object def(nb::module_ &m, const char *name, std::initializer_list<Param> params,
                          Impl impl, const char *doc = nullptr);

} // namespace velmor
