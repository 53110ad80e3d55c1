// velmor_fastpath.h: dict stamps, the fast-path guard, references to the Interpreter a model object
// belongs to, and the C boundary every call crosses (`guarded`, which counts calls for the exit).
// Included through velmor.h, which every extension module includes first; the checks made on every
// call are inline, the rest is in velmor_fastpath.cpp.
#pragma once

#include "velmor_core.h"

#include <cxxabi.h>

namespace velmor {

// ---------------------------------------------------------------------------
// Dict stamps
//
// A cached answer read from dicts (module globals, an instance dict) stays
// good while none of them changed.  dict_stamp(d) is a number that changes
// whenever `d` changes or goes, provided watch_dict(d) was called before it
// was read; 0 means no such number can be had, and nothing may be cached.
// Before 3.12 it is the dict's own version tag, which every dict keeps; from
// 3.12 (where that tag is deprecated) it counts the changes of every watched
// dict, through CPython's dict watchers, and is 0 for a dict whose changes
// can bypass them (compat.h).  Values kept on a stamp are held, not
// borrowed, where they are objects: a missed change then gives a stale
// answer, never a freed object.
// Whether `d` can have a stamp at all (worth watching).
inline bool stampable(PyObject *d) {
    return !dict_skips_watchers(d);
}
#ifdef VELMOR_DICT_VERSION_TAG
inline void watch_dict(PyObject *) {}
inline uint64_t dict_stamp(PyObject *d) {
    return dict_version_tag(d);
}
#else
namespace detail {
extern VELMOR_API uint64_t dict_epoch; // changed under the GIL only
} // namespace detail
VELMOR_API void watch_dict(PyObject *d);
inline uint64_t dict_stamp(PyObject *d) {
    return dict_skips_watchers(d) ? 0 : detail::dict_epoch;
}
#endif

// The stamp of `d` for an answer about to be kept: `d` is watched first;
// 0 when it can have none.
inline uint64_t watched_stamp(PyObject *d) {
    if (!stampable(d))
        return 0;
    watch_dict(d);
    return dict_stamp(d);
}

// ---------------------------------------------------------------------------
// Fast-path guard
//
// A fast path does directly what Python's generic protocol would do for an
// object of one of our classes: build it, look up one of its methods and call
// it, read an attribute.  It may run only while the protocol would reach the
// very code the path stands in for; otherwise the general way runs, and with
// it whatever the user put in place.  One guard decides this for every fast
// path, from everything that can redirect the protocol:
//   - the type's tp_new (constructing paths only) and tp_getattro are the
//     stock class's, so a patched or inherited __new__ or __getattribute__
//     takes the general way;
//   - __getattribute__, __getattr__ and every named attribute resolve on the
//     type to the stock class's objects (absent where the stock has none):
//     subclass overrides and class attributes patched later both show;
//   - per object, no named attribute an instance can shadow (a plain name
//     whose class value is not a data descriptor) is in the instance dict.
// The type part is cached on (type, version tag): Python gives a type a new
// tag whenever it or one of its bases changes, so a patch is seen at once.
class FastGuard {
public:
    FastGuard() = default;
    FastGuard(const FastGuard &) = delete;
    FastGuard &operator=(const FastGuard &) = delete;
    // A guard lives in a module's state, which goes with the module, with
    // the GIL held.
    ~FastGuard() {
        for (const Expect &e : expect_) {
            Py_DECREF(e.name);
            Py_XDECREF(e.value);
        }
    }

    // `stock`: the class the path is written for, complete (methods in
    // place).  `names`: the attributes the path stands in for.  With
    // `construct`, the path builds instances: tp_new, __new__ and __init__
    // are checked too, and so is the metaclass's call.
    //
    // `attrs` are looked up on the object as attributes (so its own dict
    // can shadow them), `type_only` only on its type: special methods, and
    // instance fields that the path reads from the instance dict itself.
    VELMOR_API void init(PyTypeObject *stock, std::initializer_list<const char *> attrs,
                         std::initializer_list<const char *> type_only = {},
                         bool construct = false);

    // Whether objects of type `tp` may take the fast path (the instance dict
    // aside).
    bool type_ok(PyTypeObject *tp) {
        bool valid = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
        if (valid)
            for (const Seen &e : seen_)
                if (e.tp == tp && e.tag == tp->tp_version_tag)
                    return e.ok;
        bool ok = tp->tp_getattro == getattro_ &&
                  (!construct_ || (tp->tp_new == new_ && Py_TYPE(tp)->tp_call == meta_call_));
        for (const Expect &e : expect_) {
            if (!ok)
                break;
            ok = type_lookup(tp, e.name) == e.value;
        }
        // The lookups above assign a tag if the type had none.
        if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
            seen_[next_++ % n_seen] = Seen{tp, tp->tp_version_tag, ok};
        return ok;
    }

    // Whether `self` may take the fast path: its type passes and its own
    // dict shadows none of the named attributes.
    bool ok(PyObject *self) {
        if (!type_ok(Py_TYPE(self)))
            return false;
        if (!any_shadowable_)
            return true;
        PyObject **dp = instance_dict_ptr(self);
        PyObject *d = dp ? *dp : nullptr;
        if (!d || PyDict_GET_SIZE(d) == 0)
            return true;
        // The answer for the last dict asked, while it is unchanged.
        uint64_t stamp = dict_stamp(d);
        if (stamp && d == last_dict_ && stamp == last_stamp_)
            return last_ok_;
        return shadow_check(d);
    }

private:
    VELMOR_API bool shadow_check(PyObject *d);
    void expect(PyTypeObject *stock, const char *n, bool attr);
    struct Expect {
        PyObject *name, *value;
        bool shadowable;
    };
    struct Seen {
        PyTypeObject *tp; // compared only, never dereferenced
        unsigned int tag;
        bool ok;
    };
    static constexpr unsigned n_seen = 8;
    std::vector<Expect> expect_;
    getattrofunc getattro_ = nullptr;
    newfunc new_ = nullptr;
    ternaryfunc meta_call_ = nullptr;
    bool construct_ = false, any_shadowable_ = false;
    Seen seen_[n_seen] = {};
    unsigned next_ = 0;
    PyObject *last_dict_ = nullptr; // compared only, never dereferenced
    uint64_t last_stamp_ = 0;
    bool last_ok_ = false;
};

// ---------------------------------------------------------------------------
// Interpreter references
//
// Objects bound to an interpreter keep it through a weak proxy.  A dead one
// says why in words, keeping the type Python gives it.
#define VELMOR_INTERPRETER_GONE                                                                    \
    "the Interpreter this object belongs to no longer exists; keep a reference to it"

// Raise that ReferenceError when `tcl` is a weak proxy whose referent is gone.
inline void check_alive(nb::handle tcl) {
    if (!PyWeakref_CheckProxy(tcl.ptr()))
        return;
    PyObject *o = nullptr;
    int r = PyWeakref_GetRef(tcl.ptr(), &o);
    Py_XDECREF(o);
    if (r < 0)
        throw nb::python_error();
    if (r == 0)
        raise(PyExc_ReferenceError, VELMOR_INTERPRETER_GONE);
}

#define VELMOR_INTERPRETER_CLOSED "the Interpreter is closed"

// Whether the interpreter behind the reference `tcl` (an Interpreter or a
// weak proxy to one) is gone or closed: its tk is then the closed stand-in.
VELMOR_API bool interp_gone_or_closed(nb::handle tcl);

// obj.tcl, checked as above.
inline nb::object live_tcl(nb::handle obj) {
    nb::object tcl = get_attr(obj, INTERNED("tcl"));
    check_alive(tcl);
    return tcl;
}

// tcl.<name> for the interpreter reference `tcl`: a weak proxy forwards the
// lookup to its referent, so a live one is looked through here, and the
// referent's plain instance attribute read as velmor::instance_attr reads it
// (an Interpreter's class has a __getattr__ hook, which makes CPython's own
// lookup the slow one).  A dead proxy raises as the proxy itself would.
inline nb::object tcl_attr(nb::handle tcl, nb::handle name) {
    if (PyWeakref_CheckProxy(tcl.ptr())) {
        PyObject *o = nullptr;
        if (PyWeakref_GetRef(tcl.ptr(), &o) > 0)
            return instance_attr(nb::steal(o), name);
        PyErr_Clear();
    }
    return get_attr(tcl, name);
}

// The pending exception, taken out of the error indicator (normalized, its
// traceback attached), or null when none is set.
inline nb::object fetch_error() {
    return nb::steal(take_raised_exception());
}

// With a TclError pending: raise tclerror(interp.vars["::errorInfo"]) with
// chaining suppressed, so the message is Tcl's whole trace.  If reading
// errorInfo fails (a library redefined ::set, too many nested evaluations),
// the trace is the failing call's own -errorinfo field, so the original
// failure is never lost; only an interruption (KeyboardInterrupt, a signal
// handler's exception, SystemExit) raised by the read propagates instead,
// with the TclError as its context.
[[noreturn]] VELMOR_API void raise_error_info(nb::handle interp, nb::handle tclerror);

// The package's calls in progress, counted for the process's exit.  On
// CPython 3.10 to 3.13 a thread that takes the GIL back once the
// interpreter is finalizing is ended with pthread_exit, whose unwinding
// runs the destructors of C++ frames without the GIL (a crash): a daemon
// thread inside a call of the package that went into Tcl is one.  So the
// exit waits a little for the calls on other threads to end, and a call
// another thread starts after that is held back (velmor_fastpath.cpp).
VELMOR_API void enter_call();
VELMOR_API void leave_call();
// At exit (an atexit hook, on the thread that finalizes): from now on calls
// on other threads are held back; wait up to `seconds` for those in
// progress to end.
VELMOR_API void wait_for_calls_at_exit(double seconds);

class CallScope {
public:
    CallScope() { enter_call(); }
    ~CallScope() { leave_call(); }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

// Run `body` (returning a new reference or null with an error set) at a C
// boundary: every C++ exception becomes a Python exception, so nothing but
// a Python error ever reaches the interpreter.  `translated` is the part
// that translates, for the C entry points other modules' code calls (in a
// call of the package already counted); `guarded` also counts the call.
template <typename F> PyObject *translated(F &&body) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        // A thread that is ending (CPython ends a daemon thread that wants
        // the GIL during finalization with pthread_exit) unwinds through
        // here: caught, it would go on without a thread state and crash.
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::cast_error &e) {
        PyErr_SetString(PyExc_TypeError, e.what() && *e.what() ? e.what() : "conversion failed");
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

template <typename F> PyObject *guarded(F &&body) {
    CallScope scope;
    return translated(std::forward<F>(body));
}

} // namespace velmor
