// namespace_impl.h: what the source files of the `namespace` module share.
//
// namespace.cpp holds the module itself (imports, call helpers, interpreter
// references, the views' lazy iterator, registration); namespace_names.cpp
// the name arithmetic; namespace_variables.cpp TclVariable, TclArrayVariable
// and the temporary objects; namespace_commands.cpp TclCommand and
// TempTclCommand; namespace_views.cpp TclNamespace's views; namespace_model.cpp
// TclNamespace and TempTclNamespace.  Only namespace.cpp registers the module.
#pragma once

#include "velmor.h"

namespace velmor::ns {

using velmor::ModuleState;

using FetchFn = nb::object (*)(nb::handle owner);

// What the module makes or imports at init, held as long as the state.  The
// fast paths compare against some of these by identity (marker, TclCommand,
// TclObj): a freed object's address must never match a newcomer's while a
// fast path can run, and none can run once the state is gone (state() then
// raises), so nothing here needs to outlive the module.
struct NamespaceState {
    // Imported at init (register_imports).
    nb::object TclError;       // tkinter.TclError, matched on error paths
    nb::object TclObj;         // _tkinter.Tcl_Obj, read as text by kept_text
    nb::object MethodType;     // types.MethodType, for TclCommand.__get__
    nb::object update_wrapper; // functools.update_wrapper, for TempTclCommand
    // Made at init.
    nb::object NamesIter;   // the views' lazy iterator type (register_names_iterator)
    nb::object marker;      // TclVariable's private "no cast given" default
    nb::object TclCommand;  // the stock class that cmd_class_vectorcall builds
    nb::object empty_tuple; // the arguments new_stock_cmd gives object.__new__
    // The shortcuts on hot paths, each valid only while Python would run
    // exactly the code it stands for (see velmor::FastGuard); each is set by the
    // register function of its class.
    velmor::FastGuard arr_guard;           // TclArrayVariable[key] through the stock get
    velmor::FastGuard var_guard;           // TclVariable(name, tcl=...) and its get_str/get_obj/set
    velmor::FastGuard vars_view_guard;     // VariablesView's get and byref
    velmor::FastGuard vars_view_set_guard; // VariablesView's set and byref
    velmor::FastGuard objs_view_guard;     // ObjectsView's get and byref
    velmor::FastGuard cmds_view_guard;     // CommandsView's byref
    velmor::FastGuard cmd_guard;           // TclCommand(...) built directly
    // TclNamespace's call, absolute and is_absolute: a view of a namespace
    // named absolutely lists its names without the scoped call
    velmor::FastGuard ns_listing_guard;
    // The stock views' __iter__ functions, and the newest names iterator not
    // yet started (borrowed; cleared when it starts or goes): see view_len.
    std::vector<std::pair<nb::object, FetchFn>> stock_view_iters;
    PyObject *newest_iter = nullptr;
    // `name in cmds` / `name in procs` without the TclCommand
    velmor::FastGuard cmds_view_contains_guard, procs_view_contains_guard, cmd_listed_guard;
    // The callbacks' questions (NamespaceAPI): view[key] and cmd.exists()
    velmor::FastGuard cmds_view_item_guard, cmd_exists_guard, vars_view_item_guard;
    nb::object globals; // the module's dict
    // A new TclNamespace's four views made directly (make_views): the stock
    // classes in the order TclNamespace's __init__ makes them, the class
    // whose __init__ each runs, the guard of their construction, and per
    // class whether object's __init__ is what that __init__'s super() call
    // reaches, as of the class's version tag.
    struct ViewClass {
        nb::object cls, defining;
        velmor::FastGuard guard;
        unsigned int super_tag = 0;
        bool super_ok = false;
    };
    ViewClass view_classes[4];
    // Fields read on every variable access: a view's namespace, a
    // namespace's name and interpreter, the module's TclVariable.
    velmor::FieldReads view_fields{"ns"};
    velmor::FieldReads ns_fields{"ns", "tcl"};
    velmor::FieldReads interp_fields{"tk"};
    velmor::DictReads ref_globals{"TclVariable"};
};

inline NamespaceState &state() {
    return ModuleState<NamespaceState>::get();
}

using velmor::call;
using velmor::call_method;
using velmor::checked;
using velmor::get_attr;
using velmor::set_attr;
// The parameter entries of the binding tables.
using velmor::arg;
using velmor::arg_none;
using velmor::star;
using velmor::starstar;

struct KW {
    const char *name;
    nb::handle value;
};

// In namespace.cpp.
nb::object call_full(nb::handle fn, std::initializer_list<nb::handle> pos,
                     std::initializer_list<KW> kws, PyObject *star = nullptr,
                     PyObject *starstar = nullptr);
nb::object super_of(nb::handle cls, nb::handle self);
void super_init(nb::handle cls, nb::handle self);
bool object_init_after(PyTypeObject *tp, nb::handle cls);
nb::object super_attr(nb::handle cls, nb::handle self, nb::handle name, bool &ok);
bool is_tcl_error();
nb::object tuple_of(std::initializer_list<nb::handle> items);
nb::object concat(nb::handle a, nb::handle b);
nb::object object_bases();
nb::handle tmp_default();
nb::object tuple_slice(nb::handle t, Py_ssize_t lo);
nb::object interp_ref(nb::handle tcl);
nb::object tk_of(nb::handle obj);
nb::object ref_tk(nb::handle tcl);
nb::object tk_call(nb::handle obj, nb::handle words);
nb::object tk_eval(nb::handle obj, nb::handle script);
nb::object cast(nb::handle obj, nb::handle how, nb::handle value);
nb::object names_iter(nb::handle owner, FetchFn fetch);
Py_ssize_t count_iter(nb::handle obj);
// The names the newest iterator of `view` will yield, fetched now and handed
// to it: invalid when that iterator is not an unstarted one of the view's
// stock __iter__.
nb::object prefetch_newest_iter(nb::handle view);

// In namespace_names.cpp.
nb::object listified_str(nb::handle o);
bool starts_colons(PyObject *s);
Py_ssize_t colon_run(PyObject *s, bool front);
nb::object split_str(nb::handle s);
nb::object normalize_str(nb::handle s);
nb::object join_names(nb::handle first, PyObject *const *rest, Py_ssize_t n);
nb::object join2(nb::handle a, nb::handle b);
nb::object join_member(nb::handle ns, nb::handle name);
nb::object plain_member(nb::handle ns, nb::handle name);
nb::object tail_str(nb::handle s);
nb::object exact_pattern(nb::handle name);
nb::object elem(nb::handle name, nb::handle index);

// In namespace_variables.cpp.
nb::object apply_cast(nb::handle self, nb::object result, nb::handle cast_arg);
nb::object read_text(nb::handle tk, nb::handle name);
nb::object absolute_of(nb::handle self, nb::handle name_attr);
void register_tcl_variable(nb::module_ &m, NamespaceState &s);
void register_tcl_array_variable(nb::module_ &m, NamespaceState &s);
nb::object temp_init(nb::handle cls, nb::handle self, nb::handle name, PyObject *kwargs);
nb::object temp_enter(nb::handle cls, nb::handle self);
nb::object temp_exit_next(nb::handle cls, nb::handle self, PyObject *exc_info);
void delete_quietly(nb::handle self, bool collected = false);
void register_temp_tcl_variable(nb::module_ &m, NamespaceState &);
void register_temp_tcl_array_variable(nb::module_ &m, NamespaceState &);

// In namespace_commands.cpp.
bool stock_cmd_class(PyObject *cls);
bool stock_listing_class(PyObject *cls);
nb::object new_stock_cmd(nb::handle cls, nb::handle prefix, nb::handle tcl);
bool listed(nb::handle tcl, nb::handle sub, nb::handle name);
// The C API's entries (velmor::NamespaceAPI).
PyObject *api_cmd_name_in(PyObject *view, PyObject *key);
int api_cmd_exists(PyObject *cls, PyObject *name, PyObject *tcl);
int api_cmd_obj_exists(PyObject *cmd);
PyObject *api_vars_item(PyObject *view, PyObject *key);
void register_tcl_command(nb::module_ &m, NamespaceState &s);
void register_temp_tcl_command(nb::module_ &m, NamespaceState &);

// In namespace_views.cpp.
void register_variables_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns);
void register_objects_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns);
void register_commands_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns);
void register_procs_view(nb::module_ &m, NamespaceState &s, velmor::ClassBuilder &ns);

// In namespace_model.cpp.
nb::object ns_name(nb::handle self);
nb::object scoped(nb::handle self, nb::handle words);
void register_tcl_namespace(nb::module_ &m, NamespaceState &s);
void register_temp_tcl_namespace(nb::module_ &m, NamespaceState &);

// `with ctx as value: return body(value)`, with Python's exit semantics.
template <typename F> nb::object with_block(nb::handle ctx, F body) {
    nb::object value = call_method(ctx, INTERNED("__enter__"));
    nb::object result;
    try {
        result = body(value);
    } catch (nb::python_error &e) {
        nb::object exc = velmor::error_value(e);
        PyObject *tb = PyException_GetTraceback(exc.ptr());
        nb::object tbo = tb ? nb::steal(tb) : nb::none();
        nb::object suppress = call_method(ctx, INTERNED("__exit__"),
                                          nb::handle((PyObject *)Py_TYPE(exc.ptr())), exc, tbo);
        if (velmor::truthy(suppress))
            return nb::none();
        velmor::reraise(std::move(exc));
    }
    call_method(ctx, INTERNED("__exit__"), nb::none(), nb::none(), nb::none());
    return result;
}

// absolute() and make_absolute() of a class whose name is its attribute
// NameAttr().
inline nb::handle var_name_attr() {
    return INTERNED("var_name");
}
inline nb::handle cmd_name_attr() {
    return INTERNED("cmd_name");
}
template <nb::handle (*NameAttr)()> void def_absolute(velmor::ClassBuilder &cls) {
    cls.def(
        "absolute", {velmor::arg("self")},
        [](velmor::Args &a) -> nb::object {
            return absolute_of(a.param(), NameAttr());
        },
        "The name qualified with the interpreter's current namespace.");
    cls.def(
        "make_absolute", {velmor::arg("self")},
        [](velmor::Args &a) -> nb::object {
            nb::handle self = a.param();
            set_attr(self, NameAttr(), call_method(self, INTERNED("absolute")));
            return nb::none();
        },
        "Replace the name by its absolute form.");
}

} // namespace velmor::ns
