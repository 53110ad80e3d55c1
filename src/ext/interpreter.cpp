// interpreter.cpp: the Interpreter class (a tkinter.Tk without Tk) and the default interpreter:
// the module's helpers, init and registration; the methods are in interpreter_*.cpp.
//
// Threading: none of our own.  Every method runs on the caller's thread and
// reaches Tcl only through the tkinter application object (`tk.eval`,
// `tk.call`, ...), whose own rules decide which thread may use it.  Python
// callbacks registered here are run by tkinter's command bridge.
#include "interpreter_impl.h"

namespace velmor::interp {

// fn(*pos, key=kwvalue) for one keyword argument.
nb::object call_kw(nb::handle fn, std::initializer_list<nb::handle> pos, nb::handle key,
                   nb::handle kwvalue) {
    PyObject *args[8];
    size_t n = 1;
    args[0] = nullptr;
    for (nb::handle h : pos)
        args[n++] = h.ptr();
    args[n] = kwvalue.ptr();
    // The names tuple of the last keyword used, kept: callers pass interned names.
    nb::object &last = state().last_kwnames;
    if (!last.is_valid() || PyTuple_GET_ITEM(last.ptr(), 0) != key.ptr())
        last = checked(PyTuple_Pack(1, key.ptr()));
    nb::object kwnames = last;
    return checked(PyObject_Vectorcall(fn.ptr(), args + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.ptr()));
}

bool matches(PyObject *exc) {
    return PyErr_ExceptionMatches(exc) != 0;
}
bool matches_type_or_value() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

// `raise ValueError(exc) from exc`.
[[noreturn]] void raise_value_error_from(const nb::object &exc) {
    nb::object ve = velmor::make_exc(nb::handle(PyExc_ValueError), exc);
    velmor::raise_from(ve, exc);
}

static nb::object lstrip_colons(nb::handle name) {
    PyObject *s = name.ptr();
    if (PyUnicode_CheckExact(s)) { // what str.lstrip(":") gives, without the method call
        Py_ssize_t n = PyUnicode_GET_LENGTH(s), i = 0;
        while (i < n && PyUnicode_READ_CHAR(s, i) == ':')
            ++i;
        return checked(PyUnicode_Substring(s, i, n));
    }
    return call_method(name, INTERNED("lstrip"), INTERNED(":"));
}

nb::object backup_name(nb::handle cmd_name) {
    nb::object tail = lstrip_colons(cmd_name);
    return checked(PyUnicode_Concat(INTERNED("::hobnail::_cbBkup::").ptr(), tail.ptr()));
}

// ---------------------------------------------------------------------------
// Module init

// The module's globals: what the methods look up at call time.
static void register_module_globals(nb::module_ &m, InterpreterState &s) {
    m.attr("__doc__") = nb::str(
        "The Interpreter class: a Tcl interpreter (with TclX, without Tk) driven from Python,\n"
        "and the module-wide default interpreter _global_interpreter.");
    nb::object logging = velmor::import("logging");
    nb::object tkinter = velmor::import("tkinter");
    m.attr("logging") = logging;
    m.attr("Tk") = tkinter.attr("Tk");
    m.attr("TclError") = tkinter.attr("TclError");
    s.TclError = tkinter.attr("TclError");
    velmor::internal_api(); // loaded now: error paths must not import
    nb::object tkinter_c = velmor::import("_tkinter");
    m.attr("Tcl_Obj") = tkinter_c.attr("Tcl_Obj");
    s.TclObjType = tkinter_c.attr("Tcl_Obj");
    s.TkappType = tkinter_c.attr("TkappType");
    m.attr("NestMap") = velmor::import("velmor.tcl.nestmap").attr("NestMap");
    m.attr("Array") = velmor::import("velmor.tcl.array").attr("Array");
    m.attr("History") = velmor::import("velmor.tcl.history").attr("History");
    nb::object listify_mod = velmor::import("velmor.tcl.listify");
    m.attr("tclobj") = listify_mod.attr("tclobj");
    nb::object internal = velmor::import("velmor.tcl.internal");
    m.attr("GetListFromAny") = internal.attr("GetListFromAny");
    m.attr("TclDLL") = internal.attr("TclDLL");
    nb::object ns_mod = velmor::import("velmor.tcl.namespace");
    s.ns_api = velmor::detail::namespace_table;
    m.attr("TclNamespace") = ns_mod.attr("TclNamespace");
    m.attr("TclCommand") = ns_mod.attr("TclCommand");
    m.attr("listify") = listify_mod.attr("listify");
    m.attr("Vox") = velmor::import("velmor.tcl.vox").attr("Vox");
    m.attr("get_entry_points") =
        velmor::import("velmor.utils.import_utils").attr("get_entry_points");
    m.attr("TCL_INIT_ENTRYPOINT") = nb::str("velmor.tcl");
    m.attr("TCL_ALLOWED_ENTRYPOINT_KEYS") = nb::str("tcl_init");
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    s.close_app = internal.attr("_close_app");
    s.TimeLimit = internal.attr("TimeLimit");
    s.require_tclx = velmor::import("velmor.tcl._tclx").attr("require");
    s.create_exit = internal.attr("_create_exit");
    s.finalize = velmor::import("weakref").attr("finalize");
    s.dropped =
        velmor::make_function(m, "dropped", "_dropped", {velmor::arg("tk")}, interp_dropped);
}

static void register_dispatcher(nb::module_ &, InterpreterState &s) {
    s.DispatcherType = nb::steal((PyObject *)make_dispatcher_type());
}

static void register_closed_tk(nb::module_ &m, InterpreterState &s) {
    velmor::ClassBuilder closed(m, "_ClosedTk");
    s.closed_call =
        velmor::make_function(m, "closed", "_ClosedTk.closed",
                              {velmor::star("args"), velmor::starstar("kwargs")}, closed_call);
    closed.def("__getattr__", {velmor::arg("self"), velmor::arg("name")}, closed_getattr);
    closed.attr("__velmor_closed__", nb::handle(Py_True));
    closed.def("__repr__", {velmor::arg("self")}, closed_repr);
    s.ClosedTk = closed.build(nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                              "The application object of a closed Interpreter: every call raises "
                              "RuntimeError.");
}

static void register_interpreter(nb::module_ &m, InterpreterState &s) {
    velmor::ClassBuilder cb(m, "Interpreter");
    cb.attr("__MAX_HISTORY__", nb::int_(9999));
    cb.def("__init__", {velmor::arg("self")}, interp_init,
           "Start a new Tcl interpreter (TclX loaded, no Tk) and run the start-up hooks.");
    cb.def("_load_entrypoint", {velmor::arg("self")}, load_entrypoint,
           "Run the start-up hooks of the entry-point group TCL_INIT_ENTRYPOINT.");
    cb.def("__getattr__", {velmor::arg("self"), velmor::arg("attr")}, interp_getattr,
           "Delegate attribute access to the Tcl application object `tk`.");

    cb.def_static("generate_callback_cmd_name",
                  {velmor::arg("callback"), velmor::arg("mangle_cmd_name", nb::bool_(false))},
                  generate_callback_cmd_name,
                  "The default Tcl command name for `callback`: its (function's) __name__,\n"
                  "prefixed with its id and '_' when it has none or `mangle_cmd_name` is true.");
    cb.def("create_callback",
           {velmor::arg("self"), velmor::arg("callback"), velmor::arg_none("cmd_name"),
            velmor::arg("force", nb::bool_(false))},
           create_callback,
           "Register the Python callable `callback` as the Tcl command `cmd_name`.\n\n"
           "With `force`, an existing command of that name is moved to\n"
           "::hobnail::_cbBkup:: and restored by remove_callback().  Returns the\n"
           "TclCommand.");
    cb.def("remove_callback", {velmor::arg("self"), velmor::arg("callback")}, remove_callback,
           "Remove a callback given as its TclCommand, its function or its name.\n\n"
           "Returns the restored TclCommand when a replaced command was put back, else None.");

    cb.def("eval",
           {velmor::arg("self"), velmor::arg("code"), velmor::arg("typecast", nb::bool_(false)),
            velmor::arg("record", nb::bool_(true))},
           interp_eval,
           "Evaluate the Tcl script `code` and return its result.\n\n"
           "The script is recorded in the history unless `record` is false; with\n"
           "`typecast` the result goes through cast_any().  A Tcl error is raised\n"
           "as TclError carrying the whole errorInfo trace.");
    cb.def("get_errorInfo", {velmor::arg("self")}, get_error_info,
           "The value of the Tcl global errorInfo: the trace of the last Tcl error.");

    cb.def("get_array", {velmor::arg("self"), velmor::arg("name")}, get_array,
           "The Tcl array `name` as an Array.");
    cb.def("get_list", {velmor::arg("self"), velmor::arg("name")}, get_list,
           "The Tcl variable `name` as a tuple of its list elements.");
    cb.def("get_keyed_list", {velmor::arg("self"), velmor::arg("name")}, get_keyed_list,
           "The TclX keyed list in variable `name` as a NestMap.");
    cb.def("get_int", {velmor::arg("self"), velmor::arg("name")}, get_int,
           "The Tcl variable `name` as an int.");
    cb.def("get_boolean", {velmor::arg("self"), velmor::arg("name")}, get_boolean,
           "The Tcl variable `name` as a bool.");
    cb.def("get_double", {velmor::arg("self"), velmor::arg("name")}, get_double,
           "The Tcl variable `name` as a float.");
    cb.def("get_var", {velmor::arg("self"), velmor::arg("name")}, get_var,
           "The value of the Tcl variable `name` as a str (an array: an Array of its elements).");

    cb.def("set_array", {velmor::arg("self"), velmor::arg("name"), velmor::arg("obj")}, set_array,
           "Set elements of the Tcl array `name` from the mapping `obj`.");
    cb.def("set_keyed_list", {velmor::arg("self"), velmor::arg("name"), velmor::arg("obj")},
           set_keyed_list,
           "Store `obj` (a NestMap, or anything NestMap accepts) as a TclX keyed list.");
    nb::object f_set_var =
        cb.def("set_var", {velmor::arg("self"), velmor::arg("name"), velmor::arg("value")}, set_var,
               "Set the Tcl variable `name` to `value`.");
    cb.attr("set_int", f_set_var);
    cb.attr("set_double", f_set_var);
    cb.def("set_boolean", {velmor::arg("self"), velmor::arg("name"), velmor::arg("value")},
           set_boolean, "Set the Tcl variable `name` to 1 or 0 by the truth of `value`.");
    cb.def("set_list", {velmor::arg("self"), velmor::arg("name"), velmor::arg("value")}, set_list,
           "Set the Tcl variable `name` to the Tcl list of the items of `value`.");

    nb::object f_cast_list = cb.def_static(
        "cast_list", {velmor::arg("value"), velmor::arg_none("item_cast")}, cast_list,
        "Split the Tcl list `value` into a tuple, each element through `item_cast`.\n\n"
        "Raises ValueError for malformed list text.");
    cb.def("cast_int", {velmor::arg("self"), velmor::arg("value")}, cast_int,
           "`value` as an int (Tcl integer syntax); ValueError when it is none.");
    cb.def("cast_double", {velmor::arg("self"), velmor::arg("value")}, cast_double,
           "`value` as a float; ValueError when it is not a number.");
    cb.def("cast_boolean", {velmor::arg("self"), velmor::arg("value")}, cast_boolean,
           "`value` as a bool: a Tcl boolean word, or a number (zero is false).");
    cb.def_static("cast_array", {velmor::arg("value"), velmor::arg_none("item_cast")}, cast_array,
                  "`array get` text as an Array, each value through `item_cast`.");
    cb.def_static("cast_keyed_list", {velmor::arg("value"), velmor::arg_none("item_cast")},
                  cast_keyed_list,
                  "A TclX keyed list as a NestMap, each leaf through `item_cast`.");
    cb.def("cast_any", {velmor::arg("self"), velmor::arg("value")}, cast_any,
           "Guess the type of `value`: int, float, bool, keyed list (NestMap) or str,\n"
           "in that order of preference; tuples give tuples of listify() texts.");
    cb.def("close", {velmor::arg("self")}, interp_close,
           "Delete the Tcl interpreter now: its channels are closed, its commands and\n"
           "callbacks are gone and the callback registry is emptied.  Closing again\n"
           "does nothing; any later use of the interpreter, or of an object bound to\n"
           "it, raises RuntimeError('the Interpreter is closed').");
    cb.def("time_limit", {velmor::arg("self"), velmor::arg("seconds")}, interp_time_limit,
           "A context manager that limits the Tcl work inside its block to `seconds`.\n\n"
           "Tcl work of this interpreter's thread still running when the limit expires\n"
           "(eval, the proxy, command objects, views, vwait, after, update, Tcl called\n"
           "back from a callback) is cancelled, unwinding past every Tcl `catch`, and\n"
           "the call raises TimeoutError, whose __cause__ is the TclError with Tcl's\n"
           "trace of where it was stopped.  Tcl work started in the block after the\n"
           "limit expired raises TimeoutError at once.  Nested limits: the earliest\n"
           "deadline wins.  Leaving the block removes the limit; its `expired` tells\n"
           "whether it expired.\n\n"
           "    with tcl.time_limit(5):\n"
           "        tcl.eval(\"run_test_suite\")\n");
    cb.def("__enter__", {velmor::arg("self")}, interp_enter,
           "Return the interpreter; leaving the `with` block closes it.");
    cb.def("__exit__", {velmor::arg("self"), velmor::star("exc_info")}, interp_exit,
           "Close the interpreter; an exception of the block propagates.");

    nb::object cls =
        cb.build(nb::make_tuple(m.attr("Tk")),
                 "A Tcl interpreter without Tk, with TclX loaded, driven from Python.\n\n"
                 "Every new interpreter runs the start-up hooks of the entry-point group\n"
                 "'velmor.tcl' (name 'tcl_init'); the package's own hook extends auto_path\n"
                 "and loads the hobnail package, whose ::hobnail::_cbBkup namespace keeps\n"
                 "commands replaced by callbacks.  Python callbacks receive the Tcl\n"
                 "arguments as str and return a value whose str() Tcl receives.");
    m.attr("Interpreter") = cls;
    // What cast_any's shortcut compares against (see the state).
    s.Interpreter = cls;
    s.NestMap = m.attr("NestMap");
    s.scalar_guard.init((PyTypeObject *)cls.ptr(),
                        {"cast_int", "cast_double", "cast_boolean", "getint", "getdouble"}, {"tk"});
    s.interp_class_guard.init((PyTypeObject *)cls.ptr(), {}, {"cast_keyed_list"});
    s.nestmap_class_guard.init((PyTypeObject *)s.NestMap.ptr(), {}, {"from_tcl"});
    s.cast_list_fn = f_cast_list;
    s.GetListFromAny = m.attr("GetListFromAny");
    // NestMap.from_tcl reads nested keyed lists in one pass while the
    // package's cast_list is this one, over this GetListFromAny.
    velmor::import("velmor.tcl.nestmap").attr("_stock_list_split") =
        nb::make_tuple(f_cast_list, s.GetListFromAny);
}

// The public names of `d` (a dict's keys that are str not starting with '_').
static nb::list public_names(nb::handle d) {
    nb::list names;
    for (nb::handle key : nb::iter(d)) {
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0 &&
            PyUnicode_READ_CHAR(key.ptr(), 0) != '_')
            names.append(key);
    }
    return names;
}

// The default interpreter, with the class's public names and then its own
// as __all__.
static void register_global_interpreter(nb::module_ &m, InterpreterState &s) {
    nb::object glob = checked(PyObject_CallNoArgs(s.Interpreter.ptr()));
    m.attr("_global_interpreter") = glob;
    nb::list all = public_names(get_attr(s.Interpreter, INTERNED("__dict__")));
    set_attr(glob, INTERNED("__all__"), all);
    nb::list inst = public_names(get_attr(glob, INTERNED("__dict__")));
    nb::object extended =
        checked(PyNumber_InPlaceAdd(get_attr(glob, INTERNED("__all__")).ptr(), inst.ptr()));
    (void)extended;
}

// What the process's exit needs (internal._at_exit), registered after the
// default interpreter's weakref.finalize: atexit then runs it before
// finalize's own exit hook, after which no Interpreter's finalizer runs.
static void register_exit_hook(nb::module_ &, InterpreterState &) {
    velmor::import("atexit").attr("register")(
        velmor::import("velmor.tcl.internal").attr("_at_exit"));
}

} // namespace velmor::interp

using namespace velmor::interp;

NB_MODULE(interpreter, m) {
    auto &s = ModuleState<InterpreterState>::create(m, "velmor.tcl.interpreter.state");
    register_module_globals(m, s);
    register_dispatcher(m, s);
    register_closed_tk(m, s);
    register_interpreter(m, s);
    register_global_interpreter(m, s);
    register_exit_hook(m, s);
}
