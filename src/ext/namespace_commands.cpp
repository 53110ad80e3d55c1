// namespace_commands.cpp: TclCommand and TempTclCommand.
#include "namespace_impl.h"

namespace velmor::ns {

// ---------------------------------------------------------------------------
// TclCommand

static nb::object cmd_name(nb::handle self) {
    // Read through ordinary attribute lookup on each use, so rename(), which stores a new value,
    // and any override on the instance or a subclass are seen by every command built afterwards.
    return get_attr(self, INTERNED("cmd_name"));
}

// Whether `cls` is our TclCommand as built, unchanged (the type's version
// tag guards the checks): then TclCommand(...) is object.__new__ followed by
// cmd_setup, and super().__init__() is object's, which does nothing.
bool stock_cmd_class(PyObject *cls) {
    NamespaceState &s = state();
    // Identity alone is not enough. type_ok also has to accept the class's current state, so a
    // TclCommand whose guarded members were reassigned after registration drops to the generic
    // paths.
    return cls == s.TclCommand.ptr() && s.cmd_guard.type_ok((PyTypeObject *)cls);
}

// Whether `cls` is that class with its exists(), is_proc(), cmd_name and
// tcl as built too: asking Tcl directly answers what a command of it, not
// yet built, would answer.
bool stock_listing_class(PyObject *cls) {
    // Both guards must pass. cmd_listed_guard was set up over exists, is_proc, cmd_name and tcl,
    // so a class that redefines any of them answers through its own code.
    return stock_cmd_class(cls) && state().cmd_listed_guard.type_ok((PyTypeObject *)cls);
}

// The body of TclCommand.__init__ after the cooperative super call.
static void cmd_setup(nb::handle self, nb::handle cls, nb::handle cmd_arg, nb::handle args_arg,
                      nb::handle given, nb::handle tcl_arg, nb::handle cast_arg,
                      nb::handle logger) {
    // Stored before the line is parsed, because the cast_list calls below go through the same
    // reference. A false tcl_arg gives the velmor.tcl module behind a weakref proxy.
    nb::object tcl = interp_ref(tcl_arg);
    set_attr(self, INTERNED("tcl"), tcl);
    nb::object cmd = nb::borrow(cmd_arg);
    nb::object args = nb::borrow(args_arg);
    // With no args, cmd carries the whole line. A command of this class is expanded through its
    // build_tclcmd, a tuple is taken as is, and anything else is split by the interpreter's
    // cast_list. The first word becomes the name and the rest the bound arguments; e.g. ("puts",
    // "-nonewline") gives name "puts" and args ("-nonewline",).
    if (args.is_none()) {
        if (velmor::isinstance(cmd, cls))
            cmd = call_method(cmd, INTERNED("build_tclcmd"));
        else if (!PyTuple_CheckExact(cmd.ptr()))
            cmd = call_method(tcl, INTERNED("cast_list"), cmd);
        args = tuple_slice(cmd, 1);
        // An empty line has no first word, so this item lookup raises IndexError.
        cmd = checked(PySequence_GetItem(cmd.ptr(), 0));
    } else {
        // With args given, a command of this class as cmd gets them appended through its
        // build_tclcmd. Its own bound arguments come first, and its keywords, already turned into
        // -key value pairs, end up as plain words in args.
        args = call_method(tcl, INTERNED("cast_list"), args);
        if (velmor::isinstance(cmd, cls)) {
            // PyObject_Call needs a real tuple, whatever sequence cast_list returned.
            nb::object star = checked(PySequence_Tuple(args.ptr()));
            nb::object tclcmd = checked(
                PyObject_Call(get_attr(cmd, INTERNED("build_tclcmd")).ptr(), star.ptr(), nullptr));
            args = tuple_slice(tclcmd, 1);
            cmd = checked(PySequence_GetItem(tclcmd.ptr(), 0));
        }
    }
    set_attr(self, INTERNED("cmd_name"), velmor::listify(cmd));
    set_attr(self, INTERNED("args"), velmor::tclobj(args));
    nb::object keywords = checked(PyDict_New());
    // `given` only needs an items() method yielding pairs. Keys are kept as given, and each value
    // goes through tclobj.
    if (velmor::truthy(given)) {
        nb::object items = call_method(given, INTERNED("items"));
        nb::object it = checked(PyObject_GetIter(items.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object pair = nb::steal(raw);
            nb::object key = checked(PySequence_GetItem(pair.ptr(), 0));
            nb::object value = checked(PySequence_GetItem(pair.ptr(), 1));
            if (PyObject_SetItem(keywords.ptr(), key.ptr(), velmor::tclobj(value).ptr()) < 0)
                throw nb::python_error();
        }
        // PyIter_Next returns null both at the end and on error, so an error from the items
        // iterator is told apart here.
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    set_attr(self, INTERNED("keywords"), keywords);
    set_attr(self, INTERNED("cast"), cast_arg);
    set_attr(self, INTERNED("logger"), logger);
}

static nb::object cmd_init(velmor::Args &a) {
    auto [self, cmd, args, keywords, tcl, cast_arg, logger] = a.params<7>();
    // Read from the module's globals at call time, as a bare name in a Python method would be.
    nb::object cls = a.global(INTERNED("TclCommand"));
    // The cooperative super call is skipped only for an exact, unchanged TclCommand, where it
    // would be object's no-op. Subclasses always go through super_init, which itself skips the
    // call when the next __init__ in their MRO is object's.
    if (!(Py_TYPE(self.ptr()) == (PyTypeObject *)cls.ptr() && stock_cmd_class(cls.ptr())))
        super_init(cls, self);
    cmd_setup(self, cls, cmd, args, keywords, tcl, cast_arg, logger);
    return nb::none();
}

// TclCommand(prefix, tcl=tcl) for the stock class, without the generic call
// machinery; null when `cls` is not the stock class.
nb::object new_stock_cmd(nb::handle cls, nb::handle prefix, nb::handle tcl) {
    // A null result tells the caller to fall back to the ordinary class call.
    if (!stock_cmd_class(cls.ptr()))
        return nb::object();
    // object.__new__ with no arguments, skipping __init__'s argument binding. cmd_setup then does
    // __init__'s work, with None for args, keywords, cast and logger.
    nb::object self = checked(
        PyBaseObject_Type.tp_new((PyTypeObject *)cls.ptr(), state().empty_tuple.ptr(), nullptr));
    cmd_setup(self, cls, prefix, Py_None, Py_None, tcl, Py_None, Py_None);
    return self;
}

static nb::object cmd_createcommand(velmor::Args &a) {
    auto [self, func] = a.params<2>();
    // tk_of checks the thread before the internal createcommand is reached; a null return from it
    // becomes a raised error through checked.
    nb::object tk = tk_of(self), name = cmd_name(self);
    checked(velmor::internal_api()->createcommand(tk.ptr(), name.ptr(), func.ptr()));
    return nb::none();
}

// tk.call((w0, w1, cmd_name))
static nb::object cmd_query(nb::handle self, nb::handle w0, nb::handle w1) {
    // For example, ("::info", "body") asks Tcl `::info body <name>`.
    return tk_call(self, tuple_of({w0, w1, cmd_name(self)}));
}

// `info <sub>` of exactly the command `name` (no glob matching), asked
// through the interpreter reference `tcl`.
bool listed(nb::handle tcl, nb::handle sub, nb::handle name) {
    nb::object words = tuple_of({INTERNED("::info"), sub, exact_pattern(name)});
    // A dead proxy fails in ref_tk's attribute fallback, so this raises ReferenceError rather than
    // answering false.
    nb::object r = velmor::tk_method(ref_tk(tcl), INTERNED("call"), words);
    // The answer's text is not empty: a list's (a tuple from tkinter) when
    // it has an element; a Tcl_Obj's (a redefined `info` returning a
    // literal) read as its text.
    if (PyTuple_Check(r.ptr()))
        return PyTuple_GET_SIZE(r.ptr()) > 0;
    // Only emptiness matters: a literal "0" from a redefined `info` still counts as listed.
    if (!PyUnicode_Check(r.ptr()))
        r = velmor::str(r);
    return velmor::truthy(r);
}
static bool cmd_listed(nb::handle self, nb::handle sub) {
    // tcl and cmd_name are read as attributes, so overrides on the instance are followed.
    return listed(get_attr(self, INTERNED("tcl")), sub, cmd_name(self));
}
// The C API's answers: `body` gives a bool, or None when the stock code
// would not run (2); -1 with an error set.
template <typename F> static int api_answer(F &&body) {
    nb::object r = nb::steal(velmor::translated([&]() -> PyObject * {
        return body().release().ptr();
    }));
    if (!r.is_valid())
        return -1;
    // None maps to 2, True to 1 and any other object to 0. A null result means an error is set,
    // and -1 is returned.
    return r.is_none() ? 2 : r.ptr() == Py_True;
}

// cmd_exists of the C API: TclCommand((name,), tcl=tcl).exists() without the
// command while the class is the stock one.
int api_cmd_exists(PyObject *cls, PyObject *name, PyObject *tcl) {
    return api_answer([&]() -> nb::object {
        // Any other class may answer differently through its own methods, so 2 makes the caller
        // run them.
        if (!stock_listing_class(cls))
            return nb::none();
        // The reference the command would store, but for the proxy: the
        // query reads the same tk through either.
        nb::object ref = velmor::truthy(tcl) ? nb::borrow(tcl) : interp_ref(tcl);
        // Listified as cmd_setup would store the name, so the query matches what exists() on a
        // built command would send.
        return nb::bool_(listed(ref, INTERNED("commands"), velmor::listify(name)));
    });
}
int api_cmd_obj_exists(PyObject *cmd) {
    return api_answer([&]() -> nb::object {
        // When the guard rejects the object, its exists or stored fields may have been changed, so
        // the caller runs Python's path.
        if (!state().cmd_exists_guard.ok(cmd))
            return nb::none();
        return nb::bool_(cmd_listed(cmd, INTERNED("commands")));
    });
}
static nb::object cmd_exists(velmor::Args &a) {
    return nb::bool_(cmd_listed(a.param(), INTERNED("commands")));
}
static nb::object cmd_is_proc(velmor::Args &a) {
    return nb::bool_(cmd_listed(a.param(), INTERNED("procs")));
}
static nb::object cmd_is_command(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object e = call_method(self, INTERNED("exists"));
    // A false answer from exists is returned as it came, which may be a non-bool from an override;
    // is_proc is consulted only for existing commands.
    if (!velmor::truthy(e))
        return e;
    return nb::bool_(!velmor::truthy(call_method(self, INTERNED("is_proc"))));
}

static nb::object cmd_rename(velmor::Args &a) {
    auto [self, new_name] = a.params<2>();
    // The one listified value is both sent to Tcl and stored. It is stored only after the rename
    // succeeds, so a TclError leaves cmd_name unchanged.
    nb::object name = velmor::listify(new_name);
    tk_call(self, tuple_of({INTERNED("::rename"), cmd_name(self), name}));
    set_attr(self, INTERNED("cmd_name"), name);
    return nb::none();
}

static nb::object cmd_delete(velmor::Args &a) {
    nb::handle self = a.param();
    // Renaming to the empty string is how Tcl deletes a command.
    tk_call(self, tuple_of({INTERNED("::rename"), cmd_name(self), INTERNED("")}));
    return nb::none();
}

static nb::object cmd_origin(velmor::Args &a) {
    return cmd_query(a.param(), INTERNED("::namespace"), INTERNED("origin"));
}
static nb::object cmd_proc_body(velmor::Args &a) {
    return cmd_query(a.param(), INTERNED("::info"), INTERNED("body"));
}
static nb::object cmd_proc_args(velmor::Args &a) {
    nb::handle self = a.param();
    // `info args` gives a Tcl list; the interpreter's cast_list turns it into Python elements.
    return cast(self, INTERNED("cast_list"), cmd_query(self, INTERNED("::info"), INTERNED("args")));
}

static nb::object cmd_proc_arg_default(velmor::Args &a) {
    auto [self, arg_name] = a.params<2>();
    nb::object tcl = velmor::live_tcl(self);
    // The temporary variable is made in the command's own interpreter, and with_block runs the
    // lambda inside its with block. `info default` writes the default into that variable and
    // answers whether the argument has one.
    nb::object tmp = call_full(a.global(INTERNED("TempTclVariable")), {}, {{"tcl", tcl}});
    // Copied into the lambda: C++17 cannot capture structured bindings.
    return with_block(tmp, [self = self, arg_name = arg_name](nb::handle tmp_var) -> nb::object {
        nb::object words = tuple_of({INTERNED("::info"), INTERNED("default"), cmd_name(self),
                                     velmor::listify(arg_name), tmp_var});
        nb::object result = tk_call(self, words);
        // As text: the typed object tkinter would give is the int 3 once
        // the procedure has run and compiled its default.
        if (velmor::truthy(cast(self, INTERNED("cast_boolean"), result)))
            return call_method(tmp_var, INTERNED("get_str"));
        return nb::none();
    });
}

static nb::object dashed_args(nb::handle kwargs) {
    // The tuple is presized to two slots per entry and filled in dict order. For example,
    // {"foreground": "red"} gives ("-foreground", "red"). A non-str key makes PyUnicode_Concat
    // fail and raises.
    Py_ssize_t n = PyDict_GET_SIZE(kwargs.ptr());
    nb::object out = checked(PyTuple_New(2 * n));
    PyObject *key, *value;
    Py_ssize_t p = 0, i = 0;
    while (PyDict_Next(kwargs.ptr(), &p, &key, &value)) {
        PyObject *dashed = PyUnicode_Concat(INTERNED("-").ptr(), key);
        if (!dashed)
            throw nb::python_error();
        PyTuple_SET_ITEM(out.ptr(), i++, dashed);
        PyTuple_SET_ITEM(out.ptr(), i++, Py_NewRef(value));
    }
    return out;
}

static nb::object cmd_kwargs_to_dashed_args(velmor::Args &a) {
    // Static: it sees only the keyword arguments, which is why build_tclcmd passes the merged
    // keywords as **kwargs.
    return dashed_args(a.starstar);
}

static nb::object build_tclcmd(nb::handle self, PyObject *star, PyObject *starstar) {
    nb::object head = tuple_of({cmd_name(self)});
    nb::object tclcmd = concat(concat(head, get_attr(self, INTERNED("args"))),
                               velmor::tclobj(nb::handle(star ? star : INTERNED("").ptr())));
    // Copied so that call-time options never change the stored keywords. A call-time key replaces
    // a stored one of the same name but keeps its place in the order.
    nb::object keywords = call_method(get_attr(self, INTERNED("keywords")), INTERNED("copy"));
    if (starstar) {
        PyObject *key, *value;
        Py_ssize_t p = 0;
        while (PyDict_Next(starstar, &p, &key, &value))
            if (PyObject_SetItem(keywords.ptr(), key, velmor::tclobj(nb::handle(value)).ptr()) < 0)
                throw nb::python_error();
    }
    nb::object empty = checked(PyTuple_New(0));
    // Looked up on the instance, so a subclass can format options its own way. For example, stored
    // keywords {"a": 1} and call(x, b=2) give (name, *args, x, "-a", 1, "-b", 2).
    nb::object dashed = checked(PyObject_Call(
        get_attr(self, INTERNED("kwargs_to_dashed_args")).ptr(), empty.ptr(), keywords.ptr()));
    return concat(tclcmd, dashed);
}

static nb::object cmd_build_tclcmd(velmor::Args &a) {
    return build_tclcmd(a.param(), a.star, a.starstar);
}

static nb::object built(nb::handle self, velmor::Args &a) {
    return checked(
        PyObject_Call(get_attr(self, INTERNED("build_tclcmd")).ptr(), a.star, a.starstar));
}

static nb::object cmd_call(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object tclcmd = built(self, a);
    // The message is built only when a logger is set. The mask is read from the globals at each
    // call, so it follows velmor.utils.secret as that module updates it.
    nb::object logger = get_attr(self, INTERNED("logger"));
    if (velmor::truthy(logger)) {
        nb::object msg =
            call_method(INTERNED("Calling: {}"), INTERNED("format"), velmor::listify(tclcmd));
        // Secrets are masked in the record (velmor.utils.secret).
        if (nb::object mask = a.global(INTERNED("__velmor_mask__")); !mask.is_none())
            msg = velmor::call(mask, msg);
        call_method(logger, INTERNED("info"), msg);
    }
    // Words go to tk.call unparsed, so a word containing spaces or braces stays one argument.
    return apply_cast(self, tk_call(self, tclcmd), state().marker);
}

static nb::object cmd_dunder_call(velmor::Args &a) {
    // Goes through the `call` attribute, so a subclass overriding call() also changes what calling
    // the object does.
    return checked(PyObject_Call(get_attr(a.param(), INTERNED("call")).ptr(), a.star, a.starstar));
}

static nb::object cmd_eval(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object tclcmd = built(self, a);
    // Unlike call(), the whole line is joined into one script and parsed again by Tcl.
    return apply_cast(self, tk_eval(self, velmor::listify(tclcmd)), state().marker);
}

static nb::object cmd_repr(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object tname = get_attr(nb::handle((PyObject *)Py_TYPE(self.ptr())), INTERNED("__name__"));
    // The type's __name__ is used, so subclasses show their own name. args, keywords and cast
    // appear only when truthy; e.g. TclCommand('puts', args=('-nonewline',)).
    nb::object out = checked(PyUnicode_FromFormat("%U(%R", tname.ptr(), cmd_name(self).ptr()));
    struct {
        const char *label;
        nb::handle attr;
    } parts[] = {{", args=", INTERNED("args")},
                 {", keywords=", INTERNED("keywords")},
                 {", cast=", INTERNED("cast")}};
    for (auto &p : parts) {
        nb::object v = get_attr(self, p.attr);
        if (velmor::truthy(v))
            out = checked(PyUnicode_FromFormat("%U%s%R", out.ptr(), p.label, v.ptr()));
    }
    return checked(PyUnicode_FromFormat("%U)", out.ptr()));
}

static nb::object cmd_get(velmor::Args &a) {
    auto [self, instance] = a.params<2>();
    if (instance.is_none())
        return nb::borrow(self);
    // As a class attribute the command behaves like a method. obj.cmd(x) becomes cmd.call(obj, x),
    // so the instance is the first word after the bound arguments.
    return call(state().MethodType, self, instance);
}

// The vectorcall of the TclCommand class itself.  TclCommand(cmd) and
// TclCommand(cmd, tcl=x), for the stock class, go straight to the
// constructor's work; any other call, or a changed class, takes type's own
// call (new, then __init__ with its argument binding).
static PyObject *cmd_class_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf,
                                      PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return velmor::guarded([&]() -> PyObject * {
        // Keyword names are compared by identity with the interned "tcl". A name that is equal but
        // not interned takes the slow path, which gives the same result.
        bool simple =
            nargs == 1 &&
            (nkw == 0 || (nkw == 1 && PyTuple_GET_ITEM(kwnames, 0) == INTERNED("tcl").ptr()));
        if (simple && stock_cmd_class(cls)) {
            nb::object r = new_stock_cmd(cls, args[0], nkw ? args[1] : Py_None);
            return r.release().ptr();
        }
        // The generic path rebuilds the tuple and dict that type's tp_call expects from the vector
        // form.
        nb::object pos = checked(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i)
            PyTuple_SET_ITEM(pos.ptr(), i, Py_NewRef(args[i]));
        nb::object kw;
        if (nkw) {
            kw = checked(PyDict_New());
            for (Py_ssize_t i = 0; i < nkw; ++i)
                if (PyDict_SetItem(kw.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                    throw nb::python_error();
        }
        return PyType_Type.tp_call(cls, pos.ptr(), kw.is_valid() ? kw.ptr() : nullptr);
    });
}

void register_tcl_command(nb::module_ &m, NamespaceState &s) {
    velmor::ClassBuilder cmd(m, "TclCommand");
    cmd.def("__init__",
            {arg("self"), arg("cmd"), arg_none("args"), arg_none("keywords"), arg_none("tcl"),
             arg_none("cast"), arg_none("logger")},
            cmd_init);
    cmd.def("createcommand", {arg("self"), arg("func")}, cmd_createcommand,
            "Register the Python callable `func` as the Tcl command of this name.");
    cmd.def("exists", {arg("self")}, cmd_exists, "Whether a command of this name exists.");
    cmd.def("is_command", {arg("self")}, cmd_is_command,
            "Whether the command exists and is not a Tcl procedure.");
    cmd.def("is_proc", {arg("self")}, cmd_is_proc, "Whether the command is a Tcl procedure.");
    cmd.def("rename", {arg("self"), arg("new_name")}, cmd_rename,
            "Rename the command; the object follows.");
    cmd.def("delete", {arg("self")}, cmd_delete, "Delete the command.");
    cmd.def("origin", {arg("self")}, cmd_origin, "The result of `namespace origin`.");
    cmd.def("proc_body", {arg("self")}, cmd_proc_body, "The body of the procedure.");
    cmd.def("proc_args", {arg("self")}, cmd_proc_args, "The argument names of the procedure.");
    cmd.def("proc_arg_default", {arg("self"), arg("arg_name")}, cmd_proc_arg_default,
            "The default value of one argument of the procedure, or None.");
    cmd.def("build_tclcmd", {arg("self"), star("args"), starstar("kwargs")}, cmd_build_tclcmd,
            "The full command line: name, bound arguments, `args`, then the options.");
    cmd.def_static("kwargs_to_dashed_args", {starstar("kwargs")}, cmd_kwargs_to_dashed_args,
                   "Keyword arguments as Tcl options: -key value for each, in order.");
    cmd.def("call", {arg("self"), star("args"), starstar("kwargs")}, cmd_call,
            "Call the command with tk.call and return its result, cast when a cast is set.");
    cmd.def("__call__", {arg("self"), star("args"), starstar("kwargs")}, cmd_dunder_call);
    cmd.def(
        "eval", {arg("self"), star("args"), starstar("kwargs")}, cmd_eval,
        "Evaluate the command line as a script and return its result, cast when a cast is set.");
    def_absolute<cmd_name_attr>(cmd);
    cmd.def("__repr__", {arg("self")}, cmd_repr);
    cmd.def("__str__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return velmor::listify(call_method(a.param(), INTERNED("build_tclcmd")));
    });
    cmd.def("__tclobj__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return call_method(a.param(), INTERNED("build_tclcmd"));
    });
    cmd.def("__get__", {arg("self"), arg("instance"), arg_none("owner")}, cmd_get);
    nb::object TclCommand =
        cmd.build(object_bases(),
                  "A Tcl command with bound arguments and options; calling it calls the command.");
    m.attr("TclCommand") = TclCommand;
    s.TclCommand = TclCommand;
    // Not inherited: subclasses keep type's call.
    ((PyTypeObject *)TclCommand.ptr())->tp_vectorcall = cmd_class_vectorcall;
    // Taken once at registration; stock_cmd_class and stock_listing_class compare the class
    // against these guards on every call.
    s.cmd_guard.init((PyTypeObject *)TclCommand.ptr(), {}, {"__setattr__"}, true);
    s.cmd_listed_guard.init((PyTypeObject *)TclCommand.ptr(), {},
                            {"exists", "is_proc", "cmd_name", "tcl"});
    s.cmd_exists_guard.init((PyTypeObject *)TclCommand.ptr(), {"exists"}, {"cmd_name", "tcl"});
    // new_stock_cmd passes this to object.__new__, so it must exist before the first
    // TclCommand(...) call.
    s.empty_tuple = nb::tuple();
}

// ---------------------------------------------------------------------------
// TempTclCommand

static nb::object tcmd_init(velmor::Args &a) {
    auto [self, func, name] = a.params<3>();
    // The name defaults to the template "::__velmor__{cls}_{id}_tmp" and is resolved by temp_init;
    // the other keywords go there unchanged.
    temp_init(a.global(INTERNED("TempTclCommand")), self, name, a.starstar);
    if (velmor::truthy(func)) {
        call_method(self, INTERNED("createcommand"), func);
        // update_wrapper copies func's metadata and sets __wrapped__, which __del__ uses to tell a
        // command that wraps a function.
        call(state().update_wrapper, self, func);
    }
    return nb::none();
}

static nb::object tcmd_del(velmor::Args &a) {
    nb::handle self = a.param();
    // hasattr(self, "__wrapped__")
    PyObject *wrapped = PyObject_GetAttr(self.ptr(), INTERNED("__wrapped__").ptr());
    // Only AttributeError means "absent"; any other error from the lookup propagates out of
    // __del__.
    if (!wrapped) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
    }
    Py_XDECREF(wrapped);
    // Only commands that wrap a function are deleted on collection. The others are removed only by
    // __exit__.
    if (wrapped)
        delete_quietly(self, true);
    // Any __del__ further along the MRO still runs after the deletion.
    nb::object sup = velmor::getattr_or_none(super_of(a.global(INTERNED("TempTclCommand")), self),
                                             INTERNED("__del__"));
    if (velmor::truthy(sup))
        call(sup);
    return nb::none();
}

void register_temp_tcl_command(nb::module_ &m, NamespaceState &) {
    velmor::ClassBuilder tcmd(m, "TempTclCommand");
    tcmd.def("__init__",
             {arg("self"), arg_none("func"), arg("cmd_name", tmp_default()), starstar("kwargs")},
             tcmd_init);
    tcmd.def("__enter__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return temp_enter(a.global(INTERNED("TempTclCommand")), a.param());
    });
    tcmd.def("__exit__", {arg("self"), star("exc_info")}, [](velmor::Args &a) -> nb::object {
        nb::handle self = a.param();
        // Deleted before the rest of the exit chain runs, whatever exception ended the block.
        delete_quietly(self);
        return temp_exit_next(a.global(INTERNED("TempTclCommand")), self, a.star);
    });
    tcmd.def("__del__", {arg("self")}, tcmd_del);
    // The base is read back from the module, so TempTclCommand derives from the TclCommand
    // registered just before.
    m.attr("TempTclCommand") = tcmd.build(
        nb::make_tuple(m.attr("TclCommand")),
        "A TclCommand with a name of its own, deleted when its with block ends (and, when it\n"
        "wraps a function, when it is collected).");
}

} // namespace velmor::ns
