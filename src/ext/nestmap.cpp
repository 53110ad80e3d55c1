// nestmap.cpp: NestMap, the Python form of a TclX keyed list, addressed with
// dotted key paths: the module's helpers, base storage, the methods and
// registration; key paths, entries and the Tcl form are in nestmap_*.cpp.
//
// Entries live in the dict storage of the base class.  When the instance is
// exactly a NestMap and AttrDict leaves dict's storage methods alone (checked
// at import), the storage is reached with the dict C API; otherwise through
// super(NestMap, self), so subclasses and a changed AttrDict behave as in
// Python.  Likewise, methods call each other directly in C only for exact
// NestMap instances, and through Python dispatch for subclasses.
#include "nestmap_impl.h"

namespace velmor::nestmap_mod {

// isinstance(o, NestMap); NestMap's metaclass is ABCMeta, so registered
// virtual subclasses count.  Common leaf types are answered without a call.
bool is_nestmap(NestMapState &s, PyObject *o) {
    if (PyObject_TypeCheck(o, s.type()))
        return true;
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || o == Py_None ||
        PyTuple_CheckExact(o) || PyBytes_CheckExact(o) || PyBool_Check(o))
        return false;
    return velmor::isinstance(o, s.NestMap);
}

[[noreturn]] static void raise_key_error(PyObject *key) {
    // As dict does: the key wrapped in a tuple, so a tuple key stays whole.
    velmor::raise(PyExc_KeyError, checked(PyTuple_Pack(1, key)));
}

// KeyError for a NestMap written over (or through) a plain value.
[[noreturn]] void raise_is_value(PyObject *component) {
    nb::object name = velmor::str(component);
    velmor::raise(PyExc_KeyError,
                  checked(PyUnicode_FromFormat("target key \"%U\" is a value, cannot update value "
                                               "against another keyed list",
                                               name.ptr())));
}

nb::object super_of(NestMapState &s, PyObject *self) {
    return checked(
        PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, s.NestMap.ptr(), self, nullptr));
}

// ---------------------------------------------------------------------------
// Base storage: super(NestMap, self).<op>

nb::object st_get(NestMapState &s, PyObject *self, PyObject *key) {
    if (exact(s, self)) {
        PyObject *v = PyDict_GetItemWithError(self, key);
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            raise_key_error(key);
        }
        return nb::borrow(v);
    }
    return super_of(s, self).attr("__getitem__")(nb::handle(key));
}

void st_set(NestMapState &s, PyObject *self, PyObject *key, PyObject *value) {
    if (exact(s, self)) {
        if (PyDict_SetItem(self, key, value) < 0)
            throw nb::python_error();
        return;
    }
    super_of(s, self).attr("__setitem__")(nb::handle(key), nb::handle(value));
}

void st_del(NestMapState &s, PyObject *self, PyObject *key) {
    if (exact(s, self)) {
        if (PyDict_DelItem(self, key) < 0)
            throw nb::python_error();
        return;
    }
    super_of(s, self).attr("__delitem__")(nb::handle(key));
}

bool st_contains(NestMapState &s, PyObject *self, PyObject *key) {
    if (exact(s, self)) {
        int r = PyDict_Contains(self, key);
        if (r < 0)
            throw nb::python_error();
        return r != 0;
    }
    return velmor::truthy(super_of(s, self).attr("__contains__")(nb::handle(key)));
}

const char *const NESTMAP_DOC =
    "Mimic the Tcl keyed-list variable behaviour.\n\n"
    "A keyed list is a list of keys and values in which a value may itself be a\n"
    "keyed list: keys may have sub-keys, separated from them by \".\".  NestMap\n"
    "extends AttrDict (itself based on dict); sub-keys are reached with\n"
    "var['key.subkey'], and nested keyed lists are themselves NestMap objects.\n\n"
    "    >>> person = NestMap()\n"
    "    >>> person['name.first'] = 'Ada'\n"
    "    >>> person['name.last'] = 'Lovelace'\n"
    "    >>> person['born'] = 1815\n"
    "    >>> person['languages'] = 'English French'\n"
    "    >>> person['name.first']\n"
    "    'Ada'\n"
    "    >>> person.name.first\n"
    "    'Ada'\n"
    "    >>> person['name']\n"
    "    {'first': 'Ada', 'last': 'Lovelace'}\n";

// ---------------------------------------------------------------------------
// Methods

static nb::object nestmap_init(velmor::Args &a) {
    nb::handle self = a.param();
    init(state(), self.ptr(), a.star, a.starstar, a.globals);
    return nb::none();
}

static nb::object nestmap_getitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return getitem(state(), self.ptr(), key.ptr());
}

static nb::object nestmap_setitem(velmor::Args &a) {
    auto [self, key, value] = a.params<3>();
    setitem(state(), self.ptr(), key.ptr(), value.ptr());
    return nb::none();
}

static nb::object nestmap_delitem(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    delitem(state(), self.ptr(), key.ptr());
    return nb::none();
}

static nb::object nestmap_contains(velmor::Args &a) {
    auto [self, key] = a.params<2>();
    return contains(state(), self.ptr(), key.ptr());
}

static nb::object nestmap_update(velmor::Args &a) {
    nb::handle self = a.param();
    update(state(), self.ptr(), a.star, a.starstar, a.globals);
    return nb::none();
}

static nb::object nestmap_all_keys(velmor::Args &a) {
    nb::handle self = a.param();
    return flatten(state(), self.ptr(), true);
}

static nb::object nestmap_all_items(velmor::Args &a) {
    nb::handle self = a.param();
    return flatten(state(), self.ptr(), false);
}

static nb::object nestmap_from_tcl(velmor::Args &a) {
    nb::handle string = a.param();
    return from_tcl_impl(state(), string.ptr(), package_cast_list().ptr(), false);
}

static nb::object nestmap_tclobj(velmor::Args &a) {
    nb::handle self = a.param();
    return tclobj_of(state(), self.ptr());
}

static void register_nestmap(nb::module_ &m, NestMapState &s) {
    nb::object attrdict = m.attr("AttrDict"), mm = m.attr("MutableMapping");
    velmor::ClassBuilder cb(m, "NestMap");
    cb.def("__init__", {velmor::arg("self"), velmor::star("args"), velmor::starstar("kwargs")},
           nestmap_init,
           "Build the map as dict(*args, **kwargs) would, with nested mappings and\n"
           "pair sequences as nested NestMaps and dotted keys split into paths.");
    cb.def("__getitem__", {velmor::arg("self"), velmor::arg("key")}, nestmap_getitem,
           "Return the value at a key path such as 'name.first'.");
    cb.def("__setitem__", {velmor::arg("self"), velmor::arg("key"), velmor::arg("value")},
           nestmap_setitem,
           "Store a value at a key path, creating the nested maps on the way.\n\n"
           "Raises KeyError when a component on the way, or the target of a nested\n"
           "map, holds a plain value.");
    cb.def("__delitem__", {velmor::arg("self"), velmor::arg("key")}, nestmap_delitem,
           "Delete the value at a key path; nested maps left empty are removed.");
    nb::object contains_fn = cb.def("__contains__", {velmor::arg("self"), velmor::arg("key")},
                                    nestmap_contains, "Whether a key path is present.");
    cb.attr("has_key", contains_fn);
    cb.attr("get", mm.attr("get"));
    cb.attr("pop", mm.attr("pop"));
    cb.attr("setdefault", mm.attr("setdefault"));
    cb.def("update", {velmor::arg("self"), velmor::star("args"), velmor::starstar("kwargs")},
           nestmap_update,
           "Update from one mapping or iterable of pairs and from keywords.\n\n"
           "A NestMap argument is merged leaf by leaf; a NestMap keyword value is\n"
           "merged deep into the nested map of that key.");
    cb.def("all_keys", {velmor::arg("self")}, nestmap_all_keys,
           "Return the list of fully qualified key paths of every leaf.");
    cb.def("all_items", {velmor::arg("self")}, nestmap_all_items,
           "Return the list of (key path, value) pairs of every leaf.");
    cb.def_static("from_tcl", {velmor::arg("string")}, nestmap_from_tcl,
                  "Build a NestMap from a Tcl keyed list (str or Tcl object).\n\n"
                  "Values that are keyed lists themselves become nested NestMaps.  Raises\n"
                  "ValueError for text that is not a keyed list.\n\n"
                  "    >>> NestMap.from_tcl('{name {{first a} {last b}}} {n 1}')\n"
                  "    {'name': {'first': 'a', 'last': 'b'}, 'n': '1'}\n");
    cb.def("__tclobj__", {velmor::arg("self")}, nestmap_tclobj,
           "The Tcl value: a tuple of (key, value) pairs, nested maps nested.");
    s.NestMap = cb.build(nb::make_tuple(attrdict, mm), NESTMAP_DOC);
    s.guard.init(s.type(), {"update", "all_items", "all_keys", "items", "keys"},
                 {"__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__",
                  "__len__", "__tclobj__"},
                 true);
    m.attr("NestMap") = s.NestMap;
    m.attr("__all__") = nb::make_tuple("NestMap");
}

// The classes and functions NestMap builds on, as module globals (looked up
// at call time where the methods do so) and in the state; and whether
// AttrDict leaves dict's storage alone, which the dict C API shortcuts need.
static void register_imports(nb::module_ &m, NestMapState &s) {
    nb::object attrdict = velmor::import("velmor.datastructures").attr("AttrDict");
    nb::object mm = velmor::import("collections.abc").attr("MutableMapping");
    nb::object tclobj_fn = velmor::import("velmor.tcl.listify").attr("tclobj");
    s.TclObj = velmor::import("_tkinter").attr("Tcl_Obj");
    s.empty_tuple = nb::tuple();
    s.globals = PyModule_GetDict(m.ptr());
    s.plain_storage = true;
    nb::handle dict_type((PyObject *)&PyDict_Type);
    for (const char *name : {"__getitem__", "__setitem__", "__delitem__", "__contains__", "items",
                             "__init__", "__new__"}) {
        if (!attrdict.attr(name).is(dict_type.attr(name)))
            s.plain_storage = false;
    }
    if (PyObject_HasAttrString(attrdict.ptr(), "__missing__"))
        s.plain_storage = false;

    m.attr("AttrDict") = attrdict;
    m.attr("MutableMapping") = mm;
    m.attr("Tcl_Obj") = s.TclObj;
    m.attr("tclobj") = tclobj_fn;
    m.attr("_KEYED_LIST_TYPE") = INTERNED(VELMOR_TCLX_KEYED_TYPE);
}

} // namespace velmor::nestmap_mod

using namespace velmor::nestmap_mod;

NB_MODULE(nestmap, m) {
    auto &s = ModuleState<NestMapState>::create(m, "velmor.tcl.nestmap.state");
    register_imports(m, s);
    register_nestmap(m, s);
}
