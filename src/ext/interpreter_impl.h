// interpreter_impl.h: what the source files of the `interpreter` module share.
//
// interpreter.cpp holds the module itself (small helpers, module init,
// registration); interpreter_lifetime.cpp the Interpreter's lifetime, close()
// and start-up; interpreter_calls.cpp callbacks, evaluation, variable access
// and the small methods; interpreter_casts.cpp the casts and the cast_any
// shortcut.  Only interpreter.cpp registers the module.
#pragma once

#include "velmor.h"

#include <atomic>

namespace velmor::interp {

using velmor::call_method;
using velmor::checked;
using velmor::fetch_error;
using velmor::get_attr;
using velmor::get_item;
using velmor::instance_attr;
using velmor::set_attr;
using velmor::set_item;

// What the module makes or imports at init, reached through state().
struct InterpreterState {
    nb::object TclError;   // tkinter.TclError
    nb::object TkappType;  // _tkinter.TkappType
    nb::object TclObjType; // _tkinter.Tcl_Obj, as the module first found it

    // Lifetime and close() (below).
    nb::object close_app;    // internal._close_app
    nb::object TimeLimit;    // internal.TimeLimit
    nb::object finalize;     // weakref.finalize
    nb::object require_tclx; // velmor.tcl._tclx.require
    nb::object dropped;      // the finalizer: one fewer alive, then close_app(tk, False)
    // Interpreters made and not yet finalized or closed, and their number
    // after the last collection collect_if_piling_up asked for.
    std::atomic<Py_ssize_t> alive{0}, alive_after_collect{0};
    nb::object create_exit; // internal._create_exit, for every new interpreter

    // What the callbacks ask of the namespace module's classes.
    const velmor::NamespaceAPI *ns_api = nullptr;

    nb::object DispatcherType; // the type of the callables Tcl gets for callbacks
    nb::object ClosedTk;       // what tk is once the Interpreter is closed
    nb::object closed_call;    // what every attribute of it is

    // call_kw: the names tuple of the last keyword used.
    nb::object last_kwnames;

    // The cast_any shortcut (below) compares against these by identity: the
    // stock keyed-list attempt is Interpreter.cast_keyed_list ->
    // NestMap.from_tcl -> the package's cast_list -> GetListFromAny, each
    // the one defined here.  Held as long as the state, so no other object
    // can take their address while the shortcut can run.
    nb::object Interpreter, NestMap, cast_list_fn, GetListFromAny;
    // Guards of the shortcut: the scalar attempts on an Interpreter
    // instance; the keyed-list attempt through the two classes' own
    // attributes.
    velmor::FastGuard scalar_guard, interp_class_guard, nestmap_class_guard;
    // The keyed-list part of the shortcut as last decided, and the stamps of
    // the dicts it read: this module's globals, sys.modules and the
    // package's dict (velmor::dict_stamp).
    struct KeyedStamps {
        uint64_t globals = 0, modules = 0, pkg = 0;
        PyObject *globals_dict = nullptr; // compared only
        nb::object pkg_dict;
        bool ok = false;
    } keyed_stamps;
    // cast_any's module globals, and the instance's `tk`.
    velmor::GlobalsCache cast_globals{"Tcl_Obj", "listify"};
    velmor::DictReads instance_tk{"tk"};
    // Fields the variable reads and callbacks take from the instance, and
    // from its global namespace.
    velmor::FieldReads instance_fields{"vars", "global_ns"};
    velmor::FieldReads ns_fields{"cmds"};
};

using velmor::ModuleState;

inline InterpreterState &state() {
    return ModuleState<InterpreterState>::get();
}

// In interpreter.cpp.
nb::object call_kw(nb::handle fn, std::initializer_list<nb::handle> pos, nb::handle key,
                   nb::handle kwvalue);
bool matches(PyObject *exc);
bool matches_type_or_value();
[[noreturn]] void raise_value_error_from(const nb::object &exc);
nb::object backup_name(nb::handle cmd_name);

// In interpreter_lifetime.cpp.
PyTypeObject *make_dispatcher_type();
nb::object make_dispatcher(nb::handle interp, nb::handle token);
nb::object closed_call(velmor::Args &);
nb::object interp_dropped(velmor::Args &a);
nb::object interp_time_limit(velmor::Args &a);
nb::object interp_close(velmor::Args &a);
nb::object interp_init(velmor::Args &a);
nb::object load_entrypoint(velmor::Args &a);
nb::object interp_getattr(velmor::Args &a);

// In interpreter_calls.cpp.
nb::object create_callback(velmor::Args &a);
nb::object remove_callback(velmor::Args &a);
nb::object interp_eval(velmor::Args &a);
nb::object get_error_info(velmor::Args &a);
nb::object get_array(velmor::Args &a);
nb::object get_list(velmor::Args &a);
nb::object get_keyed_list(velmor::Args &a);
nb::object get_int(velmor::Args &a);
nb::object get_boolean(velmor::Args &a);
nb::object get_double(velmor::Args &a);
nb::object get_var(velmor::Args &a);
nb::object set_array(velmor::Args &a);
nb::object set_keyed_list(velmor::Args &a);
nb::object set_var(velmor::Args &a);
nb::object set_boolean(velmor::Args &a);
nb::object set_list(velmor::Args &a);
nb::object generate_callback_cmd_name(velmor::Args &a);
nb::object interp_enter(velmor::Args &a);
nb::object interp_exit(velmor::Args &a);
nb::object closed_getattr(velmor::Args &a);
nb::object closed_repr(velmor::Args &);

// In interpreter_casts.cpp.
nb::object cast_list(velmor::Args &a);
nb::object cast_int(velmor::Args &a);
nb::object cast_double(velmor::Args &a);
nb::object cast_boolean(velmor::Args &a);
nb::object cast_array(velmor::Args &a);
nb::object cast_keyed_list(velmor::Args &a);
nb::object class_cast_keyed_list(velmor::Args &a, nb::handle value);
nb::object cast_any(velmor::Args &a);

} // namespace velmor::interp
