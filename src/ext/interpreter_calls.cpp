// interpreter_calls.cpp: the Interpreter's callbacks, evaluation, variable access and small
// methods.
#include "interpreter_impl.h"

namespace velmor::interp {

// ---------------------------------------------------------------------------
// Callbacks

static nb::object generate_name(nb::handle callback, bool mangle) {
    nb::object cmd_name = nb::str("");
    nb::object func = nb::borrow(callback);
    // A missing attribute (the AttributeError that is ignored) is reported
    // without building the exception.
    PyObject *f = nullptr;
    // A bound method is named after the function behind its `__func__`; any error other than a
    // missing attribute propagates.
    if (PyObject_GetOptionalAttr(callback.ptr(), INTERNED("__func__").ptr(), &f) < 0)
        throw nb::python_error();
    if (f)
        func = nb::steal(f);
    PyObject *n = nullptr;
    if (PyObject_GetOptionalAttr(func.ptr(), INTERNED("__name__").ptr(), &n) < 0)
        throw nb::python_error();
    if (n)
        cmd_name = nb::steal(n);
    // The prefix uses the address of the callback itself, not of `__func__`. For example, an
    // object without `__name__` (not mangled) gets "<id>_", and a function `f` with mangle set
    // gets "<id>_f".
    if (!velmor::truthy(cmd_name) || mangle) {
        nb::object id = checked(PyLong_FromVoidPtr(callback.ptr()));
        nb::object prefix = checked(PyUnicode_FromFormat("%S_", id.ptr()));
        cmd_name = checked(PyUnicode_Concat(prefix.ptr(), cmd_name.ptr()));
    }
    return cmd_name;
}

static nb::object cmds_view(nb::handle self) {
    InterpreterState &s = state();
    return s.ns_fields.get(s.instance_fields.get(self, 1), 0);
}

// cmd.exists(), asked of the namespace module while it is the stock method.
static bool cmd_exists(nb::handle cmd) {
    // The namespace module answers 0 or 1 itself. A result of 2 means the command's own `exists()`
    // method must be asked instead.
    int r = state().ns_api->cmd_obj_exists(cmd.ptr());
    if (r < 0)
        throw nb::python_error();
    if (r == 2)
        return velmor::truthy(call_method(cmd, INTERNED("exists")));
    return r;
}

nb::object create_callback(velmor::Args &a) {
    auto [self, callback, cmd_name_arg, force] = a.params<4>();
    nb::object cmd_name = nb::borrow(cmd_name_arg);
    // An empty or false name is generated from the callback without mangling, so the same function
    // always maps to the same command name.
    if (!velmor::truthy(cmd_name))
        cmd_name = generate_name(callback, false);
    cmd_name = velmor::str(cmd_name);
    nb::object tclcmd = get_item(cmds_view(self), cmd_name);
    // The plain name, never split as a Tcl list: names with spaces work.
    cmd_name = get_attr(tclcmd, INTERNED("cmd_name"));
    // An existing command raises ValueError unless `force` is true. With `force`, the old command
    // is renamed to its backup slot, so `remove_callback` can later rename it back.
    if (cmd_exists(tclcmd)) {
        if (!velmor::truthy(force)) {
            nb::object msg = checked(PyUnicode_FromFormat(
                "Cannot create command '%U': command already exists", velmor::str(cmd_name).ptr()));
            velmor::raise(PyExc_ValueError, msg);
        }
        // A fresh lookup by the plain name; `tclcmd` itself keeps its own name for `createcommand`
        // below.
        nb::object bkupcmd = get_item(cmds_view(self), cmd_name);
        call_method(bkupcmd, INTERNED("rename"), backup_name(cmd_name));
    }
    // Tcl gets a dispatcher that holds the Interpreter weakly (see close()).
    // The token is the command's own: a command moved to the backup slot
    // keeps calling the callable it was made for.
    nb::object funcs = get_attr(self, INTERNED("_Interpreter__cbfuncs"));
    // The token starts at the dict's size and counts up until it is unused. For example, with
    // tokens {0, 2}, the size 2 is taken, so 3 is chosen. Tokens freed by `remove_callback`
    // therefore never collide with live ones.
    nb::object token = checked(PyLong_FromSsize_t(PyDict_GET_SIZE(funcs.ptr())));
    while (PyDict_Contains(funcs.ptr(), token.ptr()) > 0)
        token = checked(PyNumber_Add(token.ptr(), nb::int_(1).ptr()));
    nb::object dispatcher = make_dispatcher(self, token);
    // The command is created before anything is registered, so a failing `createcommand` leaves
    // all three registries untouched.
    call_method(tclcmd, INTERNED("createcommand"), dispatcher);
    // Three maps are kept in step: token to callable, name to token, and name to callable.
    // `remove_callback` deletes from each of them.
    set_item(funcs, token, callback);
    set_item(get_attr(self, INTERNED("_Interpreter__cbtokens")), cmd_name, token);
    set_item(get_attr(self, INTERNED("__callbacks__")), cmd_name, callback);
    return tclcmd;
}

nb::object remove_callback(velmor::Args &a) {
    auto [self, callback_arg] = a.params<2>();
    nb::object callback = nb::borrow(callback_arg);
    nb::object cmd_name;
    // A TclCommand gives its name directly. A callable is turned into its unmangled generated
    // name, and any other value is used as a key into the command view.
    if (velmor::isinstance(callback, a.global(INTERNED("TclCommand")))) {
        cmd_name = get_attr(callback, INTERNED("cmd_name"));
    } else {
        if (PyCallable_Check(callback.ptr()))
            callback = generate_name(callback, false);
        nb::object view = cmds_view(self);
        cmd_name = nb::steal(state().ns_api->cmd_name_in(view.ptr(), callback.ptr()));
        // An invalid result with no error set means the namespace module could not answer, so the
        // name comes from the view's command object instead.
        if (!cmd_name.is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            cmd_name = get_attr(get_item(view, callback), INTERNED("cmd_name"));
        }
    }
    nb::object registry = get_attr(self, INTERNED("__callbacks__"));
    int has = PySequence_Contains(registry.ptr(), cmd_name.ptr());
    if (has < 0)
        throw nb::python_error();
    // An unregistered name raises before Tcl or any registry is touched.
    if (!has) {
        nb::object msg = checked(PyUnicode_FromFormat("No callback in this interpreter named '%U'",
                                                      velmor::str(cmd_name).ptr()));
        velmor::raise(PyExc_ValueError, msg);
    }
    // tkinter's own deletion (Tcl_DeleteCommand from C): a `rename` a
    // library redefined cannot fake it.  On failure the command is left as
    // it is, and so is the registry.
    nb::object tk = instance_attr(self, INTERNED("tk"));
    velmor::check_thread(tk);
    call_method(tk, INTERNED("deletecommand"), cmd_name);
    // The registry entry goes only after Tcl's deletion succeeded.
    if (PyObject_DelItem(registry.ptr(), cmd_name.ptr()) < 0)
        throw nb::python_error();
    // The deleted command's callable goes with it.
    nb::object tokens = velmor::getattr_or_none(self, INTERNED("_Interpreter__cbtokens"));
    // The token map may be missing; then there is no token to drop.
    if (PyDict_Check(tokens.ptr())) {
        PyObject *token = PyDict_GetItemWithError(tokens.ptr(), cmd_name.ptr());
        if (token) {
            nb::object t = nb::borrow(token);
            nb::object funcs = get_attr(self, INTERNED("_Interpreter__cbfuncs"));
            // The funcs entry is deleted only when present, so a token already gone from funcs is
            // not an error.
            if (PyDict_DelItem(tokens.ptr(), cmd_name.ptr()) < 0 ||
                (PyDict_Contains(funcs.ptr(), t.ptr()) > 0 &&
                 PyDict_DelItem(funcs.ptr(), t.ptr()) < 0))
                throw nb::python_error();
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    // The backup slot's command is made only when there is one to restore.
    nb::object cls = a.global(INTERNED("TclCommand"));
    nb::object bkup = backup_name(cmd_name);
    // Here too, 2 means undecided. The command object is then built and asked, and it is reused
    // for the rename below.
    int has_bkup = state().ns_api->cmd_exists(cls.ptr(), bkup.ptr(), self.ptr());
    if (has_bkup < 0)
        throw nb::python_error();
    nb::object bkupcmd;
    if (has_bkup == 2) {
        bkupcmd = call_kw(cls, {nb::make_tuple(bkup)}, INTERNED("tcl"), self);
        has_bkup = cmd_exists(bkupcmd);
    }
    // With no backup command, None is returned and nothing is renamed.
    if (!has_bkup)
        return nb::none();
    if (!bkupcmd.is_valid())
        bkupcmd = call_kw(cls, {nb::make_tuple(bkup)}, INTERNED("tcl"), self);
    // The backup takes the deleted command's name back and is returned to the caller.
    call_method(bkupcmd, INTERNED("rename"), cmd_name);
    return bkupcmd;
}

// ---------------------------------------------------------------------------
// Evaluation

nb::object interp_eval(velmor::Args &a) {
    auto [self, code, typecast, record] = a.params<4>();
    nb::object tk = instance_attr(self, INTERNED("tk"));
    velmor::check_thread(tk); // before anything is recorded
    velmor::CallWatch watch;
    // The code is appended to `history` before it runs, so failed evaluations are recorded too.
    if (velmor::truthy(record)) {
        call_method(instance_attr(self, INTERNED("history")), INTERNED("append"), code);
        watch = velmor::CallWatch(self, code);
    }
    PyObject *args[2] = {tk.ptr(), code.ptr()};
    PyObject *r =
        velmor::vectorcall_method(INTERNED("eval").ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (!r) {
        // The failed call is turned into an exception by `raise_call_failure`, and that exception
        // is passed to the watch.
        try {
            velmor::raise_call_failure(tk, self, state().TclError);
        } catch (nb::python_error &e) {
            watch.failed(e);
        }
    }
    nb::object result = nb::steal(r);
    watch.returned(result);
    // With `typecast`, the raw result goes through `self.cast_any`, so an overriding subclass
    // method is used.
    if (velmor::truthy(typecast))
        return call_method(self, INTERNED("cast_any"), result);
    return result;
}

// ---------------------------------------------------------------------------
// Variable access

static nb::object vars_of(nb::handle self) {
    return state().instance_fields.get(self, 0);
}

// self.vars[name]
static nb::object var_item(nb::handle self, nb::handle name) {
    nb::object view = vars_of(self);
    // A null result with no error set means the fast path declined; the ordinary `view[name]`
    // lookup then runs.
    if (PyObject *r = state().ns_api->vars_item(view.ptr(), name.ptr()))
        return nb::steal(r);
    if (PyErr_Occurred())
        throw nb::python_error();
    return get_item(view, name);
}

nb::object get_error_info(velmor::Args &a) {
    nb::handle self = a.param();
    // errorInfo is read from the global namespace's variables, not from `self.vars`.
    nb::object gvars = get_attr(get_attr(self, INTERNED("global_ns")), INTERNED("vars"));
    return get_item(gvars, INTERNED("errorInfo"));
}

nb::object get_array(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    return call_method(vars_of(self), INTERNED("array_get"), name);
}

nb::object get_list(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    nb::object value = var_item(self, name);
    // The class's `cast_list` is looked up each call, so a replacement on the class is honoured
    // but one set on the instance is not.
    return velmor::call(get_attr(a.global(INTERNED("Interpreter")), INTERNED("cast_list")), value);
}

nb::object get_keyed_list(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    nb::object value = var_item(self, name);
    // Like `get_list`, the keyed-list cast is taken from the Interpreter class rather than from
    // `self`.
    return class_cast_keyed_list(a, value);
}

// self.<method>(self.vars[name]).
static nb::object get_cast(nb::handle self, nb::handle name, nb::handle method) {
    nb::object value = var_item(self, name);
    // The cast name is looked up on `self`, so subclass overrides of `cast_int`, `cast_boolean`
    // and `cast_double` apply.
    return call_method(self, method, value);
}
nb::object get_int(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    return get_cast(self, name, INTERNED("cast_int"));
}
nb::object get_boolean(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    return get_cast(self, name, INTERNED("cast_boolean"));
}
nb::object get_double(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    return get_cast(self, name, INTERNED("cast_double"));
}

nb::object get_var(velmor::Args &a) {
    auto [self, name] = a.params<2>();
    return var_item(self, name);
}

nb::object set_array(velmor::Args &a) {
    auto [self, name, obj] = a.params<3>();
    call_method(vars_of(self), INTERNED("array_set"), name, obj);
    return nb::none();
}

nb::object set_keyed_list(velmor::Args &a) {
    auto [self, name, obj_arg] = a.params<3>();
    nb::object nestmap = a.global(INTERNED("NestMap"));
    nb::object obj = nb::borrow(obj_arg);
    // Any value that is not already a NestMap is passed to the NestMap constructor before it is
    // stored.
    if (!velmor::isinstance(obj, nestmap))
        obj = velmor::call(nestmap, obj);
    set_item(vars_of(self), name, obj);
    return nb::none();
}

nb::object set_var(velmor::Args &a) {
    auto [self, name, value] = a.params<3>();
    set_item(vars_of(self), name, value);
    return nb::none();
}

nb::object set_boolean(velmor::Args &a) {
    auto [self, name, value] = a.params<3>();
    // Python truthiness decides the stored value. The string "false" is non-empty, so it stores 1;
    // 0, "" and None store 0.
    nb::object v = nb::int_(velmor::truthy(value) ? 1 : 0);
    set_item(vars_of(self), name, v);
    return nb::none();
}

nb::object set_list(velmor::Args &a) {
    auto [self, name, value] = a.params<3>();
    // The value is converted with `tclobj.from_sequence` before it is stored, so it is held as a
    // list.
    nb::object seq = call_method(a.global(INTERNED("tclobj")), INTERNED("from_sequence"), value);
    set_item(vars_of(self), name, seq);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Small methods

nb::object generate_callback_cmd_name(velmor::Args &a) {
    auto [callback, mangle_cmd_name] = a.params<2>();
    return generate_name(callback, velmor::truthy(mangle_cmd_name));
}

nb::object interp_enter(velmor::Args &a) {
    nb::handle self = a.param();
    // `with Interpreter(...) as i` binds the interpreter itself.
    return nb::borrow(self);
}

nb::object interp_exit(velmor::Args &a) {
    nb::handle self = a.param();
    call_method(self, INTERNED("close"));
    // Returning False after `close()` lets any exception from the with block propagate.
    return nb::bool_(false);
}

nb::object closed_getattr(velmor::Args &a) {
    // Protocol probes (copy, pickle, hasattr) find nothing.
    auto [self, name_arg] = a.params<2>();
    nb::object name = velmor::str(name_arg);
    // The length check keeps index 1 in range. For example, "__copy__" raises AttributeError,
    // while "eval" or "_x" returns the shared `closed_call`, so any method call on a closed
    // interpreter reaches it.
    if (PyUnicode_GET_LENGTH(name.ptr()) > 1 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' &&
        PyUnicode_READ_CHAR(name.ptr(), 1) == '_')
        velmor::raise(PyExc_AttributeError, name);
    return state().closed_call;
}

nb::object closed_repr(velmor::Args &) {
    return nb::str("<closed Tcl interpreter>");
}

} // namespace velmor::interp
