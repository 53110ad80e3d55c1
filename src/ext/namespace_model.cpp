// namespace_model.cpp: the TclNamespace class and TempTclNamespace.
#include "namespace_impl.h"

namespace velmor::ns {

// ---------------------------------------------------------------------------
// TclNamespace

nb::object ns_name(nb::handle self) {
    return get_attr(self, INTERNED("ns"));
}

// The views TclNamespace's __init__ makes, attribute and class, in order.
constexpr const char *view_names[4][2] = {{"vars", "VariablesView"},
                                          {"objs", "ObjectsView"},
                                          {"procs", "ProcsView"},
                                          {"cmds", "CommandsView"}};

// Whether `vc.cls(owner)` is exactly: allocate, then set `ns` (the stock
// view __init__, whose super().__init__() reaches object's own).
static bool direct_view(NamespaceState::ViewClass &vc) {
    // Class checks come first: a class the guard no longer vouches for, or an abstract one, is
    // built through a call, so Python's own type call still runs (and refuses to instantiate an
    // abstract class).
    auto *tp = (PyTypeObject *)vc.cls.ptr();
    if (!vc.guard.type_ok(tp) || PyType_HasFeature(tp, Py_TPFLAGS_IS_ABSTRACT))
        return false;
    // The answer about super() is kept per version tag. It is recomputed when the type has no
    // valid tag or its tag changed since the last check; an untagged type stores 0 and recomputes
    // on every call.
    bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    if (!tagged || vc.super_tag != tp->tp_version_tag) {
        // Whether the super().__init__() in the __init__ of `defining` reaches object's __init__,
        // so that skipping the call loses nothing.
        vc.super_ok = object_init_after(tp, vc.defining);
        vc.super_tag = tagged ? tp->tp_version_tag : 0;
    }
    return vc.super_ok;
}

// The four views of a new TclNamespace (a construction each takes most of
// the time of walking a namespace tree otherwise).
static void make_views(nb::handle cls, nb::handle self) {
    NamespaceState &s = state();
    // The interned attribute and class names, filled once on first use; a non-null first entry
    // marks the table as filled.
    static PyObject *names[4][2] = {};
    if (!names[0][0])
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 2; ++j)
                names[i][j] = velmor::intern(view_names[i][j]);
    nb::object found[4];
    bool direct = true;
    // All four classes are looked up on `cls`, so a subclass that replaces one view class is
    // honoured. One mismatch sends all four through calls, and the && stops direct_view from
    // running after the first failure.
    for (int i = 0; i < 4; ++i) {
        found[i] = checked(PyObject_GetAttr(cls.ptr(), names[i][1]));
        direct = direct && found[i].is(s.view_classes[i].cls) && direct_view(s.view_classes[i]);
    }
    for (int i = 0; i < 4; ++i) {
        nb::object view;
        if (direct) {
            auto *tp = (PyTypeObject *)found[i].ptr();
            // The direct path does what the stock view __init__ does: allocate, then set `ns`
            // through normal attribute setting.
            view = checked(tp->tp_alloc(tp, 0));
            set_attr(view, INTERNED("ns"), self);
        } else {
            // Otherwise the class is called with the namespace, as __init__ would do, so any
            // custom view __init__ runs.
            view = call(found[i], self);
        }
        // The views are stored under vars, objs, procs and cmds in that order, matching the order
        // TclNamespace's __init__ makes them.
        if (PyObject_SetAttr(self.ptr(), names[i][0], view.ptr()) < 0)
            throw nb::python_error();
    }
}

static nb::object ns_init(velmor::Args &a) {
    auto [self, ns, tcl] = a.params<3>();
    // The class comes from the module's globals, so the super() step follows whatever the module
    // currently names TclNamespace.
    nb::object cls = a.global(INTERNED("TclNamespace"));
    super_init(cls, self);
    set_attr(self, INTERNED("ns"), velmor::listify(ns));
    // `ns` and `tcl` are set before the views are made, so a custom view class whose __init__
    // reads them finds them.
    set_attr(self, INTERNED("tcl"), interp_ref(tcl));
    make_views(cls, self);
    return nb::none();
}

// (tclcmd,) + args, then wrapped as `namespace eval ns tclcmd` for a name.
// Built-ins are named absolutely ("::namespace", "::info", "::set"): inside
// a namespace with a `namespace` command of its own (every TclOO object, and
// libraries that define one) the bare word would reach that command.
static nb::object ns_wrap(nb::handle self, nb::handle tclcmd, PyObject *rest) {
    nb::object cmd = nb::borrow(tclcmd);
    // With no extra arguments, tclcmd passes through as given (a script string or a word tuple).
    // For example, tclcmd "set" with rest ("x", 1) becomes ("set", "x", 1).
    if (rest && PyTuple_GET_SIZE(rest) > 0)
        cmd = concat(tuple_of({cmd}), nb::handle(rest));
    nb::object ns = ns_name(self);
    // An empty name leaves the command unwrapped, so it runs in the interpreter's current
    // namespace. With name "foo" the command becomes ("::namespace", "eval", "foo", ("set", "x",
    // 1)).
    if (velmor::truthy(ns))
        cmd = tuple_of({INTERNED("::namespace"), INTERNED("eval"), ns, cmd});
    return cmd;
}

static nb::object ns_eval(velmor::Args &a) {
    auto [self, tclcmd] = a.params<2>();
    // eval passes the listified words to tk_eval, while call passes them as a Tcl object to
    // tk_call.
    return tk_eval(self, velmor::listify(ns_wrap(self, tclcmd, a.star)));
}
static nb::object ns_call(velmor::Args &a) {
    auto [self, tclcmd] = a.params<2>();
    return tk_call(self, velmor::tclobj(ns_wrap(self, tclcmd, a.star)));
}

// Scoped: through this object's own call(), or what the stock one does
// when that is the one Python would run.
nb::object scoped(nb::handle self, nb::handle words) {
    // Fast path: for a non-empty exact tuple, and while the guard says call/absolute/is_absolute
    // are still the stock ones, do what ns_call would do without looking the method up. For
    // example, ("::namespace", "children") splits into tclcmd "::namespace" and rest
    // ("children",).
    if (PyTuple_CheckExact(words.ptr()) && PyTuple_GET_SIZE(words.ptr()) > 0 &&
        state().ns_listing_guard.ok(self.ptr())) {
        nb::object rest = tuple_slice(words, 1);
        return tk_call(self,
                       velmor::tclobj(ns_wrap(self, PyTuple_GET_ITEM(words.ptr(), 0), rest.ptr())));
    }
    // Otherwise the words become the positional arguments of self.call, so an overriding call sees
    // them. Every caller passes a tuple.
    return checked(PyObject_Call(get_attr(self, INTERNED("call")).ptr(), words.ptr(), nullptr));
}
// Direct: straight to tk.call.
static nb::object direct(nb::handle self, nb::handle words) {
    // No namespace eval wrapper: used where the words name the namespace themselves, or where the
    // answer must come from the interpreter's current namespace.
    return tk_call(self, words);
}

static nb::object ns_current(velmor::Args &a) {
    // Run directly, so this reports the interpreter's current namespace, not this object's.
    return direct(a.param(), tuple_of({INTERNED("::namespace"), INTERNED("current")}));
}

// The namespace word of direct commands: the name, or the current namespace.
static nb::object ns_word(nb::handle self) {
    nb::object ns = ns_name(self);
    // An empty name stands for the current namespace, which is asked through self.current so an
    // override applies.
    if (velmor::truthy(ns))
        return ns;
    return call_method(self, INTERNED("current"));
}

static nb::object ns_children(velmor::Args &a) {
    auto [self, pattern] = a.params<2>();
    nb::object words;
    if (pattern.is_none()) {
        // A namespace named absolutely, with the stock call: Tcl lists its
        // children without entering it.  A missing one takes the scoped
        // way, which creates it (and so lists nothing).
        nb::object ns = ns_name(self);
        // The fast way needs an exact str name that starts with colons; a relative name would
        // resolve against the interpreter's current namespace, not this one.
        if (PyUnicode_CheckExact(ns.ptr()) && starts_colons(ns.ptr()) &&
            state().ns_listing_guard.ok(self.ptr())) {
            try {
                nb::object r =
                    direct(self, tuple_of({INTERNED("::namespace"), INTERNED("children"), ns}));
                return cast(self, INTERNED("cast_list"), r);
            } catch (nb::python_error &e) {
                // Only a TclError falls through to the scoped way; any other error propagates.
                if (!e.matches(state().TclError))
                    throw;
            }
        }
        words = tuple_of({INTERNED("::namespace"), INTERNED("children")});
    } else {
        // Tcl takes the namespace before the pattern: name it, absolutely,
        // since the command runs inside the namespace itself.
        nb::object ns = ns_name(self);
        // Unnamed, the current namespace is named instead. Both are got through method calls so
        // overrides apply.
        nb::object which = velmor::truthy(ns) ? call_method(self, INTERNED("absolute"))
                                              : call_method(self, INTERNED("current"));
        words = tuple_of(
            {INTERNED("::namespace"), INTERNED("children"), which, velmor::listify(pattern)});
    }
    return cast(self, INTERNED("cast_list"), scoped(self, words));
}

static nb::object ns_code(velmor::Args &a) {
    auto [self, script] = a.params<2>();
    // Scoped, so `namespace code` captures this namespace as the context of the script.
    return scoped(self, tuple_of({INTERNED("::namespace"), INTERNED("code"), script}));
}

static nb::object ns_create(velmor::Args &a) {
    nb::handle self = a.param();
    // An empty name means the current namespace, which already exists.
    if (!velmor::truthy(ns_name(self)))
        velmor::raise(PyExc_ValueError, "Cannot create current namespace");
    // Evaluating an empty script through `namespace eval` creates the namespace and any missing
    // parents.
    call_method(self, INTERNED("eval"), INTERNED(""));
    return nb::none();
}

static nb::object ns_delete(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object ns = ns_name(self);
    // Deleting the current namespace would take every global command along.
    if (!velmor::truthy(ns))
        velmor::raise(PyExc_ValueError, "Cannot delete current namespace");
    // Run directly, so a relative name resolves against the interpreter's current namespace.
    direct(self, tuple_of({INTERNED("::namespace"), INTERNED("delete"), ns}));
    return nb::none();
}

static nb::object ns_exists(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object r =
        direct(self, tuple_of({INTERNED("::namespace"), INTERNED("exists"), ns_word(self)}));
    return cast(self, INTERNED("cast_boolean"), r);
}

// ("namespace", sub [, flag when on], *patterns)
static nb::object flagged(nb::handle sub, nb::handle flag, bool on, PyObject *patterns) {
    // The flag is used only when on, so forget's empty handle is never read. For example,
    // ("export", "-clear", on, ("a*",)) gives ("::namespace", "export", "-clear", "a*").
    nb::object head = on ? tuple_of({INTERNED("::namespace"), sub, flag})
                         : tuple_of({INTERNED("::namespace"), sub});
    return concat(head, nb::handle(patterns));
}

static nb::object ns_export(velmor::Args &a) {
    auto [self, clear] = a.params<2>();
    bool clearing = velmor::truthy(clear);
    nb::object r = scoped(self, flagged(INTERNED("export"), INTERNED("-clear"), clearing, a.star));
    // Only a bare query (no -clear, no patterns) returns the export list, cast to a list; every
    // other form returns None.
    if (!clearing && PyTuple_GET_SIZE(a.star) == 0)
        return cast(self, INTERNED("cast_list"), r);
    return nb::none();
}

static nb::object ns_forget(velmor::Args &a) {
    scoped(a.param(), flagged(INTERNED("forget"), nb::handle(), false, a.star));
    return nb::none();
}

static nb::object ns_import(velmor::Args &a) {
    auto [self, force] = a.params<2>();
    scoped(self, flagged(INTERNED("import"), INTERNED("-force"), velmor::truthy(force), a.star));
    return nb::none();
}

static nb::object ns_origin(velmor::Args &a) {
    auto [self, command] = a.params<2>();
    return scoped(self, tuple_of({INTERNED("::namespace"), INTERNED("origin"), command}));
}

static nb::object ns_parent(velmor::Args &a) {
    auto [self, force_eval] = a.params<2>();
    nb::object ns = ns_name(self);
    // Both conditions are needed: force_eval alone still asks Tcl, and a relative name can't be
    // answered from its text.
    if (velmor::truthy(force_eval) && velmor::truthy(call_method(self, INTERNED("is_absolute")))) {
        // From the name alone, as Tcl would answer: "::" for a top-level
        // namespace, the empty string for "::" itself.
        nb::object parts = split_str(listified_str(ns));
        // Traced: "::a::b" splits to ['', 'a', 'b'], and the head ['', 'a'] joins to "::a". "::a"
        // gives the head [''], which joins to "" and is returned as "::". "::" splits to [''] and
        // returns "".
        Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        if (n <= 1)
            return nb::borrow(INTERNED(""));
        nb::object head = checked(PyList_GetSlice(parts.ptr(), 0, n - 1));
        nb::object parent = checked(PyUnicode_Join(INTERNED("::").ptr(), head.ptr()));
        if (PyUnicode_GET_LENGTH(parent.ptr()) == 0)
            return nb::borrow(INTERNED("::"));
        return parent;
    }
    // Without a name, Tcl answers for the current namespace's parent.
    nb::object words = velmor::truthy(ns)
                           ? tuple_of({INTERNED("::namespace"), INTERNED("parent"), ns})
                           : tuple_of({INTERNED("::namespace"), INTERNED("parent")});
    return direct(self, velmor::tclobj(words));
}

static nb::object ns_which(velmor::Args &a) {
    auto [self, name, command, variable] = a.params<4>();
    nb::object words = tuple_of({INTERNED("::namespace"), INTERNED("which")});
    // Flags go before the name: which("x", command=True) gives ("::namespace", "which",
    // "-command", "x"), run scoped so the name resolves from inside this namespace.
    if (velmor::truthy(command))
        words = concat(words, tuple_of({INTERNED("-command")}));
    if (velmor::truthy(variable))
        words = concat(words, tuple_of({INTERNED("-variable")}));
    return scoped(self, concat(words, tuple_of({name})));
}

static nb::object ns_is_absolute(velmor::Args &a) {
    nb::object ns = ns_name(a.param());
    // An unnamed namespace returns its falsy name itself, not a bool; the same holds for
    // is_relative, so it is neither absolute nor relative.
    if (!velmor::truthy(ns))
        return ns;
    return nb::bool_(starts_colons(listified_str(ns).ptr()));
}
static nb::object ns_is_relative(velmor::Args &a) {
    nb::object ns = ns_name(a.param());
    if (!velmor::truthy(ns))
        return ns;
    return nb::bool_(!starts_colons(listified_str(ns).ptr()));
}

static nb::object ns_absolute(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object ns = ns_name(self);
    // Absolute names are returned unchanged; others are joined onto the current namespace.
    if (velmor::truthy(call_method(self, INTERNED("is_absolute"))))
        return ns;
    return join2(call_method(self, INTERNED("current")), ns);
}

// ---------------------------------------------------------------------------
// TclNamespace's binding table (after the views, which are its nested classes)

// The part of a name before its last separator.
static nb::object ns_qualifiers(velmor::Args &a) {
    nb::object s = listified_str(a.param());
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // Direction -1 finds the last "::"; -2 signals a Python error, and -1 means no separator, so
    // there is no qualifier.
    Py_ssize_t idx = PyUnicode_Find(s.ptr(), INTERNED("::").ptr(), 0, n, -1);
    if (idx == -2)
        throw nb::python_error();
    if (idx == -1)
        return nb::borrow(INTERNED(""));
    // Steps back over a longer colon run so all of it is dropped. For "a:::b" the last "::" starts
    // at 2, the loop stops at 1, and the result is "a"; for "::a" the result is "".
    while (idx > 0 && PyUnicode_READ_CHAR(s.ptr(), idx - 1) == ':')
        --idx;
    return checked(PyUnicode_Substring(s.ptr(), 0, idx));
}

static nb::object ns_join(velmor::Args &a) {
    // The remaining names are passed as a pointer into the argument tuple's items, with their
    // count.
    return join_names(a.param(), &PyTuple_GET_ITEM(a.star, 0), PyTuple_GET_SIZE(a.star));
}

static nb::object ns_normalize(velmor::Args &a) {
    nb::object s = listified_str(a.param());
    // For example, "::a::::b::" splits to ['', 'a', 'b'] and joins back as "::a::b"; the leading
    // '' keeps it absolute.
    return checked(PyUnicode_Join(INTERNED("::").ptr(), split_str(s).ptr()));
}

static nb::object ns_make_absolute(velmor::Args &a) {
    nb::handle self = a.param();
    // Through the absolute method, so an override decides the stored name.
    set_attr(self, INTERNED("ns"), call_method(self, INTERNED("absolute")));
    return nb::none();
}

void register_tcl_namespace(nb::module_ &m, NamespaceState &s) {
    velmor::ClassBuilder ns(m, "TclNamespace");
    // The views are registered into the builder before build, so they become nested classes of
    // TclNamespace; the attribute lookups below depend on that.
    register_variables_view(m, s, ns);
    register_objects_view(m, s, ns);
    register_commands_view(m, s, ns);
    register_procs_view(m, s, ns);
    ns.def_static("qualifiers", {arg("string")}, ns_qualifiers,
                  "The part of a name before its last \"::\" separator.");
    ns.def_static(
        "tail", {arg("string")},
        [](velmor::Args &a) -> nb::object {
            return tail_str(listified_str(a.param()));
        },
        "The part of a name after its last \"::\" separator.");
    ns.def_static(
        "join", {arg("string"), star("args")}, ns_join,
        "Join names with \"::\"; an absolute part replaces what precedes it. Normalised.");
    ns.def_static(
        "split", {arg("string")},
        [](velmor::Args &a) -> nb::object {
            return split_str(listified_str(a.param()));
        },
        "The non-empty parts of a name, with '' first for an absolute name.");
    ns.def_static("normalize", {arg("string")}, ns_normalize,
                  "A name with runs of separators collapsed and no trailing separator.");
    ns.def("__init__", {arg("self"), arg("ns"), arg_none("tcl")}, ns_init);
    ns.def("eval", {arg("self"), arg("tclcmd"), star("args")}, ns_eval,
           "Evaluate a script (or a command with `args`) inside this namespace.");
    ns.def("call", {arg("self"), arg("tclcmd"), star("args")}, ns_call,
           "Call a command (or a word tuple) inside this namespace.");
    ns.def("children", {arg("self"), arg_none("pattern")}, ns_children, "The child namespaces.");
    ns.def("code", {arg("self"), arg("script")}, ns_code, "The result of `namespace code`.");
    ns.def("current", {arg("self")}, ns_current, "The interpreter's current namespace.");
    ns.def("create", {arg("self")}, ns_create, "Create the namespace (and missing parents).");
    ns.def("delete", {arg("self")}, ns_delete, "Delete the namespace.");
    ns.def("exists", {arg("self")}, ns_exists, "Whether the namespace exists.");
    ns.def("export", {arg("self"), arg("clear", Py_False), star("patterns")}, ns_export,
           "Add export patterns; with none given, return the export list.");
    ns.def("forget", {arg("self"), star("patterns")}, ns_forget, "Remove imported commands.");
    ns.def("import_", {arg("self"), arg("force", Py_False), star("patterns")}, ns_import,
           "Import commands matching the patterns.");
    ns.def("origin", {arg("self"), arg("command")}, ns_origin, "The result of `namespace origin`.");
    ns.def("parent", {arg("self"), arg("force_eval", Py_False)}, ns_parent,
           "The parent namespace.");
    ns.def("which", {arg("self"), arg("name"), arg("command", Py_False), arg("variable", Py_False)},
           ns_which, "The result of `namespace which`.");
    ns.def("is_absolute", {arg("self")}, ns_is_absolute, "Whether the name starts with \"::\".");
    ns.def("is_relative", {arg("self")}, ns_is_relative,
           "Whether the name does not start with \"::\".");
    ns.def("absolute", {arg("self")}, ns_absolute,
           "The name qualified with the current namespace.");
    ns.def("make_absolute", {arg("self")}, ns_make_absolute,
           "Replace the name by its absolute form.");
    ns.def("__str__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return ns_name(a.param());
    });
    nb::object cls = ns.build(object_bases(), "One Tcl namespace of one interpreter.");
    m.attr("TclNamespace") = cls;
    // The guard watches the three methods whose stock behaviour the fast paths in scoped and
    // children reproduce.
    s.ns_listing_guard.init((PyTypeObject *)cls.ptr(), {"call", "absolute", "is_absolute"});
    for (int i = 0; i < 4; ++i) {
        NamespaceState::ViewClass &vc = s.view_classes[i];
        // Filled in view_names order, which is the index make_views uses.
        vc.cls = cls.attr(view_names[i][1]);
        // ObjectsView and ProcsView run their base's __init__.
        vc.defining = cls.attr(i < 2 ? "VariablesView" : "CommandsView");
        // __setattr__ is given to the guard because the direct path writes `ns` through attribute
        // setting.
        vc.guard.init((PyTypeObject *)vc.cls.ptr(), {}, {"__setattr__"}, true);
    }
}

// ---------------------------------------------------------------------------
// TempTclNamespace

static nb::object tns_enter(velmor::Args &a) {
    nb::handle self = a.param();
    // The stock entry runs first, then the namespace is created, so it exists inside the with
    // block.
    nb::object r = temp_enter(a.global(INTERNED("TempTclNamespace")), self);
    call_method(self, INTERNED("create"));
    return r;
}

void register_temp_tcl_namespace(nb::module_ &m, NamespaceState &) {
    velmor::ClassBuilder tns(m, "TempTclNamespace");
    // The name defaults to tmp_default(); extra keyword arguments are handed on to temp_init.
    tns.def("__init__", {arg("self"), arg("ns", tmp_default()), starstar("kwargs")},
            [](velmor::Args &a) -> nb::object {
                auto [self, ns] = a.params<2>();
                return temp_init(a.global(INTERNED("TempTclNamespace")), self, ns, a.starstar);
            });
    tns.def("__enter__", {arg("self")}, tns_enter);
    tns.def("__exit__", {arg("self"), star("exc_info")}, [](velmor::Args &a) -> nb::object {
        nb::handle self = a.param();
        // The namespace is deleted before the exception info is handed on to temp_exit_next.
        delete_quietly(self);
        return temp_exit_next(a.global(INTERNED("TempTclNamespace")), self, a.star);
    });
    // The base is read from the module, so this must run after register_tcl_namespace has set
    // TclNamespace.
    m.attr("TempTclNamespace") =
        tns.build(nb::make_tuple(m.attr("TclNamespace")),
                  "A TclNamespace with a name of its own, created on entering its with block and\n"
                  "deleted when it ends.");
}

} // namespace velmor::ns
