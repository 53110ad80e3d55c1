// stop.cpp: stopping Tcl that runs too long, on a signal that has a Python
// handler or when a time limit (TimeLimit) expires; part of `internal`.
//
// How.  Tcl_CancelEval(interp, message, 0, TCL_CANCEL_UNWIND) makes what an
// interpreter runs fail and unwind past every `catch`.  Cancelling an
// interpreter that is not running would leave the cancellation to its next,
// unrelated evaluation, so whether to cancel is decided on the
// interpreter's own thread, inside Tcl: every Tcl thread with an Interpreter
// has an async handler of ours (Tcl_AsyncCreate), which Tcl runs at its next
// safe point (after each command and every few bytecodes, inside vwait and
// update, between the 500 ms slices of a blocking `after ms`).  The handler
// cancels that thread's interpreters that are active, and only when a
// signal or an expired time limit asks for it.
//
// One helper thread per process (started on first use) marks the handlers;
// Tcl_AsyncMark is safe from any thread.  It waits on a pipe and sleeps
// until the earliest deadline.  Signals reach it through Python's own C
// signal handler, which writes the signal's number to the "wakeup fd": the
// package sets that (signal.set_wakeup_fd) to the pipe when an Interpreter
// is made on the thread Python runs signal handlers on, and forwards every
// byte to the fd that was set before (asyncio's, say).  So no handler of the
// user's is replaced (signal.getsignal() shows theirs), the signal handler
// itself does only what Python's does, the helper thread touches no Python
// object and runs no Tcl script, and the Python handler runs once the call
// is back in Python: the package runs it at once (PyErr_CheckSignals), so
// that its exception comes from the call that was stopped.
//
// Everything here that the helper thread reads is the process's, never
// freed: the helper may outlive the module.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace stop {
namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// One active time limit.
struct Limit {
    uint64_t id;
    double deadline; // CLOCK_MONOTONIC seconds
    std::string message;
    bool expired = false;
};

// What a Tcl thread with Interpreters has here.
struct ThreadStop {
    Tcl_AsyncHandler async = nullptr;
    // The package's Tcl interpreters of this thread; only this thread
    // touches the list.
    std::vector<Tcl_Interp *> interps;
    // The thread's active limits, innermost last (under g_lock).
    std::vector<Limit> limits;
    // Whether one of `limits` expired: read on every call, without the lock.
    std::atomic<bool> expired{false};
    // Whether one of `interps` was cancelled and may still carry the flags
    // (owner thread only).
    bool cancelled = false;
};

// Never destroyed (see the top of the file).
std::mutex &g_lock = *new std::mutex();
std::vector<ThreadStop *> &g_threads = *new std::vector<ThreadStop *>(); // under g_lock
bool g_helper_running = false;                                           // under g_lock
int g_pipe[2] = {-1, -1};                                                // made under g_lock
uint64_t g_next_limit = 1;                                               // under g_lock

// The thread Python runs signal handlers on, once the wakeup fd is ours.
std::atomic<ThreadStop *> g_main{nullptr};
// Signals the helper saw, and how many of them the main thread has since
// handed to Python: the handler cancels only for signals not yet handled.
std::atomic<unsigned> g_signals{0};
std::atomic<unsigned> g_handled{0};
std::atomic<int> g_last_signal{0};

// The wakeup fd that was set before ours, and what it was then: a byte is
// forwarded only while that fd is still the same file.
struct Chain {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
Chain g_chain; // under g_lock

void forward(const Chain &c, unsigned char byte) {
    struct stat now;
    if (c.fd < 0 || fstat(c.fd, &now) != 0 || now.st_dev != c.dev || now.st_ino != c.ino)
        return;
    ssize_t r = write(c.fd, &byte, 1);
    (void)r; // full or closed: as Python's own handler, nothing to do
}

void mark(ThreadStop *ts) {
    if (ts->async)
        Tcl_AsyncMark(ts->async);
}

// The helper thread.
void helper_main(int rfd) {
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            double next = INFINITY;
            for (ThreadStop *ts : g_threads)
                for (const Limit &l : ts->limits)
                    if (!l.expired)
                        next = std::min(next, l.deadline);
            if (next != INFINITY) {
                double ms = std::ceil((next - now_seconds()) * 1000.0);
                timeout = ms <= 0 ? 0 : ms >= (double)INT_MAX ? INT_MAX : (int)ms;
            }
        }
        pollfd p = {rfd, POLLIN, 0};
        int ready = poll(&p, 1, timeout);
        unsigned char buf[256];
        bool signalled = false;
        if (ready > 0) {
            ssize_t n;
            while ((n = read(rfd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> hold(g_lock);
                for (ssize_t i = 0; i < n; ++i) {
                    if (!buf[i])
                        continue; // our own wake-up: the deadlines changed
                    signalled = true;
                    g_last_signal.store(buf[i], std::memory_order_relaxed);
                    forward(g_chain, buf[i]);
                }
            }
        }
        std::lock_guard<std::mutex> hold(g_lock);
        if (signalled) {
            g_signals.fetch_add(1, std::memory_order_release);
            if (ThreadStop *m = g_main.load())
                mark(m);
        }
        double now = now_seconds();
        for (ThreadStop *ts : g_threads) {
            bool newly = false;
            for (Limit &l : ts->limits) {
                if (!l.expired && l.deadline <= now) {
                    l.expired = true;
                    newly = true;
                }
            }
            if (newly) {
                ts->expired.store(true);
                mark(ts);
            }
        }
    }
}

ThreadStop *t_stop_of_this_thread();

// Wake the helper so that it reads the deadlines again.
void wake_helper() {
    unsigned char zero = 0;
    if (g_pipe[1] >= 0) {
        ssize_t r = write(g_pipe[1], &zero, 1);
        (void)r; // a full pipe wakes it all the same
    }
}

// Our pipe in a forked child: its wakeup fd still names it, and no helper
// reads it there, so it is never chained to.
int g_stale_fd = -1;

void after_fork_child() {
    // Only the forking thread lives on: no helper (the next watch() or
    // limit starts one, with a pipe of its own), and the other threads'
    // handlers are not ours to mark.  The old pipe stays open: Python may
    // still write to it, and its number must not go to another file.
    g_lock.unlock();
    g_helper_running = false;
    g_stale_fd = g_pipe[1];
    g_pipe[0] = g_pipe[1] = -1;
    ThreadStop *mine = t_stop_of_this_thread();
    g_threads.clear();
    if (mine)
        g_threads.push_back(mine);
    if (g_main.load() != mine)
        g_main.store(nullptr);
}

// Under g_lock.
void ensure_helper() {
    if (g_helper_running)
        return;
    static bool fork_handler = false;
    if (!fork_handler) {
        pthread_atfork(
            [] {
                g_lock.lock();
            },
            [] {
                g_lock.unlock();
            },
            after_fork_child);
        fork_handler = true;
    }
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    // The helper takes no signal: the kernel gives a process's signals to a
    // thread that does not block them, and one given to the helper would
    // not interrupt the main thread's blocking call (a sleep, a read).  It
    // inherits the mask it is started with.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread(helper_main, g_pipe[0]).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    g_helper_running = true;
}

// Cancel `interp` with `message`, unwinding.
void cancel(Tcl_Interp *interp, const std::string &message) {
    Tcl_CancelEval(interp, Tcl_NewStringObj(message.c_str(), (Tcl_Size)message.size()), nullptr,
                   TCL_CANCEL_UNWIND);
}

std::string signal_message() {
    int sig = g_last_signal.load(std::memory_order_relaxed);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    const char *name = sigabbrev_np(sig);
    if (name)
        return std::string("Tcl evaluation interrupted by signal SIG") + name;
#endif
    return "Tcl evaluation interrupted by signal " + std::to_string(sig);
}

// The message of the limit of `ts` that expired first.
std::string expired_message(ThreadStop *ts) {
    std::lock_guard<std::mutex> hold(g_lock);
    const Limit *first = nullptr;
    for (const Limit &l : ts->limits)
        if (l.expired && (!first || l.deadline < first->deadline))
            first = &l;
    return first ? first->message : std::string();
}

// The async handler: on the interpreter's thread, inside Tcl, no GIL.
int on_async(ClientData cd, Tcl_Interp *interp, int code) {
    ThreadStop *ts = (ThreadStop *)cd;
    std::string message;
    if (ts->expired.load())
        message = expired_message(ts);
    if (message.empty() && ts == g_main.load() &&
        g_signals.load(std::memory_order_acquire) != g_handled.load(std::memory_order_acquire))
        message = signal_message();
    if (message.empty())
        return code;
    // An interpreter is running a script when Tcl says it is active, and
    // also when it is the one Tcl runs this for: between the commands of a
    // top-level script its nesting level is 0.
    bool done = false;
    for (Tcl_Interp *i : ts->interps) {
        if (i == interp || Tcl_InterpActive(i)) {
            cancel(i, message);
            ts->cancelled = true;
            done = done || i == interp;
        }
    }
    // The interpreter Tcl runs this for, when it is none of ours (a child
    // interpreter's parent is ours and was cancelled with it).
    if (interp && !done) {
        cancel(interp, message);
        ts->cancelled = true;
    }
    return code;
}

void unwatch(ClientData cd, Tcl_Interp *interp) {
    ThreadStop *ts = (ThreadStop *)cd;
    auto &v = ts->interps;
    v.erase(std::remove(v.begin(), v.end(), interp), v.end());
}

// A thread that ends takes its handler with it (Tcl wants it deleted on
// its own thread), so the helper can never mark a dead thread's handler.
struct ThreadStopHolder {
    ThreadStop *ts = nullptr;
    ~ThreadStopHolder() {
        if (!ts)
            return;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_threads.erase(std::remove(g_threads.begin(), g_threads.end(), ts), g_threads.end());
            ThreadStop *self = ts;
            g_main.compare_exchange_strong(self, nullptr);
        }
        for (Tcl_Interp *i : ts->interps)
            Tcl_DontCallWhenDeleted(i, unwatch, ts);
        Tcl_AsyncDelete(ts->async);
        delete ts;
    }
};
thread_local ThreadStopHolder t_stop;

ThreadStop *t_stop_of_this_thread() {
    return t_stop.ts;
}

// This thread's ThreadStop, made on first use, with the helper running.
ThreadStop *this_thread() {
    ThreadStop *ts = t_stop.ts;
    if (!ts) {
        ts = new ThreadStop();
        ts->async = Tcl_AsyncCreate(on_async, ts);
        t_stop.ts = ts;
        std::lock_guard<std::mutex> hold(g_lock);
        g_threads.push_back(ts);
    }
    std::lock_guard<std::mutex> hold(g_lock);
    ensure_helper();
    return ts;
}

// Make the wakeup fd ours when this is the thread Python runs signal
// handlers on (signal.set_wakeup_fd refuses any other with ValueError).
void take_wakeup_fd(ThreadStop *ts) {
    int fd;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        fd = g_pipe[1];
    }
    nb::object set = velmor::import("_signal").attr("set_wakeup_fd");
    PyObject *args[] = {nullptr, nb::int_(fd).ptr(), Py_False};
    nb::object kw = nb::make_tuple("warn_on_full_buffer");
    PyObject *r =
        PyObject_Vectorcall(set.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        return;
    }
    long old = PyLong_AsLong(r);
    Py_DECREF(r);
    if (old == -1 && PyErr_Occurred())
        throw nb::python_error();
    std::lock_guard<std::mutex> hold(g_lock);
    if (old != fd) {
        g_chain = Chain();
        struct stat st;
        if (old >= 0 && old != g_stale_fd && fstat((int)old, &st) == 0)
            g_chain = Chain{(int)old, st.st_dev, st.st_ino};
    }
    g_main.store(ts);
}

// Once a cancelled interpreter has unwound to the top, its flags go (see
// tcl_private.cpp); one still running (a call from a callback failed, the
// outer evaluation goes on unwinding) keeps them.
void clear_stale(ThreadStop *ts) {
    bool running = false;
    for (Tcl_Interp *i : ts->interps) {
        if (Tcl_InterpActive(i))
            running = true;
        else
            tcl_private::reset_cancellation(i);
    }
    ts->cancelled = running;
}

[[noreturn]] void raise_timeout(ThreadStop *ts) {
    velmor::raise(PyExc_TimeoutError, expired_message(ts).c_str());
}

} // namespace

void watch(Tcl_Interp *interp) {
    ThreadStop *ts = this_thread();
    if (std::find(ts->interps.begin(), ts->interps.end(), interp) == ts->interps.end()) {
        ts->interps.push_back(interp);
        Tcl_CallWhenDeleted(interp, unwatch, ts);
    }
    take_wakeup_fd(ts);
}

void on_entry() {
    ThreadStop *ts = t_stop.ts;
    if (!ts) [[likely]]
        return;
    if (ts->cancelled) [[unlikely]]
        clear_stale(ts);
    if (ts == g_main.load(std::memory_order_relaxed)) {
        unsigned seen = g_signals.load(std::memory_order_acquire);
        if (seen != g_handled.load(std::memory_order_relaxed)) {
            g_handled.store(seen, std::memory_order_release);
            if (PyErr_CheckSignals() < 0)
                throw nb::python_error();
        }
    }
    if (ts->expired.load(std::memory_order_relaxed)) [[unlikely]]
        raise_timeout(ts);
}

void after_failure(Tcl_Interp *interp, bool evaluated) {
    // The failing call's interpreter, back at the top, runs its next
    // evaluation afresh, whatever cancelled it.
    if (interp && !Tcl_InterpActive(interp))
        tcl_private::reset_cancellation(interp);
    ThreadStop *ts = t_stop.ts;
    if (!ts || !PyErr_Occurred())
        return;
    if (ts->cancelled)
        clear_stale(ts);
    nb::object exc = velmor::fetch_error();
    try {
        if (ts->expired.load() && PyObject_TypeCheck(exc.ptr(), (PyTypeObject *)PyExc_Exception) &&
            !PyObject_TypeCheck(exc.ptr(), (PyTypeObject *)PyExc_TimeoutError)) {
            // The cause reads as the trace of where Tcl was stopped.
            if (evaluated) {
                nb::object info = nb::steal(PyObject_GetAttrString(exc.ptr(), "errorinfo"));
                if (info.is_valid() && PyUnicode_Check(info.ptr())) {
                    nb::object args = nb::make_tuple(info);
                    if (PyObject_SetAttrString(exc.ptr(), "args", args.ptr()) < 0)
                        throw nb::python_error();
                } else {
                    PyErr_Clear();
                }
            }
            nb::object timeout = velmor::make_exc(nb::handle(PyExc_TimeoutError),
                                                  nb::str(expired_message(ts).c_str()));
            PyException_SetCause(timeout.ptr(), exc.release().ptr());
            velmor::set_raised_exception(timeout.release().ptr());
            return;
        }
        if (ts == g_main.load() && PyErr_CheckSignals() < 0) {
            nb::object handler_exc = velmor::fetch_error();
            PyException_SetContext(handler_exc.ptr(), exc.release().ptr());
            velmor::set_raised_exception(handler_exc.release().ptr());
            return;
        }
    } catch (abi::__forced_unwind &) {
        throw; // the thread is ending (see velmor::guarded)
    } catch (...) {
        PyErr_Clear();
    }
    if (exc.is_valid())
        velmor::set_raised_exception(exc.release().ptr());
}

bool stopping() {
    ThreadStop *ts = t_stop.ts;
    return ts && ts->cancelled;
}

int after_callback(Tcl_Interp *interp, int code, bool abort) {
    // Tcl runs the async handlers right after the command returns, so a
    // limit or a signal needs nothing here; an interruption raised in the
    // callback must not be caught by the Tcl code that called it.
    if (abort) {
        Tcl_CancelEval(interp, Tcl_DuplicateObj(Tcl_GetObjResult(interp)), nullptr,
                       TCL_CANCEL_UNWIND);
        if (ThreadStop *ts = t_stop.ts)
            ts->cancelled = true;
    }
    return code;
}

// ---------------------------------------------------------------------------
// TimeLimit

namespace {

nb::object limit_init(velmor::Args &a) {
    auto [self, interpreter, seconds] = a.params<3>();
    PyObject *app = internal::app_of(interpreter.ptr());
    internal::check_app(app);
    if (PyBool_Check(seconds.ptr()) ||
        !(PyLong_Check(seconds.ptr()) || PyFloat_Check(seconds.ptr()))) {
        PyErr_Format(PyExc_TypeError, "time limit must be a number of seconds, not %s",
                     Py_TYPE(seconds.ptr())->tp_name);
        throw nb::python_error();
    }
    double s = PyFloat_AsDouble(seconds.ptr());
    if (s == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    if (!(s > 0)) {
        nb::object msg = velmor::checked(
            PyUnicode_FromFormat("time limit must be more than 0 seconds, not %R", seconds.ptr()));
        velmor::raise(PyExc_ValueError, msg);
    }
    velmor::set_attr(self, INTERNED("seconds"), seconds);
    velmor::set_attr(self, INTERNED("expired"), nb::handle(Py_False));
    // The thread, not the application: an object that outlives its
    // Interpreter must not keep the Tcl interpreter (see let_go).
    velmor::set_attr(self, INTERNED("_thread"),
                     velmor::checked(PyLong_FromVoidPtr((void *)Tcl_GetCurrentThread())));
    velmor::set_attr(self, INTERNED("_id"), nb::none());
    return nb::none();
}

nb::object limit_enter(velmor::Args &a) {
    nb::handle self = a.param();
    void *owner = PyLong_AsVoidPtr(velmor::get_attr(self, INTERNED("_thread")).ptr());
    if (!owner && PyErr_Occurred())
        throw nb::python_error();
    if ((Tcl_ThreadId)owner != Tcl_GetCurrentThread())
        velmor::raise(PyExc_RuntimeError, "Calling Tcl from different apartment");
    if (!velmor::get_attr(self, INTERNED("_id")).is_none())
        velmor::raise(PyExc_RuntimeError, "this time limit is in use already");
    nb::object seconds = velmor::get_attr(self, INTERNED("seconds"));
    double s = PyFloat_AsDouble(seconds.ptr());
    if (s == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    nb::object text = velmor::str(seconds);
    const char *utf8 = PyUnicode_AsUTF8(text.ptr());
    if (!utf8)
        throw nb::python_error();
    std::string message = std::string("Tcl evaluation exceeded the time limit of ") + utf8 + " s";
    ThreadStop *ts = this_thread();
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        id = g_next_limit++;
        ts->limits.push_back(Limit{id, now_seconds() + s, message});
    }
    wake_helper();
    velmor::set_attr(self, INTERNED("expired"), nb::handle(Py_False));
    velmor::set_attr(self, INTERNED("_id"), nb::steal(PyLong_FromUnsignedLongLong(id)));
    return nb::borrow(self);
}

nb::object limit_exit(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object id_obj = velmor::get_attr(self, INTERNED("_id"));
    if (id_obj.is_none())
        return nb::borrow(Py_False);
    uint64_t id = PyLong_AsUnsignedLongLong(id_obj.ptr());
    if (id == (uint64_t)-1 && PyErr_Occurred())
        throw nb::python_error();
    bool expired = false;
    {
        // Normally this thread's; the ids are the process's, so a limit
        // left on another thread goes all the same.
        std::lock_guard<std::mutex> hold(g_lock);
        for (ThreadStop *ts : g_threads) {
            auto &v = ts->limits;
            auto it = std::find_if(v.begin(), v.end(), [&](const Limit &l) {
                return l.id == id;
            });
            if (it == v.end())
                continue;
            expired = it->expired;
            v.erase(it);
            bool any = false;
            for (const Limit &l : v)
                any = any || l.expired;
            ts->expired.store(any);
            break;
        }
    }
    velmor::set_attr(self, INTERNED("_id"), nb::none());
    velmor::set_attr(self, INTERNED("expired"), nb::handle(expired ? Py_True : Py_False));
    return nb::borrow(Py_False);
}

nb::object limit_repr(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object seconds = velmor::get_attr(self, INTERNED("seconds"));
    return velmor::checked(PyUnicode_FromFormat("<TimeLimit %S s>", seconds.ptr()));
}

} // namespace

void register_time_limit(nb::module_ &m) {
    velmor::ClassBuilder cls(m, "TimeLimit");
    cls.def("__init__", {velmor::arg("self"), velmor::arg("interpreter"), velmor::arg("seconds")},
            limit_init, "A time limit of `seconds` for the Tcl work of the interpreter's thread.");
    cls.def("__enter__", {velmor::arg("self")}, limit_enter,
            "Start the limit: Tcl work still running when it expires is cancelled\n"
            "and raises TimeoutError.");
    cls.def("__exit__",
            {velmor::arg("self"), velmor::arg("exc_type"), velmor::arg("exc_value"),
             velmor::arg("traceback")},
            limit_exit, "End the limit; `expired` then tells whether it expired.");
    cls.def("__repr__", {velmor::arg("self")}, limit_repr);
    m.attr("TimeLimit") = cls.build(
        nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
        "A context manager that limits how long the Tcl work inside its block may run.\n\n"
        "Tcl work of the interpreter's thread still running when the limit expires\n"
        "(an eval, a proxy or command call, vwait, after, update, Tcl called back\n"
        "from a callback) is cancelled and unwinds past every Tcl `catch`; the\n"
        "call raises TimeoutError, whose __cause__ is the TclError with Tcl's trace\n"
        "of where it was stopped.  Tcl work started in the block after the limit\n"
        "expired raises TimeoutError at once.  Nested limits: the earliest\n"
        "deadline wins.");
}

} // namespace stop
