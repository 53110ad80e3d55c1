// internal.cpp: the `internal` module itself: Tcl's stubs table, the thread
// check every module applies before it touches an interpreter, the C entry
// points of the capsule, and registration.  Text conversion, list splitting,
// Tcl error fields and the layer around Python callbacks, closing an
// application, and Tcl's exit are in internal_*.cpp; stop.cpp (stopping
// running Tcl) and tcl_private.cpp (Tcl's internal stubs) are part of the
// module too.
//
// One Tcl library per process: the one _tkinter loaded.  The stubs table is
// filled once, while this module initialises, from a short-lived interpreter
// that _tkinter creates (never from a second copy of libtcl), so that no code
// path can reach Tcl before it is ready.  No script is evaluated from here
// with the C API: a script could reach a Python command registered through
// tkinter and break tkinter's thread-state bookkeeping; what runs in Tcl
// goes through the application object (tkinter's own calls).
//
// Threads.  These are the rules, enforced by check_app() below:
//  - A Tcl interpreter belongs to the thread that created it (tkinter's
//    "apartment").  Every entry point of the package that touches an
//    interpreter first checks that the caller is that thread, and raises the
//    RuntimeError tkinter raises ("Calling Tcl from different apartment")
//    otherwise: through tkinter some calls would wait for a main loop and
//    others (getint, getboolean, Tcl_ResetResult) would change the owner's
//    interpreter under it.
//  - List splitting on text touches no interpreter at all: Tcl_SplitList
//    runs without one, and the message for a malformed list is built here
//    by Tcl's own rules.  It keeps no Tcl state per thread, so it may be used
//    from any thread, and short-lived threads leave nothing behind.
//  - A Tcl_Obj carries no owner; reading one is the caller's business, as it
//    is for tkinter's own Tcl_Obj methods.
#include "internal_impl.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::internal_mod {

// ---------------------------------------------------------------------------
// Stubs and the thread check

// The modules serve the Tcl major version whose headers they were built
// with: another major's stubs table and objects have another layout, and
// this stub library cannot even safely ask another major's interpreter.
// So tkinter's Tcl is asked its version first, through tkinter.
static void check_tcl_major(nb::handle app) {
    nb::str level(app.attr("globalgetvar")("tcl_patchLevel"));
    const char *text = level.c_str();
    char *end = nullptr;
    long major = std::strtol(text, &end, 10);
    if (end == text || major != TCL_MAJOR_VERSION)
        velmor::raise(PyExc_ImportError,
                      nb::str("velmor.tcl was built for Tcl " TCL_VERSION " (" TCL_PATCH_LEVEL
                              ") but tkinter runs Tcl {}: it needs a build against that Tcl's "
                              "headers, or a Python whose tkinter runs Tcl " TCL_VERSION)
                          .format(level));
}

// Fill the stubs table and check the application layout on a short-lived
// application that _tkinter creates (no Tk).  Raises ImportError.
static void init_stubs(InternalState &s) {
    nb::object create = velmor::import("_tkinter").attr("create");
    // create(screenName, baseName, className, interactive, wantobjects, wantTk)
    nb::object app = create(nb::none(), "velmor", "Tk", false, true, false);
    if (Py_TYPE(app.ptr()) != as_type(s.tkapp_type))
        velmor::raise(PyExc_ImportError, "_tkinter.create() did not return a tkapp object");
    void *addr = PyLong_AsVoidPtr(app.attr("interpaddr")().ptr());
    if (!addr)
        throw nb::python_error();
    Tcl_Interp *interp = (Tcl_Interp *)addr;
    check_tcl_major(app);
    if (!Tcl_InitStubs(interp, TCL_VERSION, 0))
        velmor::raise(PyExc_ImportError, "velmor.tcl.internal needs Tcl " TCL_VERSION " or later");
    const TkappHead *head = (const TkappHead *)app.ptr();
    bool threaded = Tcl_GetVar2Ex(interp, "tcl_platform", "threaded", TCL_GLOBAL_ONLY) != nullptr;
    if (head->interp != interp || head->threaded != (int)threaded ||
        head->thread_id != Tcl_GetCurrentThread())
        velmor::raise(PyExc_ImportError, "unexpected layout of the _tkinter application object");
}

thread_local ThreadTcl t_tcl;

void first_use_of_tcl() {
    t_tcl.used = true;
    // Without the module nothing tells the importing thread apart: leave
    // the thread's Tcl state alone then.
    const InternalState *s = ModuleState<InternalState>::current;
    t_tcl.foreign = s && Tcl_GetCurrentThread() != s->import_thread;
}

// Raise tkinter's RuntimeError unless the calling thread may use the
// application object `app` (exactly a tkapp).  See the rules above.
// Applications let go of on a thread other than their owner's: the cyclic
// garbage collector runs on whichever thread happens to allocate, and
// tkinter's deallocation would delete the Tcl interpreter right there,
// which Tcl answers with a panic (an interpreter's async handlers belong to
// its thread).  So an Interpreter's finalizer running on another thread
// parks the last reference here instead, and the owner's thread lets go of
// it the next time it passes the thread check.  Each thread rescans only
// after something new was parked (the generation count changed).  The list
// is the process's, not module state: a thread's end reads it, and that can
// come after the module is gone.
struct Parked {
    Tcl_ThreadId owner;
    PyObject *app;
};
// Never destroyed: a thread's end may still take the lock after static
// destructors ran, and what the lists hold at exit stays held (and
// reachable) to the very end, like any object alive then.
static std::mutex &g_parked_lock = *new std::mutex();
static std::vector<Parked> &g_parked = *new std::vector<Parked>();
static std::atomic<unsigned> g_parked_generation{0};
static thread_local unsigned t_parked_seen = 0;

bool owned_elsewhere(PyObject *app) {
    const TkappHead *head = (const TkappHead *)app;
    return head->threaded && head->thread_id != Tcl_GetCurrentThread();
}

static void park_app(PyObject *app) {
    std::lock_guard<std::mutex> hold(g_parked_lock);
    g_parked.push_back({((const TkappHead *)app)->thread_id, Py_NewRef(app)});
    g_parked_generation.fetch_add(1, std::memory_order_release);
}

// A thread that ends leaves what it parked for good: no other thread may
// delete those interpreters, and one that is given the same thread id later
// must not take them for its own.
static std::vector<PyObject *> &g_orphans = *new std::vector<PyObject *>();

// Moves what the calling thread parked from the list to `out`; the caller
// holds g_parked_lock.
static void take_own_parked(std::vector<PyObject *> &out) {
    Tcl_ThreadId self = Tcl_GetCurrentThread();
    size_t kept = 0;
    for (const Parked &p : g_parked) {
        if (p.owner == self)
            out.push_back(p.app);
        else
            g_parked[kept++] = p;
    }
    g_parked.resize(kept);
}

void orphan_parked() {
    std::lock_guard<std::mutex> hold(g_parked_lock);
    take_own_parked(g_orphans);
}

void orphan(std::vector<PyObject *> &apps) {
    std::lock_guard<std::mutex> hold(g_parked_lock);
    g_orphans.insert(g_orphans.end(), apps.begin(), apps.end());
    apps.clear();
}

// An application whose Interpreter is gone but that something else still
// references (a kept `interp.tk`, a frame in a kept traceback) would be
// freed wherever that last reference goes: in a reference cycle, on
// whichever thread the collector runs.  So its owner's thread keeps one
// reference of its own (`app`'s, stolen) and lets go of it at a later
// thread check, once that is the only one left.
static void let_go(PyObject *app) {
    if (Py_REFCNT(app) == 1) {
        Py_DECREF(app);
        return;
    }
    t_tcl.held.push_back(app);
}

// The owner's side of let_go (GIL held), keeping any pending exception.
static void release_held() {
    std::vector<PyObject *> &held = t_tcl.held;
    std::vector<PyObject *> last;
    size_t kept = 0;
    for (PyObject *app : held) {
        if (Py_REFCNT(app) == 1)
            last.push_back(app);
        else
            held[kept++] = app;
    }
    held.resize(kept);
    if (last.empty())
        return;
    PyObject *pending = velmor::take_raised_exception();
    for (PyObject *app : last)
        Py_DECREF(app); // no Python command is left to run
    if (pending)
        velmor::set_raised_exception(pending);
}

// The owner's side (GIL held): close and let go of what this thread's
// applications left parked, keeping any pending exception as it is.
static void release_parked() {
    unsigned generation = g_parked_generation.load(std::memory_order_acquire);
    if (generation == t_parked_seen) [[likely]]
        return;
    t_parked_seen = generation;
    std::vector<PyObject *> mine;
    {
        std::lock_guard<std::mutex> hold(g_parked_lock);
        take_own_parked(mine);
    }
    if (mine.empty())
        return;
    PyObject *pending = velmor::take_raised_exception();
    for (PyObject *app : mine) {
        try {
            close_app(app, false);
        } catch (abi::__forced_unwind &) {
            throw;      // the thread is ending (see velmor::guarded)
        } catch (...) { // NOLINT(bugprone-empty-catch)
            // As a finalizer on this thread would: the commands stay.
        }
        let_go(app);
    }
    if (pending)
        velmor::set_raised_exception(pending);
}

void check_app(PyObject *app) {
    if (owned_elsewhere(app))
        velmor::raise(PyExc_RuntimeError, "Calling Tcl from different apartment");
    t_tcl.owns_interp = true;
    release_parked();
    if (!t_tcl.held.empty()) [[unlikely]]
        release_held();
}

// The application object behind `interpreter`: a tkapp itself, or a
// tkinter.Tk (an Interpreter among them) whose `tk` is one.  Anything else
// is refused before any address is read from it.
PyObject *app_of(PyObject *interpreter) {
    InternalState &s = state();
    if (Py_TYPE(interpreter) == as_type(s.tkapp_type))
        return interpreter;
    if (velmor::isinstance(interpreter, s.tk_type)) {
        PyObject *tk = PyObject_GetAttrString(interpreter, "tk");
        if (!tk)
            throw nb::python_error();
        bool ok = Py_TYPE(tk) == as_type(s.tkapp_type);
        bool closed =
            velmor::type_lookup(Py_TYPE(tk), INTERNED("__velmor_closed__").ptr()) != nullptr;
        Py_DECREF(tk); // the instance keeps it
        if (ok)
            return tk;
        if (closed)
            velmor::raise(PyExc_RuntimeError, VELMOR_INTERPRETER_CLOSED);
    }
    PyErr_Format(PyExc_TypeError,
                 "Tcl_ResetResult() argument must be an Interpreter, a tkinter.Tk or a "
                 "tkinter application object, not %s",
                 Py_TYPE(interpreter)->tp_name);
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Tcl's parsers for the casts (C API only, see velmor.h InternalAPI)
//
// None of these touches an interpreter: with a null interpreter Tcl builds
// no error message, so a "no" costs no more than the parse.

static bool obj_type_is(Tcl_Obj *obj, const char *name) {
    return obj->typePtr && strcmp(obj->typePtr->name, name) == 0;
}

static int api_parse_int(const char *text, Py_ssize_t len, long long *out) {
    if (len > INT_MAX)
        return 2;
    using_tcl();
    Tcl_Obj *obj = Tcl_NewStringObj(text, (Tcl_Size)len);
    Tcl_IncrRefCount(obj);
    Tcl_WideInt w = 0;
    int r = 0;
    if (Tcl_GetWideIntFromObj(nullptr, obj, &w) == TCL_OK)
        r = obj_type_is(obj, "int") || obj_type_is(obj, "wideInt") ? 1 : 2;
    else if (obj_type_is(obj, "bignum"))
        r = 2; // an integer too wide for Tcl_WideInt
    Tcl_DecrRefCount(obj);
    *out = (long long)w;
    return r;
}

static int api_parse_double(const char *text, double *out) {
    using_tcl();
    return Tcl_GetDouble(nullptr, text, out) == TCL_OK ? 1 : 0;
}

static int api_parse_boolean(const char *text, int *out) {
    using_tcl();
    return Tcl_GetBoolean(nullptr, text, out) == TCL_OK ? 1 : 0;
}

// The shape test on the same modified UTF-8 that GetListFromAny splits.
// Elements come back from Tcl_SplitList in that form already, and their
// str form encodes back to the same bytes, so splitting them here answers
// what splitting their str would.
static int pairs_shape_text(const char *text) {
    Tcl_Size argc = 0;
    const char **argv = nullptr;
    using_tcl();
    if (Tcl_SplitList(nullptr, text, &argc, &argv) != TCL_OK)
        return 0;
    int ok = 1;
    for (Tcl_Size i = 0; i < argc && ok; ++i) {
        Tcl_Size n = 0;
        const char **parts = nullptr;
        if (Tcl_SplitList(nullptr, argv[i], &n, &parts) != TCL_OK) {
            ok = 0;
            break;
        }
        Tcl_Free((char *)parts);
        ok = n == 2;
    }
    Tcl_Free((char *)argv);
    return ok;
}

static int api_pairs_shape(PyObject *s) {
    if (PyUnicode_IS_ASCII(s)) {
        const char *data = (const char *)PyUnicode_DATA(s);
        if ((Py_ssize_t)strlen(data) == PyUnicode_GET_LENGTH(s))
            return pairs_shape_text(data);
    }
    int ok = 0;
    bool done = c_entry([&] {
        std::string buf;
        encode_tcl(s, buf);
        ok = pairs_shape_text(buf.c_str());
    });
    return done ? ok : -1;
}

static int api_check_app(PyObject *app) {
    bool ok = c_entry([&] {
        check_app(app);
        stop::on_entry();
    });
    return ok ? 0 : -1;
}

// What other modules call through the capsule.
const velmor::InternalAPI c_api = {api_parse_int,     api_parse_double,   api_parse_boolean,
                                   api_pairs_shape,   note_error,         api_create_command,
                                   api_check_app,     api_watch,          api_result_text,
                                   api_call_observer, api_add_interpreter};

// _tkinter's types and error, checked against the layouts relied on, and
// the stubs table.
static void register_tkinter(nb::module_ &m, InternalState &s) {
    nb::object tkinter_c = velmor::import("_tkinter");
    s.tcl_error = tkinter_c.attr("TclError");
    s.tcl_obj_type = tkinter_c.attr("Tcl_Obj");
    s.tkapp_type = tkinter_c.attr("TkappType");
    s.tk_type = velmor::import("tkinter").attr("Tk");
    if (as_type(s.tcl_obj_type)->tp_basicsize != (Py_ssize_t)sizeof(PyTclObject))
        velmor::raise(PyExc_ImportError, "unexpected layout of _tkinter.Tcl_Obj");
    init_stubs(s);
    s.import_thread = Tcl_GetCurrentThread();
    m.attr("TclError") = s.tcl_error;
    m.attr("Tcl_Obj") = s.tcl_obj_type;
}

// Every Interpreter alive, as a new list, in the order they were made.
static nb::object live_interpreters() {
    nb::object values = velmor::call_method(state().interpreters, INTERNED("values"));
    return velmor::checked(PySequence_List(values.ptr()));
}

static void register_c_api(nb::module_ &m, InternalState &s) {
    s.interpreters = velmor::import("weakref").attr("WeakValueDictionary")();
    velmor::def(
        m, "interpreters", {},
        [](velmor::Args &) -> nb::object {
            return live_interpreters();
        },
        "Every Interpreter alive in this process (the default one included), in the\n"
        "order they were made.  They are held weakly: an Interpreter nothing else\n"
        "refers to is not kept.");
    m.attr("_C_API") =
        nb::steal(PyCapsule_New((void *)&c_api, "velmor.tcl.internal._C_API", nullptr));
}

static void register_get_list_from_any(nb::module_ &m, InternalState &) {
    velmor::def(
        m, "GetListFromAny", {velmor::arg("value")},
        [](velmor::Args &a) -> nb::object {
            nb::handle value = a.param();
            return get_list_from_any(value);
        },
        "Return the elements of a Tcl list as a tuple.\n\n"
        "A str (or bytes in Tcl's own encoding), a number or a Tcl_Obj is split by Tcl's list\n"
        "rules into a tuple of str; a tuple is returned unchanged and a list as\n"
        "a tuple.\n"
        "Raises TclError for text that is not a well-formed Tcl list.\n\n"
        "    >>> GetListFromAny('a {b c} d')\n"
        "    ('a', 'b c', 'd')\n");
}

static nb::object reset_result(velmor::Args &a) {
    nb::handle interpreter = a.param();
    PyObject *app = app_of(interpreter.ptr());
    check_app(app);
    Tcl_ResetResult(((const TkappHead *)app)->interp);
    return nb::none();
}

static nb::object close_app_entry(velmor::Args &a) {
    auto [app, hard_arg] = a.params<2>();
    // What the package's caches read from the interpreter goes with it.
    velmor::release_kept();
    bool hard = velmor::truthy(hard_arg);
    if (!hard && Py_TYPE(app.ptr()) == (PyTypeObject *)state().tkapp_type.ptr() &&
        owned_elsewhere(app.ptr())) {
        park_app(app.ptr()); // its thread closes it
        return nb::none();
    }
    bool deleted = false;
    try {
        deleted = close_app(app, hard);
    } catch (nb::python_error &e) {
        // The soft way runs from a finalizer, where nothing could be done
        // about a failure (a collection on another thread): the commands
        // then stay, as they would have without it.
        if (hard)
            throw;
    }
    // What tkinter is left to delete is kept by this thread until only it
    // holds the application (see let_go).  Closing soft, the finalizer's
    // arguments and the dropped Interpreter's attribute hold two
    // references; any more are someone else's.  Closing hard, the caller
    // lets go of its own at once (the Interpreter's tk is replaced), so
    // whoever else holds it then (a frame on another thread) must not be
    // the last.
    if (!deleted && Py_TYPE(app.ptr()) == (PyTypeObject *)state().tkapp_type.ptr() &&
        (hard || Py_REFCNT(app.ptr()) > 2))
        t_tcl.held.push_back(Py_NewRef(app.ptr()));
    return nb::none();
}

static nb::object set_call_observer(velmor::Args &a) {
    nb::handle observer = a.param();
    if (!observer.is_none() && !PyCallable_Check(observer.ptr()))
        velmor::raise(PyExc_TypeError, "the call observer must be callable or None");
    InternalState &s = state();
    nb::object previous = s.call_observer.is_valid() ? s.call_observer : nb::none();
    s.call_observer = observer.is_none() ? nb::object() : nb::borrow(observer);
    return previous;
}

static nb::object createcommand_entry(velmor::Args &a) {
    auto [tk, name, func] = a.params<3>();
    create_command(tk.ptr(), name.ptr(), func.ptr());
    return nb::none();
}

// The private entry points, for the Python side and the tests.
static void register_private(nb::module_ &m, InternalState &) {
    velmor::def(m, "_close_app", {velmor::arg("app"), velmor::arg("hard", Py_True)},
                close_app_entry,
                "Delete the Python commands of the tkinter application object `app`; with\n"
                "`hard`, also delete its Tcl interpreter now (when it is not running a\n"
                "command).  Afterwards every call on `app` raises TclError.");
    velmor::def(
        m, "_held_apps", {},
        [](velmor::Args &) -> nb::object {
            nb::object ids = velmor::checked(PyTuple_New((Py_ssize_t)t_tcl.held.size()));
            for (size_t i = 0; i < t_tcl.held.size(); ++i)
                PyTuple_SET_ITEM(
                    ids.ptr(), (Py_ssize_t)i,
                    velmor::checked(PyLong_FromVoidPtr(t_tcl.held[i])).release().ptr());
            return ids;
        },
        "The ids of the applications this thread keeps until nothing else holds them.");
    velmor::def(m, "_function_probe", {velmor::arg("qualname"), velmor::arg("params")}, make_probe,
                "A function of the package's own type with the signature `params`, a\n"
                "sequence of (name, kind) or (name, kind, default) where kind is one of\n"
                "'posonly', 'pos', 'star', 'kwonly', 'starstar'.  Calling it returns\n"
                "(named values in declaration order, *args or None, **kwargs or None).\n"
                "For tests of argument binding.");
    velmor::def(m, "_set_call_observer", {velmor::arg("observer")}, set_call_observer,
                "Make `observer` (None: nobody) the process's call observer and return the\n"
                "previous one.  Every call that eval and the proxy record in a history\n"
                "first calls observer(interpreter, item); what it returns, unless None, is\n"
                "then called with the outcome: done(result, None) or done(None, exception).\n"
                "The pytest plugin's report is built this way.");
    velmor::def(m, "_require_tclx", {velmor::arg("tk")}, require_tclx,
                "tk.call('package', 'require', 'Tclx') on the tkinter application object\n"
                "`tk`, one thread at a time, with TclX's deletion callbacks kept to one\n"
                "thread at a time too: TclX's table of interpreters has no lock of its own.");
    velmor::def(m, "_createcommand", {velmor::arg("tk"), velmor::arg("name"), velmor::arg("func")},
                createcommand_entry,
                "tk.createcommand(name, func) with func's exceptions raised in Tcl as\n"
                "'Type: message' errors with the error code PYTHON Type message.");
}

static void register_tcl_dll(nb::module_ &m, InternalState &) {
    velmor::ClassBuilder dll(m, "TclDLL");
    dll.def_static("Tcl_ResetResult", {velmor::arg("interpreter")}, reset_result,
                   "Reset the result and error state of the interpreter's Tcl interpreter.\n\n"
                   "`interpreter` is an Interpreter, a tkinter.Tk or an application object.");
    m.attr("TclDLL") = dll.build(nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                                 "Entry points of the Tcl C library that _tkinter loaded.");
}

// At exit, before the modules' globals are cleared: the application of
// every Interpreter still alive that another thread owns is kept for good.
// Interpreters' finalizers no longer run then, so nothing would park it,
// and its deallocation here would delete its Tcl interpreter from the wrong
// thread, which Tcl aborts on ("async handler deleted by the wrong thread").
static void keep_foreign_apps() {
    nb::object alive = live_interpreters();
    std::vector<PyObject *> keep;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(alive.ptr()); ++i) {
        PyObject *tk = velmor::own_dict_item(PyList_GET_ITEM(alive.ptr(), i), INTERNED("tk").ptr());
        if (tk && Py_TYPE(tk) == as_type(state().tkapp_type) && owned_elsewhere(tk))
            keep.push_back(Py_NewRef(tk));
    }
    orphan(keep);
}

// What stops running Tcl (stop.cpp), and what the process's exit needs.
static void register_stop(nb::module_ &m, InternalState &) {
    stop::register_time_limit(m);
    velmor::def(
        m, "_at_exit", {},
        [](velmor::Args &) -> nb::object {
            keep_foreign_apps();
            velmor::wait_for_calls_at_exit(2.0);
            keep_foreign_apps(); // those the calls in progress made
            return nb::none();
        },
        "Run at exit (atexit, registered by velmor.tcl.interpreter): keep for good\n"
        "the applications of Interpreters other threads own, which this thread\n"
        "must not delete; hold back the package's calls that other threads start\n"
        "from now on, and wait up to two seconds for those in progress.");
}

} // namespace velmor::internal_mod

using namespace velmor::internal_mod;

namespace internal {
PyObject *app_of(PyObject *interpreter) {
    return velmor::internal_mod::app_of(interpreter);
}
void check_app(PyObject *app) {
    velmor::internal_mod::check_app(app);
}
Tcl_Interp *interp_of_app(PyObject *app) {
    return velmor::internal_mod::interp_of_app(app);
}
} // namespace internal

NB_MODULE(internal, m) {
    auto &s = ModuleState<InternalState>::create(m, "velmor.tcl.internal.state");
    register_tkinter(m, s);
    register_callback(m, s);
    register_c_api(m, s);
    register_get_list_from_any(m, s);
    register_private(m, s);
    register_tcl_dll(m, s);
    register_stop(m, s);
    register_tcl_process(m, s);
}
