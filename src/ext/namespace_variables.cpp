// namespace_variables.cpp: TclVariable, TclArrayVariable and the temporary objects.
#include "namespace_impl.h"

namespace velmor::ns {

// ---------------------------------------------------------------------------
// TclVariable

static nb::object var_name(nb::handle self) {
    // The attribute is set once in __init__, already listified, and for an element it is the whole
    // "name(index)" word, so every method below can pass it to Tcl as it is.
    return get_attr(self, INTERNED("var_name"));
}

// The variable's name, or its element name for an index.
static nb::object var_word(nb::handle self, nb::handle array_index) {
    // A None index gives the stored name; any other index becomes one element word through elem,
    // which listifies the index first.
    nb::object name = var_name(self);
    if (array_index.is_none())
        return name;
    return elem(name, array_index);
}

// With an index, the stored var_name is the element name itself, so the object stands for that one
// element, and scalar reads and writes through it reach that element.
static nb::object var_init(velmor::Args &a) {
    auto [self, name, array_index, tcl, cast_arg] = a.params<5>();
    // Every method reaches the interpreter through tk_of(self), which reads what is stored here.
    set_attr(self, INTERNED("tcl"), interp_ref(tcl));
    set_attr(self, INTERNED("cast"), cast_arg);
    if (array_index.is_none())
        set_attr(self, INTERNED("var_name"), velmor::listify(name));
    else
        set_attr(self, INTERNED("var_name"), elem(velmor::listify(name), array_index));
    return nb::none();
}

// `cast_arg` is the state's marker when the caller gave no cast. The marker selects self.cast, and
// then any falsy cast, None included, returns the result untouched. So get_obj(cast=None) turns
// casting off, while get_obj() uses self.cast.
nb::object apply_cast(nb::handle self, nb::object result, nb::handle cast_arg) {
    nb::object how = nb::borrow(cast_arg);
    if (how.ptr() == state().marker.ptr())
        how = get_attr(self, INTERNED("cast"));
    if (velmor::truthy(how))
        result = call(how, result);
    return result;
}

static nb::object var_get_obj(velmor::Args &a) {
    auto [self, array_index, cast_arg] = a.params<3>();
    nb::object tk = tk_of(self);
    nb::object name = var_name(self);
    // getvar gets the name and the listified index as separate arguments instead of one
    // "name(index)" word.
    nb::object result = array_index.is_none() ? velmor::tk_method(tk, INTERNED("getvar"), name)
                                              : velmor::tk_method(tk, INTERNED("getvar"), name,
                                                                  listified_str(array_index));
    return apply_cast(self, std::move(result), cast_arg);
}

// ---------------------------------------------------------------------------
// Values as text
//
// Text is read with tk.call, whose result keeps its length: tk.eval hands
// over a C string, which ends at the raw NUL byte that tkinter stores for
// NUL in ASCII text.  tkinter converts typed results (numbers, booleans,
// lists) into Python values that lose Tcl's own text ("010", "yes", a
// list's own spacing); their text is then read from the interpreter
// result, which still holds the very value, so the variable is read once.

// Whether text that tkinter gave may hold a NUL that tk.eval would lose.
static bool may_hold_nul(PyObject *o) {
    // Looks for character 0; PyUnicode_FindChar answers -2 on error, -1 when absent, else the
    // index.
    if (PyUnicode_Check(o)) {
        Py_ssize_t r = PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1);
        if (r == -2)
            throw nb::python_error();
        return r >= 0;
    }
    // Only the exact Tcl_Obj type is checked here, through its string.
    if (Py_TYPE(o) == (PyTypeObject *)state().TclObj.ptr())
        return may_hold_nul(velmor::str(nb::handle(o)).ptr());
    // Tuples may nest, so the guard bounds the recursion depth.
    if (PyTuple_Check(o)) {
        velmor::RecursionGuard guard(" in may_hold_nul");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (may_hold_nul(PyTuple_GET_ITEM(o, i)))
                return true;
    }
    return false; // numbers and booleans; a byte array's text has no raw NUL
}

// The text of a result when tkinter kept it: str, a Tcl_Obj's string,
// a byte array's characters.  Null when the text is lost.
static nb::object kept_text(nb::handle r) {
    // Only an exact str is taken as it stands; a str subclass falls through to null, like numbers
    // and tuples.
    PyObject *o = r.ptr();
    if (PyUnicode_CheckExact(o))
        return nb::borrow(r);
    if (Py_TYPE(o) == (PyTypeObject *)state().TclObj.ptr())
        return velmor::str(r);
    if (PyBytes_Check(o))
        return velmor::bytes_as_text(r);
    return nb::object();
}

// The text of the value of variable (or element) `name`, exactly.
nb::object read_text(nb::handle tk, nb::handle name) {
    // "::set" names the global set command, so a command called set in the current namespace is
    // never run.
    nb::object r = velmor::tk_method(tk, INTERNED("call"), INTERNED("::set"), name);
    nb::object text = kept_text(r);
    if (text.is_valid())
        return text;
    // A tuple with a NUL in any element is not read from the interpreter result; its text is
    // rebuilt from the tuple instead.
    if (PyTuple_Check(r.ptr()) && may_hold_nul(r.ptr()))
        return velmor::listify(velmor::bytes_as_text(r)); // a list's canonical text
    // Any other typed value (a number, a list): its text is still the
    // interpreter result, so the variable is read once and its traces fire
    // once.
    return checked(velmor::internal_api()->result_text(tk.ptr()));
}

static nb::object var_get_str(velmor::Args &a) {
    auto [self, array_index] = a.params<2>();
    // get_str passes one word, so an element is read as set "name(index)".
    return read_text(tk_of(self), var_word(self, array_index));
}

// Only the element branch wraps the value in tk_safe, and the index goes to setvar as its own
// argument.
static nb::object var_set(velmor::Args &a) {
    auto [self, value, array_index] = a.params<3>();
    nb::object tk = tk_of(self);
    nb::object name = var_name(self);
    if (array_index.is_none())
        velmor::tk_method(tk, INTERNED("setvar"), name, velmor::tclobj(value));
    else
        velmor::tk_method(tk, INTERNED("setvar"), name, listified_str(array_index),
                          velmor::tk_safe(velmor::tclobj(value)));
    return nb::none();
}

static nb::object var_unset(velmor::Args &a) {
    auto [self, array_index, nocomplain] = a.params<3>();
    nb::object tk = tk_of(self);
    nb::object name = var_name(self);
    // The call is made by hand instead of through tk_method so that the pending error can be
    // looked at and, with nocomplain, cleared before it becomes a C++ exception.
    PyObject *r;
    if (array_index.is_none()) {
        PyObject *v[2] = {tk.ptr(), name.ptr()};
        // The 2 counts tk and the name; tk is the object whose unsetvar is called.
        r = velmor::vectorcall_method(INTERNED("unsetvar").ptr(), v,
                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    } else {
        nb::object i = listified_str(array_index);
        PyObject *v[3] = {tk.ptr(), name.ptr(), i.ptr()};
        r = velmor::vectorcall_method(INTERNED("unsetvar").ptr(), v,
                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    }
    if (!r) {
        velmor::note_tcl_error(tk);
        // Only a TclError is dropped with nocomplain; any other error is raised even then.
        if (is_tcl_error() && velmor::truthy(nocomplain)) {
            PyErr_Clear();
            return nb::none();
        }
        throw nb::python_error();
    }
    Py_DECREF(r);
    return nb::none();
}

static nb::object var_exists(velmor::Args &a) {
    auto [self, array_index] = a.params<2>();
    // "::info exists" gets the element word, and its answer goes through self.cast_boolean.
    nb::object words =
        tuple_of({INTERNED("::info"), INTERNED("exists"), var_word(self, array_index)});
    return cast(self, INTERNED("cast_boolean"), tk_call(self, words));
}

static nb::object var_array_item_byref(velmor::Args &a) {
    auto [self, array_index, cast_arg] = a.params<3>();
    // The new object's var_name argument is this object itself, which its __init__ listifies. It
    // shares this object's tcl but takes only the cast given here, not this object's own.
    return call_full(a.global(INTERNED("TclVariable")), {self},
                     {{"array_index", array_index},
                      {"tcl", get_attr(self, INTERNED("tcl"))},
                      {"cast", cast_arg}});
}

// ("::array", sub, name [, listify(pattern)])
static nb::object array_words(nb::handle self, nb::handle sub, nb::handle pattern) {
    // var_name is listified already; the pattern is listified here so that it stays one word.
    nb::object name = var_name(self);
    if (pattern.is_none())
        return tuple_of({INTERNED("::array"), sub, name});
    return tuple_of({INTERNED("::array"), sub, name, velmor::listify(pattern)});
}

static nb::object var_array_get_obj(velmor::Args &a) {
    auto [self, pattern] = a.params<2>();
    // The answer goes through cast_array, whatever form tkinter gave it in.
    nb::object r = tk_call(self, array_words(self, INTERNED("get"), pattern));
    return cast(self, INTERNED("cast_array"), r);
}

// The elements of `array get` as text (see read_text).  Tcl 8.6 answers
// with a dict object, whose string tkinter keeps; a list whose elements
// tkinter typed is read again as a script's text.
static nb::object array_get_text(nb::handle tk, nb::handle words) {
    // A result that is not a tuple is taken as its kept text, or as str() when tkinter typed it.
    nb::object r = velmor::tk_method(tk, INTERNED("call"), words);
    if (!PyTuple_Check(r.ptr())) {
        nb::object text = kept_text(r);
        return text.is_valid() ? text : velmor::str(r);
    }
    Py_ssize_t n = PyTuple_GET_SIZE(r.ptr());
    nb::object out = checked(PyTuple_New(n));
    bool lost = false;
    // Each element's text is kept where tkinter kept it; one lost element is enough to set `lost`.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object text = kept_text(nb::handle(PyTuple_GET_ITEM(r.ptr(), i)));
        lost = lost || !text.is_valid();
        // PyTuple_SET_ITEM steals the reference that release() hands over; the None slots matter
        // only when the tuple is thrown away below.
        PyTuple_SET_ITEM(out.ptr(), i, (text.is_valid() ? text : nb::none()).release().ptr());
    }
    if (!lost)
        return out;
    // When any element lost its text, the whole `array get` is run again as a script, and that
    // script's text is returned.
    return velmor::tk_method(tk, INTERNED("eval"), velmor::listify(words));
}

static nb::object var_array_get_str(velmor::Args &a) {
    auto [self, pattern] = a.params<2>();
    nb::object words = array_words(self, INTERNED("get"), pattern);
    nb::object r = array_get_text(tk_of(self), words);
    return cast(self, INTERNED("cast_array"), r);
}

static nb::object var_array_set(velmor::Args &a) {
    auto [self, value] = a.params<2>();
    // The whole value becomes one tclobj word, so a mapping or a flat key, value sequence is set
    // with one `array set`.
    nb::object words =
        tuple_of({INTERNED("::array"), INTERNED("set"), var_name(self), velmor::tclobj(value)});
    tk_call(self, words);
    return nb::none();
}

static nb::object var_array_unset(velmor::Args &a) {
    auto [self, pattern] = a.params<2>();
    // With no pattern the words are just "::array unset name", which removes the whole array.
    tk_call(self, array_words(self, INTERNED("unset"), pattern));
    return nb::none();
}

static nb::object var_array_size(velmor::Args &a) {
    nb::handle self = a.param();
    // The count is returned as tkinter gives it, with no cast applied.
    return tk_call(self, array_words(self, INTERNED("size"), nb::none()));
}

static nb::object var_array_names(velmor::Args &a) {
    auto [self, pattern] = a.params<2>();
    nb::object r = tk_call(self, array_words(self, INTERNED("names"), pattern));
    return cast(self, INTERNED("cast_list"), r);
}

static nb::object var_is_array(velmor::Args &a) {
    nb::handle self = a.param();
    // `array exists` is false for a scalar or for a missing variable alike.
    nb::object r = tk_call(self, array_words(self, INTERNED("exists"), nb::none()));
    return cast(self, INTERNED("cast_boolean"), r);
}

// The interpreter's current namespace, as `tk.call("::namespace", "current")`:
// Tcl's own command, whatever a namespace may call `namespace`.
static nb::object current_ns(nb::handle self) {
    return velmor::tk_method(tk_of(self), INTERNED("call"), INTERNED("::namespace"),
                             INTERNED("current"));
}

// A str name that already starts with "::" is returned as it is. Any other name is qualified with
// the current namespace through join_member: "x" in "::" gives "::x", and "a::" in "::foo" gives
// "::foo::a::", which keeps its empty tail.
nb::object absolute_of(nb::handle self, nb::handle name_attr) {
    nb::object name = get_attr(self, name_attr);
    if (PyUnicode_Check(name.ptr()) && starts_colons(name.ptr()))
        return name;
    return join_member(current_ns(self), name);
}

static nb::object var_repr(velmor::Args &a) {
    nb::handle self = a.param();
    // %S takes str() of var_name, so a variable named x shows as TclVariable(x), or as the
    // subclass's own name.
    nb::object tname = get_attr(nb::handle((PyObject *)Py_TYPE(self.ptr())), INTERNED("__name__"));
    return checked(PyUnicode_FromFormat("%U(%S)", tname.ptr(), var_name(self).ptr()));
}

void register_tcl_variable(nb::module_ &m, NamespaceState &s) {
    // A fresh plain object that is never a user value; it is the default cast of get_obj, so
    // apply_cast can tell an omitted cast from None.
    s.marker = checked(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    nb::handle marker = s.marker;
    velmor::ClassBuilder var(m, "TclVariable");
    var.attr("_TclVariable__marker", marker);
    var.def(
        "__init__",
        {arg("self"), arg("var_name"), arg_none("array_index"), arg_none("tcl"), arg_none("cast")},
        var_init);
    nb::object get_obj =
        var.def("get_obj", {arg("self"), arg_none("array_index"), arg("cast", marker)}, var_get_obj,
                "Read the variable (or one element) as the object tkinter gives.\n\n"
                "`cast` overrides the variable's own cast; None disables it.");
    var.def("get_str", {arg("self"), arg_none("array_index")}, var_get_str,
            "Read the variable (or one element) as the string of `set name`.");
    // get is the very function object of get_obj, not a wrapper, so the two always agree.
    var.attr("get", get_obj);
    var.def("set", {arg("self"), arg("value"), arg_none("array_index")}, var_set,
            "Write the variable (or one element); the value goes to Tcl through tclobj().");
    var.def("unset", {arg("self"), arg_none("array_index"), arg("nocomplain", Py_False)}, var_unset,
            "Unset the variable (or one element); with `nocomplain` a TclError is ignored.");
    var.def("exists", {arg("self"), arg_none("array_index")}, var_exists,
            "Whether the variable (or one element) exists.");
    var.def("array_item_byref", {arg("self"), arg("array_index"), arg_none("cast")},
            var_array_item_byref, "A TclVariable for one element of this array.");
    nb::object array_get_obj =
        var.def("array_get_obj", {arg("self"), arg_none("pattern")}, var_array_get_obj,
                "The array's elements, through cast_array.");
    var.def("array_get_str", {arg("self"), arg_none("pattern")}, var_array_get_str,
            "The array's elements, read through a script, through cast_array.");
    // array_get is likewise array_get_obj itself.
    var.attr("array_get", array_get_obj);
    var.def("array_set", {arg("self"), arg("value")}, var_array_set,
            "Set elements from a mapping or a flat key, value sequence (one `array set`).");
    var.def("array_unset", {arg("self"), arg_none("pattern")}, var_array_unset,
            "Unset the elements matching `pattern`, or the whole array.");
    var.def("array_size", {arg("self")}, var_array_size, "The number of elements.");
    var.def("array_names", {arg("self"), arg_none("pattern")}, var_array_names,
            "The element names, through cast_list.");
    var.def("is_array", {arg("self")}, var_is_array, "Whether the variable is an array.");
    def_absolute<var_name_attr>(var);
    var.def("__str__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return var_name(a.param());
    });
    var.def("__tclobj__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return velmor::listify(var_name(a.param()));
    });
    var.def("__repr__", {arg("self")}, var_repr);
    nb::object TclVariable =
        var.build(object_bases(),
                  "A named Tcl variable (scalar, array or array element) of one interpreter.");
    m.attr("TclVariable") = TclVariable;
    // arr_getitem's shortcut depends on this guard.
    s.var_guard.init((PyTypeObject *)TclVariable.ptr(), {}, {"get_str", "get_obj", "set"}, true);
}

// ---------------------------------------------------------------------------
// TclArrayVariable

static nb::object arr_init(velmor::Args &a) {
    // No array_index is passed up, so var_name is the array's own name and elements are reached
    // only by index.
    auto [self, name, tcl, cast_arg] = a.params<4>();
    // The next __init__ is looked up through super on the instance's MRO, so a class that puts
    // other bases before TclArrayVariable still gets its own chain.
    nb::object sup = super_of(a.global(INTERNED("TclArrayVariable")), self);
    call_full(get_attr(sup, INTERNED("__init__")), {name}, {{"tcl", tcl}, {"cast", cast_arg}});
    return nb::none();
}

static nb::object arr_fetch_names(nb::handle self) {
    // Iteration calls array_names as a method, so a subclass's override is used.
    return call_method(self, INTERNED("array_names"));
}

static nb::object arr_getitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    // The fast path runs only when the guard accepts the instance. It passes the marker, so
    // self.cast applies just as in the stock get.
    if (state().arr_guard.ok(self.ptr())) {
        // self.get(array_index=key) with the stock get_obj, without binding
        // keyword arguments for every element.
        nb::object tk = tk_of(self);
        nb::object r =
            velmor::tk_method(tk, INTERNED("getvar"), var_name(self), listified_str(key));
        return apply_cast(self, std::move(r), state().marker);
    }
    // Otherwise self.get is called by keyword, so an overridden get is honoured.
    return call_full(get_attr(self, INTERNED("get")), {}, {{"array_index", key}});
}

static nb::object arr_setitem(velmor::Args &a) {
    auto [self, key, value] = a.params<3>();
    call_full(get_attr(self, INTERNED("set")), {value}, {{"array_index", key}});
    return nb::none();
}

static nb::object arr_delitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    // unset runs without nocomplain, so deleting a missing element raises the TclError.
    call_full(get_attr(self, INTERNED("unset")), {}, {{"array_index", key}});
    return nb::none();
}

static nb::object arr_contains(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return call_full(get_attr(self, INTERNED("exists")), {}, {{"array_index", key}});
}

static nb::object arr_update(velmor::Args &a) {
    // dict(*args, **kwargs) merges the pairs, and a later key wins, so update([("a", 1)], a=2)
    // sets a to 2 with one `array set`.
    nb::object d = checked(PyObject_Call((PyObject *)&PyDict_Type, a.star, a.starstar));
    call_method(a.param(), INTERNED("array_set"), d);
    return nb::none();
}

void register_tcl_array_variable(nb::module_ &m, NamespaceState &s) {
    nb::object TclVariable = m.attr("TclVariable");
    velmor::ClassBuilder arr(m, "TclArrayVariable");
    arr.def("__init__", {arg("self"), arg("var_name"), arg_none("tcl"), arg_none("cast")},
            arr_init);
    // The very function that is TclVariable's get (and get_obj).
    arr.attr("get", get_attr(TclVariable, INTERNED("get_obj")));
    arr.def("__len__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return call_method(a.param(), INTERNED("array_size"));
    });
    arr.def("__iter__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return names_iter(a.param(), arr_fetch_names);
    });
    arr.def("__contains__", {arg("self"), arg("key")}, arr_contains);
    arr.def("__getitem__", {arg("self"), arg("key")}, arr_getitem);
    arr.def("__setitem__", {arg("self"), arg("key"), arg("value")}, arr_setitem);
    arr.def("__delitem__", {arg("self"), arg("key")}, arr_delitem);
    arr.def(
        "clear", {arg("self")},
        [](velmor::Args &a) -> nb::object {
            call_method(a.param(), INTERNED("array_unset"));
            return nb::none();
        },
        "Unset the whole array with one `array unset`.");
    arr.def("update", {arg("self"), star("args"), starstar("kwargs")}, arr_update,
            "Set all the given pairs with one `array set`.");
    nb::object TclArrayVariable =
        arr.build(nb::make_tuple(m.attr("MutableMapping"), TclVariable),
                  "A Tcl array variable that is also a live mutable mapping of its elements.");
    m.attr("TclArrayVariable") = TclArrayVariable;
    s.arr_guard.init((PyTypeObject *)TclArrayVariable.ptr(), {"get"});
}

// ---------------------------------------------------------------------------
// Temporary objects

// "::__velmor__{cls}_{id}_tmp".format(cls=type(self).__name__, id=id(self))
static nb::object temp_name(nb::handle self, nb::handle name) {
    // A non-str name is turned into a str before it is compared or formatted.
    nb::object n = PyUnicode_CheckExact(name.ptr()) ? nb::borrow(name) : velmor::str(name);
    nb::object tname = get_attr(nb::handle((PyObject *)Py_TYPE(self.ptr())), INTERNED("__name__"));
    // In CPython this is id(self), so each live object gets its own name.
    nb::object ident = checked(PyLong_FromVoidPtr(self.ptr()));
    // The default template with plain str fields formats as written out:
    // no format options, and exact str and int format as themselves.
    if (PyUnicode_CheckExact(n.ptr()) && PyUnicode_CheckExact(tname.ptr()) &&
        PyUnicode_Compare(n.ptr(), INTERNED("::__velmor__{cls}_{id}_tmp").ptr()) == 0)
        return checked(PyUnicode_FromFormat("::__velmor__%U_%S_tmp", tname.ptr(), ident.ptr()));
    // Any other name is formatted with str.format, so a name without {cls} or {id} stays as
    // written.
    return call_full(get_attr(n, INTERNED("format")), {}, {{"cls", tname}, {"id", ident}});
}

nb::object temp_init(nb::handle cls, nb::handle self, nb::handle name_arg, PyObject *kwargs) {
    nb::object name = temp_name(self, name_arg);
    bool ok = false;
    // For TempTclArrayVariable the next __init__ after TempTclVariable is TclArrayVariable's, so
    // the remaining kwargs must fit that signature, and array_index is not accepted there.
    nb::object init = super_attr(cls, self, INTERNED("__init__"), ok);
    if (!init.is_valid())
        init = get_attr(super_of(cls, self), INTERNED("__init__"));
    // The computed name is passed positionally as var_name; the other keyword arguments are passed
    // on unchanged.
    call_full(init, {name}, {}, nullptr, kwargs);
    return nb::none();
}

// getattr(super(cls, self), name, None).
static nb::object super_attr_or_none(nb::handle cls, nb::handle self, nb::handle name) {
    bool ok = false;
    // When the fast lookup finds nothing and sets ok, the attribute counts as absent; otherwise
    // the plain getattr on a super object decides.
    nb::object r = super_attr(cls, self, name, ok);
    if (r.is_valid())
        return r;
    return ok ? nb::none() : velmor::getattr_or_none(super_of(cls, self), name);
}

// The result of the next class's __enter__, or the object itself.
nb::object temp_enter(nb::handle cls, nb::handle self) {
    nb::object sup = super_attr_or_none(cls, self, INTERNED("__enter__"));
    // With no later __enter__, `with TempTclVariable() as v` binds v to the object itself.
    if (velmor::truthy(sup))
        return call(sup);
    return nb::borrow(self);
}

nb::object temp_exit_next(nb::handle cls, nb::handle self, PyObject *exc_info) {
    nb::object sup = super_attr_or_none(cls, self, INTERNED("__exit__"));
    // exc_info is the tuple of the three __exit__ arguments, passed on positionally.
    if (velmor::truthy(sup))
        return checked(PyObject_Call(sup.ptr(), exc_info, nullptr));
    // False lets any exception raised in the with block propagate.
    return nb::bool_(false);
}

// self.delete(), a TclError ignored.
// With `collected` (from __del__), an interpreter that is gone or closed
// took the command with it: there is nothing to delete and nothing to say.
void delete_quietly(nb::handle self, bool collected) {
    if (collected) {
        nb::object tcl = velmor::getattr_or_none(self, INTERNED("tcl"));
        // The check runs only for collection and only when a tcl attribute is present.
        if (!tcl.is_none() && velmor::interp_gone_or_closed(tcl))
            return;
    }
    PyObject *r = PyObject_CallMethodNoArgs(self.ptr(), INTERNED("delete").ptr());
    if (!r) {
        // Only a TclError is swallowed; any other failure of delete is raised.
        if (!is_tcl_error())
            throw nb::python_error();
        PyErr_Clear();
    }
    Py_XDECREF(r);
}

void register_temp_tcl_variable(nb::module_ &m, NamespaceState &) {
    velmor::ClassBuilder tvar(m, "TempTclVariable");
    tvar.def("__init__", {arg("self"), arg("var_name", tmp_default()), starstar("kwargs")},
             [](velmor::Args &a) -> nb::object {
                 auto [self, name] = a.params<2>();
                 return temp_init(a.global(INTERNED("TempTclVariable")), self, name, a.starstar);
             });
    tvar.def("__enter__", {arg("self")}, [](velmor::Args &a) -> nb::object {
        return temp_enter(a.global(INTERNED("TempTclVariable")), a.param());
    });
    tvar.def("__exit__", {arg("self"), star("exc_info")}, [](velmor::Args &a) -> nb::object {
        nb::handle self = a.param();
        // nocomplain makes a variable that was never set, or was unset already, end the block
        // quietly. For the array subclass this unsets the whole array.
        call_full(get_attr(self, INTERNED("unset")), {}, {{"nocomplain", Py_True}});
        // The chained __exit__ runs only after the unset succeeded.
        return temp_exit_next(a.global(INTERNED("TempTclVariable")), self, a.star);
    });
    m.attr("TempTclVariable") =
        tvar.build(nb::make_tuple(m.attr("TclVariable")),
                   "A TclVariable with a name of its own that is unset when its with block ends.");
}

void register_temp_tcl_array_variable(nb::module_ &m, NamespaceState &) {
    velmor::ClassBuilder tarr(m, "TempTclArrayVariable");
    // The class defines nothing of its own. Its MRO runs TempTclVariable, TclArrayVariable, then
    // TclVariable, so it takes the temporary name, the with behaviour and the mapping methods from
    // its bases.
    m.attr("TempTclArrayVariable") = tarr.build(
        nb::make_tuple(m.attr("TempTclVariable"), m.attr("TclArrayVariable")),
        "A TclArrayVariable with a name of its own that is unset when its with block ends.");
}

} // namespace velmor::ns
