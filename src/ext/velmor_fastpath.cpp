// velmor_fastpath.cpp: the runtime library's fast-path guard set-up, the calls in progress counted
// for the exit, the Interpreter-gone check and TclError with Tcl's whole trace (declared in
// velmor_fastpath.h).
#include "velmor_fastpath.h"

#include <atomic>
#include <pthread.h>
#include <time.h>

namespace velmor {

// ---------------------------------------------------------------------------
// Calls in progress, for the process's exit (see velmor_fastpath.h)

static std::atomic<long> g_calls{0}; // outermost calls in progress, every thread
static std::atomic<bool> g_closing{false};
static std::atomic<pthread_t> g_closer{};       // the thread that waits at exit
static thread_local int t_depth = 0;            // this thread's nesting of calls
static thread_local bool t_let_through = false; // held back once already, in vain

static void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A call that starts on another thread once the process is exiting waits
// without the GIL: for good once the interpreter is finalizing (CPython
// would end or hang the thread at its next GIL take anyway), else for at
// most a second, then goes on, and so do the thread's later calls (an exit
// handler may be waiting for this very thread to finish its work).
static void hold_back() {
    PyThreadState *ts = PyEval_SaveThread();
    for (long waited = 0; waited < 1000; ++waited) {
        if (is_finalizing())
            for (;;)
                sleep_ms(1000);
        sleep_ms(1);
    }
    PyEval_RestoreThread(ts);
}

void enter_call() {
    if (t_depth++ > 0)
        return;
    if (g_closing.load(std::memory_order_acquire) && !t_let_through &&
        !pthread_equal(pthread_self(), g_closer.load())) [[unlikely]] {
        hold_back();
        t_let_through = true;
    }
    g_calls.fetch_add(1, std::memory_order_acq_rel);
}

void leave_call() {
    if (--t_depth == 0)
        g_calls.fetch_sub(1, std::memory_order_acq_rel);
}

void wait_for_calls_at_exit(double seconds) {
    g_closer.store(pthread_self());
    g_closing.store(true, std::memory_order_release);
    long own = t_depth > 0 ? 1 : 0;
    for (long waited = 0; waited < (long)(seconds * 1000); ++waited) {
        if (g_calls.load(std::memory_order_acquire) <= own)
            return;
        Py_BEGIN_ALLOW_THREADS sleep_ms(1);
        Py_END_ALLOW_THREADS
    }
}

// ---------------------------------------------------------------------------
// Dict stamps (see velmor_fastpath.h)

#ifndef VELMOR_DICT_VERSION_TAG
namespace detail {
uint64_t dict_epoch = 0;
}
static int dict_watcher = -2; // -2: not yet asked for; -1: none to be had

static int on_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    // Once stamps are given up (0), they stay given up.
    if (detail::dict_epoch)
        ++detail::dict_epoch;
    return 0;
}

void watch_dict(PyObject *d) {
    if (dict_watcher == -2) {
        // CPython has a few watcher slots per interpreter: without one,
        // the stamp stays 0 and nothing is cached.
        dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (dict_watcher < 0) {
            PyErr_Clear();
            dict_watcher = -1;
        } else {
            detail::dict_epoch = 1;
        }
    }
    if (dict_watcher >= 0 && PyDict_Watch(dict_watcher, d) < 0) {
        // Never left half-done: without the watch the stamps would lie.
        PyErr_Clear();
        detail::dict_epoch = 0;
        dict_watcher = -1;
    }
}
#endif

bool FastGuard::shadow_check(PyObject *d) {
    bool ok = true;
    for (const Expect &e : expect_) {
        if (!e.shadowable)
            continue;
        if (PyDict_GetItemWithError(d, e.name)) {
            ok = false;
            break;
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    last_stamp_ = watched_stamp(d);
    last_dict_ = last_stamp_ ? d : nullptr;
    last_ok_ = ok;
    return ok;
}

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
