// namespace_views.cpp: TclNamespace's views (variables, objects, commands, procs).
#include "namespace_impl.h"

namespace velmor::ns {

// ---------------------------------------------------------------------------
// Views

static nb::object view_owner(nb::handle view) {
    return state().view_fields.get(view, 0);
}

// TclNamespace.join(self.ns, name)
static nb::object qualify(nb::handle view, nb::handle name) {
    nb::object ns = listified_str(view_owner(view));
    nb::object plain = plain_member(ns, name);
    return plain.is_valid() ? plain : join2(ns, name);
}

// A variable name qualified with the namespace `ns`.  An element name
// "arr(index)" is qualified in its array part only, as Tcl reads it: the
// index is any text, colons included.
static nb::object qualify_var(nb::handle ns, nb::handle name) {
    nb::object s = listified_str(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n > 1 && PyUnicode_READ_CHAR(s.ptr(), n - 1) == ')') {
        Py_ssize_t open = PyUnicode_FindChar(s.ptr(), '(', 0, n, 1);
        if (open == -2)
            throw nb::python_error();
        if (open >= 0) {
            nb::object head = checked(PyUnicode_Substring(s.ptr(), 0, open));
            nb::object index = checked(PyUnicode_Substring(s.ptr(), open, n));
            return checked(PyUnicode_Concat(join_member(ns, head).ptr(), index.ptr()));
        }
    }
    return join_member(ns, s);
}

static nb::object view_init(nb::handle cls, nb::handle self, nb::handle owner) {
    super_init(cls, self);
    set_attr(self, INTERNED("ns"), owner);
    return nb::none();
}

static nb::object vars_view_ref(nb::handle view, nb::handle name) {
    return call_method(view, INTERNED("byref"), name);
}

static nb::object vars_view_byref(velmor::Args &a) {
    auto [self, var_name] = a.params<2>();
    nb::object kwargs = nb::borrow(a.starstar);
    nb::object var_type;
    PyObject *given = PyDict_GetItemWithError(kwargs.ptr(), INTERNED("var_type").ptr());
    if (given) {
        var_type = nb::borrow(given);
        if (PyDict_DelItem(kwargs.ptr(), INTERNED("var_type").ptr()) < 0)
            throw nb::python_error();
    } else {
        if (PyErr_Occurred())
            throw nb::python_error();
        var_type = a.global(INTERNED("TclVariable"));
    }
    nb::object tcl = velmor::live_tcl(view_owner(self));
    return call_full(var_type, {qualify_var(view_owner(self), var_name)}, {{"tcl", tcl}}, a.star,
                     kwargs.ptr());
}

static nb::object vars_view_array_byref(velmor::Args &a) {
    auto [self, var_name] = a.params<2>();
    int has = PyDict_Contains(a.starstar, INTERNED("var_type").ptr());
    if (has < 0)
        throw nb::python_error();
    if (has) {
        nb::object qn =
            velmor::getattr_or_none(get_attr(self, INTERNED("byref")), INTERNED("__qualname__"));
        PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument 'var_type'",
                     qn.ptr());
        throw nb::python_error();
    }
    return call_full(get_attr(self, INTERNED("byref")), {var_name},
                     {{"var_type", a.global(INTERNED("TclArrayVariable"))}}, a.star, a.starstar);
}

// ref.method(**{kw: value}) on self.byref(name).
static nb::object vars_view_on_ref(nb::handle self, nb::handle name, nb::handle method,
                                   std::initializer_list<KW> kws) {
    nb::object ref = vars_view_ref(self, name);
    return call_full(get_attr(ref, method), {}, kws);
}

static nb::object vars_view_get(velmor::Args &a) {
    auto [self, var_name] = a.params<2>();
    return call_method(vars_view_ref(self, var_name), INTERNED("get_str"));
}

static nb::object vars_view_set(velmor::Args &a) {
    auto [self, var_name, value, array_index] = a.params<4>();
    nb::object ref = vars_view_ref(self, var_name);
    return call_full(get_attr(ref, INTERNED("set")), {value}, {{"array_index", array_index}});
}

// For the stock classes, the TclVariable that self.byref(key) would build is
// only a qualified name and the interpreter proxy: give both without building
// it.  False when a class on the way has been changed (or the reference is
// unusual), so that the caller takes the general path.
// The caller has checked the view's own methods.
static bool stock_ref(nb::handle view, nb::handle key, nb::handle globals, nb::object &tcl,
                      nb::object &name) {
    NamespaceState &s = state();
    nb::object var_cls = s.ref_globals.get(globals.ptr(), 0);
    if (!var_cls.is_valid() || !PyType_Check(var_cls.ptr()) ||
        !s.var_guard.type_ok((PyTypeObject *)var_cls.ptr()))
        return false;
    nb::object owner = view_owner(view);
    tcl = s.ns_fields.get(owner, 1);
    velmor::check_alive(tcl);
    if (!PyWeakref_CheckProxy(tcl.ptr()))
        return false;
    nb::object ns = s.ns_fields.get(owner, 0);
    name = plain_member(ns, key);
    if (!name.is_valid())
        name = velmor::listify(qualify_var(ns, key));
    return true;
}

// vars[key] / objs[key] without the intermediate objects; null when the
// general path must run.
static nb::object vars_view_getitem_fast(nb::handle self, nb::handle key, nb::handle globals) {
    NamespaceState &s = state();
    nb::object tcl, name;
    if (s.vars_view_guard.ok(self.ptr())) {
        if (!stock_ref(self, key, globals, tcl, name))
            return nb::object();
        return read_text(ref_tk(tcl), name);
    }
    if (s.objs_view_guard.ok(self.ptr())) {
        // The stock TclVariable has no cast of its own, and no index is given.
        if (!stock_ref(self, key, globals, tcl, name))
            return nb::object();
        return velmor::tk_method(ref_tk(tcl), INTERNED("getvar"), name);
    }
    return nb::object();
}

// The stock __getitem__ of the variable views, for `globals` its module's.
static nb::object vars_item(nb::handle self, nb::handle key, nb::handle globals) {
    try {
        try {
            nb::object r = vars_view_getitem_fast(self, key, globals);
            if (r.is_valid())
                return r;
            return call_method(self, INTERNED("get"), key);
        } catch (nb::python_error &e) {
            // An array has no value of its own: it reads as its elements, an
            // Array (`vars`) or a TclArrayVariable (`objs`), so that every
            // name the view yields reads back through it.
            if (!e.matches(state().TclError) ||
                !velmor::truthy(call_method(self, INTERNED("is_array"), key)))
                throw;
            PyObject *ns_cls =
                PyDict_GetItemWithError(globals.ptr(), INTERNED("TclNamespace").ptr());
            if (!ns_cls) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_NameError, "name 'TclNamespace' is not defined");
                throw nb::python_error();
            }
            nb::object ov = get_attr(ns_cls, INTERNED("ObjectsView"));
            if (velmor::isinstance(self, ov))
                return call_method(self, INTERNED("array_byref"), key);
            return call_method(self, INTERNED("array_get"), key);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(state().TclError) && !e.matches(PyExc_ValueError))
            throw;
        nb::object exc = velmor::error_value(e);
        velmor::raise_from(velmor::make_exc(nb::handle(PyExc_KeyError), exc), exc);
    }
}

static nb::object vars_view_getitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return vars_item(self, key, nb::handle(a.globals));
}

// vars_item of the C API: view[key] while the view's class has the stock
// __getitem__, without Python's dispatch.
PyObject *api_vars_item(PyObject *view, PyObject *key) {
    return velmor::translated([&]() -> PyObject * {
        NamespaceState &s = state();
        if (!s.vars_view_item_guard.type_ok(Py_TYPE(view)))
            return nullptr;
        return vars_item(view, key, s.globals).release().ptr();
    });
}

static nb::object vars_view_setitem(velmor::Args &a) {
    auto [self, key, value] = a.params<3>();
    nb::object tcl, name;
    if (state().vars_view_set_guard.ok(self.ptr()) &&
        stock_ref(self, key, nb::handle(a.globals), tcl, name)) {
        velmor::tk_method(ref_tk(tcl), INTERNED("setvar"), name, velmor::tclobj(value));
        return nb::none();
    }
    call_method(self, INTERNED("set"), key, value);
    return nb::none();
}

static nb::object vars_view_unset(velmor::Args &a) {
    auto [self, var_name, array_index, nocomplain] = a.params<4>();
    return vars_view_on_ref(self, var_name, INTERNED("unset"),
                            {{"array_index", array_index}, {"nocomplain", nocomplain}});
}
static nb::object vars_view_array_get(velmor::Args &a) {
    auto [self, var_name, pattern] = a.params<3>();
    return vars_view_on_ref(self, var_name, INTERNED("array_get_str"), {{"pattern", pattern}});
}
static nb::object objs_view_array_get(velmor::Args &a) {
    auto [self, var_name, pattern] = a.params<3>();
    return vars_view_on_ref(self, var_name, INTERNED("array_get_obj"), {{"pattern", pattern}});
}
static nb::object objs_view_get(velmor::Args &a) {
    auto [self, var_name, array_index] = a.params<3>();
    return vars_view_on_ref(self, var_name, INTERNED("get_obj"), {{"array_index", array_index}});
}
static nb::object vars_view_array_set(velmor::Args &a) {
    auto [self, var_name, value] = a.params<3>();
    return call_method(vars_view_ref(self, var_name), INTERNED("array_set"), value);
}
static nb::object vars_view_array_unset(velmor::Args &a) {
    auto [self, var_name, pattern] = a.params<3>();
    return vars_view_on_ref(self, var_name, INTERNED("array_unset"), {{"pattern", pattern}});
}
static nb::object vars_view_array_names(velmor::Args &a) {
    auto [self, var_name, pattern] = a.params<3>();
    return vars_view_on_ref(self, var_name, INTERNED("array_names"), {{"pattern", pattern}});
}
static nb::object vars_view_is_array(velmor::Args &a) {
    auto [self, var_name] = a.params<2>();
    return call_method(vars_view_ref(self, var_name), INTERNED("is_array"));
}
static nb::object vars_view_exists(velmor::Args &a) {
    auto [self, var_name, array_index] = a.params<3>();
    return vars_view_on_ref(self, var_name, INTERNED("exists"), {{"array_index", array_index}});
}
static nb::object vars_view_contains(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return call_method(self, INTERNED("exists"), key);
}

// del view[key]: `method(key)`, a TclError turned into KeyError.
static nb::object del_translated(nb::handle self, nb::handle method, nb::handle key) {
    try {
        call_method(self, method, key);
    } catch (nb::python_error &e) {
        if (!e.matches(state().TclError))
            throw;
        nb::object exc = velmor::error_value(e);
        velmor::raise_from(velmor::make_exc(nb::handle(PyExc_KeyError), exc), exc);
    }
    return nb::none();
}

static nb::object vars_view_delitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return del_translated(self, INTERNED("unset"), key);
}

// The names a view iterates.  For a named namespace, Tcl is asked for the
// names of that namespace itself (`info vars <ns>::*`, tails yielded):
// inside `namespace eval`, a bare `info vars` also reports global names that
// the view would then qualify into the namespace and not find.
static nb::object existing_vars(nb::handle owner, nb::handle names, nb::handle qualified);
static nb::object existing_of(nb::handle owner, nb::handle names, nb::handle qualified);

// The str items of what cast_list made of a listing, each through `item`.
template <typename F> static nb::object names_of(nb::handle owner, nb::handle listing, F &&item) {
    nb::object found = checked(PySequence_Tuple(cast(owner, INTERNED("cast_list"), listing).ptr()));
    // tkinter hands some names over as Tcl_Obj; the keys are strings.
    Py_ssize_t n = PyTuple_GET_SIZE(found.ptr());
    nb::object names = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(
            names.ptr(), i,
            item(velmor::str(nb::handle(PyTuple_GET_ITEM(found.ptr(), i)))).release().ptr());
    return names;
}

// `info vars` also lists variables declared with `variable name` and never
// set, which do not exist for Tcl: keep only those that exist.  The names
// are absolute, so the check needs no frame of its own.
static nb::handle existing_lambda() {
    return INTERNED("{pattern} {::lmap v [::info vars $pattern] {if {[::info exists $v]} "
                    "{::set v} else ::continue}}");
}

static nb::object view_names(nb::handle view, nb::handle info_sub) {
    nb::object owner = view_owner(view);
    nb::object ns = ns_name(owner);
    bool vars = info_sub.ptr() == INTERNED("vars").ptr();
    if (!velmor::truthy(ns)) {
        nb::object r = scoped(owner, tuple_of({INTERNED("::info"), info_sub}));
        nb::object found = names_of(owner, r, [](const nb::object &s) {
            return s;
        });
        return vars ? existing_vars(owner, found, found) : found;
    }
    // The stock call and absolute on an absolute name: the pattern names the
    // namespace, so Tcl lists the same names at any level, and the scoped
    // call is needed only for its side effect of creating a namespace that
    // does not exist, which has no names: an empty listing takes the scoped
    // way, which creates it.
    bool direct = PyUnicode_CheckExact(ns.ptr()) && starts_colons(ns.ptr()) &&
                  state().ns_listing_guard.ok(owner.ptr());
    nb::object absolute = direct ? ns : listified_str(call_method(owner, INTERNED("absolute")));
    absolute = normalize_str(absolute);
    // The namespace part of the pattern is taken literally; only its tail
    // is a pattern.
    nb::object pattern = checked(PyUnicode_FromFormat("%U::*", absolute.ptr()));
    if (colon_run(absolute.ptr(), false) == 1) {
        // "::a:" + "::*" is "::a:::*", which Tcl reads as "::a::*".
        PyErr_Format(PyExc_ValueError, "Invalid Tcl namespace '%U'", pattern.ptr());
        throw nb::python_error();
    }
    auto tail = [](const nb::object &s) {
        return tail_str(s);
    };
    if (direct) {
        nb::object r = tk_call(owner, tuple_of({INTERNED("::info"), info_sub, pattern}));
        if (velmor::truthy(r)) {
            nb::object found = names_of(owner, r, [](const nb::object &s) {
                return s;
            });
            nb::object names = checked(PyTuple_New(PyTuple_GET_SIZE(found.ptr())));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(found.ptr()); ++i)
                PyTuple_SET_ITEM(
                    names.ptr(), i,
                    tail_str(nb::handle(PyTuple_GET_ITEM(found.ptr(), i))).release().ptr());
            if (!vars)
                return names;
            nb::object kept = existing_of(owner, names, found);
            if (kept.is_valid())
                return kept;
        } else {
            // Nothing listed: the scoped listing creates a missing
            // namespace, and a variable it lists (none can appear in
            // between) takes the general way below.
            r = scoped(owner, tuple_of({INTERNED("::info"), info_sub, pattern}));
            if (!vars || !velmor::truthy(r))
                return names_of(owner, r, tail);
        }
    }
    nb::object r = vars ? scoped(owner, tuple_of({INTERNED("::apply"), existing_lambda(), pattern}))
                        : scoped(owner, tuple_of({INTERNED("::info"), info_sub, pattern}));
    return names_of(owner, r, tail);
}

// 1 or 0 for what `::info exists` returned (an int, or its text), -1 for
// anything else.
static int zero_or_one(nb::handle r) {
    PyObject *o = r.ptr();
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        return !overflow && (v == 0 || v == 1) ? (int)v : -1;
    }
    if (PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(o, 0);
        return c == '1' ? 1 : c == '0' ? 0 : -1;
    }
    return -1;
}

// Of `names`, those whose absolute forms in `qualified` exist, in order:
// one script that Tcl reads without compiling it (a lambda made afresh
// would be compiled on every call), `::list [::info exists n1] ...`.  An
// invalid object when the answer is not a list of 0s and 1s (a library
// that redefined ::list or ::info): the caller asks Tcl the general way.
static nb::object existing_of(nb::handle owner, nb::handle names, nb::handle qualified) {
    Py_ssize_t n = PyTuple_GET_SIZE(qualified.ptr());
    if (n <= 3) {
        // A few names: a call each costs less than reading a script.
        nb::object out = checked(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object r = tk_call(owner, tuple_of({INTERNED("::info"), INTERNED("exists"),
                                                    PyTuple_GET_ITEM(qualified.ptr(), i)}));
            int flag = zero_or_one(r);
            if (flag < 0)
                return nb::object();
            if (flag && PyList_Append(out.ptr(), PyTuple_GET_ITEM(names.ptr(), i)) < 0)
                throw nb::python_error();
        }
        if (PyList_GET_SIZE(out.ptr()) == n)
            return nb::borrow(names);
        return checked(PyList_AsTuple(out.ptr()));
    }
    nb::object parts = checked(PyList_New(0));
    auto add = [&](nb::handle piece) {
        if (PyList_Append(parts.ptr(), piece.ptr()) < 0)
            throw nb::python_error();
    };
    add(INTERNED("::list"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        add(INTERNED(" [::info exists "));
        add(velmor::listify(tuple_of({PyTuple_GET_ITEM(qualified.ptr(), i)})));
        add(INTERNED("]"));
    }
    nb::object script = checked(PyUnicode_Join(INTERNED("").ptr(), parts.ptr()));
    nb::object r = velmor::str(tk_eval(owner, script));
    if (PyUnicode_GET_LENGTH(r.ptr()) != 2 * n - 1)
        return nb::object();
    nb::object out = checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(r.ptr(), 2 * i);
        if ((c != '0' && c != '1') || (i > 0 && PyUnicode_READ_CHAR(r.ptr(), 2 * i - 1) != ' '))
            return nb::object();
        if (c == '1' && PyList_Append(out.ptr(), PyTuple_GET_ITEM(names.ptr(), i)) < 0)
            throw nb::python_error();
    }
    if (PyList_GET_SIZE(out.ptr()) == n)
        return nb::borrow(names);
    return checked(PyList_AsTuple(out.ptr()));
}

// Of the names `info vars` gives at the current level, those that exist
// there: `info vars` also lists variables declared with `variable name` and
// never set, which Tcl cannot read.  One lambda call checks them all.
static nb::object existing_vars(nb::handle owner, nb::handle names, nb::handle qualified) {
    if (PyTuple_GET_SIZE(names.ptr()) == 0)
        return nb::borrow(names);
    nb::handle lambda =
        INTERNED("{names} {::lmap v $names {if {[::uplevel 1 [::list ::info exists $v]]} "
                 "{::set v} else ::continue}}");
    nb::object r = tk_call(owner, tuple_of({INTERNED("::apply"), lambda, qualified}));
    nb::object kept = checked(PySequence_Tuple(cast(owner, INTERNED("cast_list"), r).ptr()));
    if (PyTuple_GET_SIZE(kept.ptr()) == PyTuple_GET_SIZE(qualified.ptr()))
        return nb::borrow(names);
    // Keep the names (tails) whose qualified forms were kept, in order.
    nb::object out = checked(PyList_New(0));
    Py_ssize_t j = 0, nk = PyTuple_GET_SIZE(kept.ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()) && j < nk; ++i) {
        nb::object q = velmor::str(nb::handle(PyTuple_GET_ITEM(qualified.ptr(), i)));
        nb::object k = velmor::str(nb::handle(PyTuple_GET_ITEM(kept.ptr(), j)));
        int eq = PyObject_RichCompareBool(q.ptr(), k.ptr(), Py_EQ);
        if (eq < 0)
            throw nb::python_error();
        if (eq) {
            if (PyList_Append(out.ptr(), PyTuple_GET_ITEM(names.ptr(), i)) < 0)
                throw nb::python_error();
            ++j;
        }
    }
    return checked(PyList_AsTuple(out.ptr()));
}

static nb::object fetch_vars(nb::handle view) {
    return view_names(view, INTERNED("vars"));
}
static nb::object fetch_commands(nb::handle view) {
    return view_names(view, INTERNED("commands"));
}
static nb::object fetch_procs(nb::handle view) {
    return view_names(view, INTERNED("procs"));
}

static nb::object view_len(velmor::Args &a) {
    nb::handle self = a.param();
    nb::object names = prefetch_newest_iter(self);
    if (names.is_valid()) {
        Py_ssize_t n = PyObject_Length(names.ptr());
        if (n < 0)
            throw nb::python_error();
        return nb::int_(n);
    }
    return nb::int_(count_iter(self));
}

// CommandsView

static nb::object cmds_view_byref_of(nb::handle self, nb::handle name, velmor::Args &a,
                                     PyObject *star, PyObject *starstar) {
    nb::object tcl = velmor::live_tcl(view_owner(self));
    nb::object prefix = tuple_of({qualify(self, name)});
    nb::object cls = a.global(INTERNED("TclCommand"));
    if ((!star || PyTuple_GET_SIZE(star) == 0) && (!starstar || PyDict_GET_SIZE(starstar) == 0)) {
        nb::object r = new_stock_cmd(cls, prefix, tcl);
        if (r.is_valid())
            return r;
    }
    return call_full(cls, {prefix}, {{"tcl", tcl}}, star, starstar);
}
static nb::object cmds_view_byref(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return cmds_view_byref_of(self, cmd_name, a, a.star, a.starstar);
}

// self.byref(name); the stock byref directly, without binding its arguments.
static nb::object cmds_view_ref_in(nb::handle view, nb::handle name, velmor::Args &a) {
    if (state().cmds_view_guard.ok(view.ptr()))
        return cmds_view_byref_of(view, name, a, nullptr, nullptr);
    return call_method(view, INTERNED("byref"), name);
}
static nb::object cmds_view_ref(nb::handle view, nb::handle name) {
    return call_method(view, INTERNED("byref"), name);
}

static nb::object cmds_view_exists(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("exists"));
}
static nb::object procs_view_exists(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("is_proc"));
}
static nb::object cmds_view_createcommand(velmor::Args &a) {
    auto [self, cmd_name, func] = a.params<3>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("createcommand"), func);
}
static nb::object cmds_view_delete(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("delete"));
}
static nb::object cmds_view_rename(velmor::Args &a) {
    auto [self, cmd_name, new_name] = a.params<3>();
    nb::object ref = cmds_view_ref(self, cmd_name);
    return call_method(ref, INTERNED("rename"), qualify(self, new_name));
}
static nb::object cmds_view_origin(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("origin"));
}
static nb::object cmds_view_proc_body(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("proc_body"));
}
static nb::object cmds_view_proc_args(velmor::Args &a) {
    auto [self, cmd_name] = a.params<2>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("proc_args"));
}
static nb::object cmds_view_proc_arg_default(velmor::Args &a) {
    auto [self, cmd_name, arg_name] = a.params<3>();
    return call_method(cmds_view_ref(self, cmd_name), INTERNED("proc_arg_default"), arg_name);
}
// cmd_name_in of the C API: view[key].cmd_name without the TclCommand while
// view[key] would build a stock one (new_stock_cmd).
PyObject *api_cmd_name_in(PyObject *view, PyObject *key) {
    return velmor::translated([&]() -> PyObject * {
        NamespaceState &s = state();
        if (!s.cmds_view_item_guard.ok(view))
            return nullptr;
        PyObject *cls = PyDict_GetItemWithError(s.globals.ptr(), INTERNED("TclCommand").ptr());
        if (!cls || !stock_listing_class(cls)) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return nullptr;
        }
        // The errors of the construction, in its order.
        nb::object tcl = velmor::live_tcl(view_owner(view));
        nb::object qualified = qualify(view, key);
        interp_ref(tcl);
        return velmor::listify(qualified).release().ptr();
    });
}

static nb::object cmds_view_getitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return cmds_view_ref_in(self, key, a);
}
// `key in view`: for the stock classes, the one query that the TclCommand
// of view.byref(key) would send from its exists() or is_proc(), without
// building that object.
static nb::object cmds_view_contains(velmor::Args &a) {
    auto [view, key] = a.params<2>();
    NamespaceState &s = state();
    nb::handle sub;
    if (s.procs_view_contains_guard.ok(view.ptr()))
        sub = INTERNED("procs");
    else if (s.cmds_view_contains_guard.ok(view.ptr()))
        sub = INTERNED("commands");
    if (sub.is_valid()) {
        nb::object cls = a.global(INTERNED("TclCommand"));
        if (stock_listing_class(cls.ptr())) {
            nb::object tcl = get_attr(view_owner(view), INTERNED("tcl"));
            nb::object qualified = qualify(view, key);
            nb::object ref = interp_ref(tcl);
            return nb::bool_(listed(ref, sub, velmor::listify(qualified)));
        }
    }
    return call_method(view, INTERNED("exists"), key);
}
static nb::object cmds_view_setitem(velmor::Args &a) {
    auto [self, key, value] = a.params<3>();
    call_method(self, INTERNED("createcommand"), key, value);
    return nb::none();
}
static nb::object cmds_view_delitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return del_translated(self, INTERNED("delete"), key);
}

// The views are nested classes of TclNamespace: each register function puts
// its class into TclNamespace's class builder `ns` (register_tcl_namespace).
void register_variables_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns) {
    velmor::ClassBuilder vv(m, "VariablesView", "TclNamespace.VariablesView");
    vv.def("__init__", {arg("self"), arg("ns")}, [](velmor::Args &a) -> nb::object {
        auto [self, owner] = a.params<2>();
        return view_init(get_attr(a.global(INTERNED("TclNamespace")), INTERNED("VariablesView")),
                         self, owner);
    });
    vv.def("byref", {arg("self"), arg("var_name"), star("args"), starstar("kwargs")},
           vars_view_byref,
           "A variable object for the qualified name (type from `var_type`, default TclVariable).");
    vv.def("get", {arg("self"), arg("var_name")}, vars_view_get,
           "The variable's value as a string.");
    vv.def("set", {arg("self"), arg("var_name"), arg("value"), arg_none("array_index")},
           vars_view_set, "Write the variable (or one element).");
    vv.def("__getitem__", {arg("self"), arg("key")}, vars_view_getitem);
    vv.def("__setitem__", {arg("self"), arg("key"), arg("value")}, vars_view_setitem);
    vv.def("array_byref", {arg("self"), arg("var_name"), star("args"), starstar("kwargs")},
           vars_view_array_byref, "A TclArrayVariable for the qualified name.");
    vv.def("unset",
           {arg("self"), arg("var_name"), arg_none("array_index"), arg("nocomplain", Py_False)},
           vars_view_unset, "Unset the variable (or one element).");
    vv.def("array_get", {arg("self"), arg("var_name"), arg_none("pattern")}, vars_view_array_get,
           "The array's elements, read as strings.");
    vv.def("array_set", {arg("self"), arg("var_name"), arg("value")}, vars_view_array_set,
           "Set array elements.");
    vv.def("array_unset", {arg("self"), arg("var_name"), arg_none("pattern")},
           vars_view_array_unset, "Unset array elements, or the whole array.");
    vv.def("array_names", {arg("self"), arg("var_name"), arg_none("pattern")},
           vars_view_array_names, "The element names of the array.");
    vv.def("is_array", {arg("self"), arg("var_name")}, vars_view_is_array,
           "Whether the variable is an array.");
    vv.def("exists", {arg("self"), arg("var_name"), arg_none("array_index")}, vars_view_exists,
           "Whether the variable (or one element) exists.");
    vv.def("__contains__", {arg("self"), arg("key")}, vars_view_contains);
    vv.def("__delitem__", {arg("self"), arg("key")}, vars_view_delitem);
    vv.def("__iter__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return names_iter(a.param(), fetch_vars);
    });
    vv.def("__len__", {arg("self")}, view_len);
    nb::object VariablesView =
        vv.build(nb::make_tuple(m.attr("MutableMapping")),
                 "The variables of a namespace as a mapping of names to string values.");
    ns.attr("VariablesView", VariablesView);
    s.stock_view_iters.emplace_back(
        nb::borrow(
            velmor::type_lookup((PyTypeObject *)VariablesView.ptr(), INTERNED("__iter__").ptr())),
        fetch_vars);
    s.vars_view_guard.init((PyTypeObject *)VariablesView.ptr(), {"get", "byref"});
    s.vars_view_item_guard.init((PyTypeObject *)VariablesView.ptr(), {}, {"__getitem__"});
    s.vars_view_set_guard.init((PyTypeObject *)VariablesView.ptr(), {"set", "byref"});
}

void register_objects_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns) {
    velmor::ClassBuilder ov(m, "ObjectsView", "TclNamespace.ObjectsView");
    ov.def("get", {arg("self"), arg("var_name"), arg_none("array_index")}, objs_view_get,
           "The variable's value (or one element's) as the object tkinter gives.");
    ov.def("array_get", {arg("self"), arg("var_name"), arg_none("pattern")}, objs_view_array_get,
           "The array's elements, read as objects.");
    nb::object ObjectsView =
        ov.build(nb::make_tuple(ns.ns["VariablesView"]),
                 "The variables of a namespace as a mapping of names to Tcl values.");
    ns.attr("ObjectsView", ObjectsView);
    s.objs_view_guard.init((PyTypeObject *)ObjectsView.ptr(), {"get", "byref"});
}

void register_commands_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns) {
    velmor::ClassBuilder cv(m, "CommandsView", "TclNamespace.CommandsView");
    cv.def("__init__", {arg("self"), arg("ns")}, [](velmor::Args &a) -> nb::object {
        auto [self, owner] = a.params<2>();
        return view_init(get_attr(a.global(INTERNED("TclNamespace")), INTERNED("CommandsView")),
                         self, owner);
    });
    cv.def("byref", {arg("self"), arg("cmd_name"), star("args"), starstar("kwargs")},
           cmds_view_byref, "A TclCommand for the qualified name.");
    cv.def("exists", {arg("self"), arg("cmd_name")}, cmds_view_exists,
           "Whether the command exists.");
    cv.def("createcommand", {arg("self"), arg("cmd_name"), arg("func")}, cmds_view_createcommand,
           "Register a Python callable under the qualified name.");
    cv.def("delete", {arg("self"), arg("cmd_name")}, cmds_view_delete, "Delete the command.");
    cv.def("rename", {arg("self"), arg("cmd_name"), arg("new_name")}, cmds_view_rename,
           "Rename the command; a relative new name stays in this namespace.");
    cv.def("origin", {arg("self"), arg("cmd_name")}, cmds_view_origin,
           "The result of `namespace origin`.");
    cv.def("proc_body", {arg("self"), arg("cmd_name")}, cmds_view_proc_body,
           "The body of a procedure.");
    cv.def("proc_args", {arg("self"), arg("cmd_name")}, cmds_view_proc_args,
           "The argument names of a procedure.");
    cv.def("proc_arg_default", {arg("self"), arg("cmd_name"), arg("arg_name")},
           cmds_view_proc_arg_default, "The default of one argument of a procedure, or None.");
    cv.def("__getitem__", {arg("self"), arg("key")}, cmds_view_getitem);
    cv.def("__contains__", {arg("self"), arg("key")}, cmds_view_contains);
    cv.def("__setitem__", {arg("self"), arg("key"), arg("value")}, cmds_view_setitem);
    cv.def("__delitem__", {arg("self"), arg("key")}, cmds_view_delitem);
    cv.def("__iter__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return names_iter(a.param(), fetch_commands);
    });
    cv.def("__len__", {arg("self")}, view_len);
    nb::object CommandsView =
        cv.build(nb::make_tuple(m.attr("MutableMapping")),
                 "The commands of a namespace as a mapping of names to TclCommand objects.");
    ns.attr("CommandsView", CommandsView);
    s.stock_view_iters.emplace_back(
        nb::borrow(
            velmor::type_lookup((PyTypeObject *)CommandsView.ptr(), INTERNED("__iter__").ptr())),
        fetch_commands);
    s.cmds_view_guard.init((PyTypeObject *)CommandsView.ptr(), {"byref"});
    s.cmds_view_item_guard.init((PyTypeObject *)CommandsView.ptr(), {"byref"}, {"__getitem__"});
    s.cmds_view_contains_guard.init((PyTypeObject *)CommandsView.ptr(), {"exists", "byref"});
}

void register_procs_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns) {
    velmor::ClassBuilder pv(m, "ProcsView", "TclNamespace.ProcsView");
    pv.def("exists", {arg("self"), arg("cmd_name")}, procs_view_exists,
           "Whether the procedure exists.");
    pv.def("__iter__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return names_iter(a.param(), fetch_procs);
    });
    nb::object ProcsView =
        pv.build(nb::make_tuple(ns.ns["CommandsView"]),
                 "The procedures of a namespace as a mapping of names to TclCommand objects.");
    ns.attr("ProcsView", ProcsView);
    s.stock_view_iters.emplace_back(nb::borrow(velmor::type_lookup((PyTypeObject *)ProcsView.ptr(),
                                                                   INTERNED("__iter__").ptr())),
                                    fetch_procs);
    s.procs_view_contains_guard.init((PyTypeObject *)ProcsView.ptr(), {"exists", "byref"});
}

} // namespace velmor::ns
