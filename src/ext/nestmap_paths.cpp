// nestmap_paths.cpp: NestMap's dotted key paths: reading, writing and deleting through them.
#include "nestmap_impl.h"

namespace velmor::nestmap_mod {

// ---------------------------------------------------------------------------
// Key paths

// `'.' in key`, then `key.split('.', 1)`, for a key that is not a str (a str
// takes the Path walk below).  Returns false for a key without a dot; an
// integer key raises TypeError from the test.
static bool split_key(PyObject *key, nb::object &first, nb::object &rest) {
    int r = PySequence_Contains(key, INTERNED(".").ptr());
    if (r < 0)
        throw nb::python_error();
    if (r == 0)
        return false;
    nb::object parts = nb::handle(key).attr(INTERNED("split"))(INTERNED("."), 1);
    nb::object seq = checked(PySequence_Fast(parts.ptr(), "split() must return a sequence"));
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2)
        velmor::raise(PyExc_ValueError, "not enough values to unpack (expected 2)");
    first = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
    rest = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
    return true;
}

// A str key read one component at a time, as repeated `key.split('.', 1)`
// would, but without copying the rest at each level: the rest is copied
// once, only where a walk hands it to an object that is not an exact
// NestMap.  The components and the rest are exact str; the rest of a key
// with no dot left at the start is the key object itself.
class Path {
public:
    explicit Path(PyObject *key) : key_(key), n_(PyUnicode_GET_LENGTH(key)) {}

    // The component before the next '.'; false when none is left.
    bool next(nb::object &first) {
        Py_ssize_t i = PyUnicode_FindChar(key_, '.', pos_, n_, 1);
        if (i == -2)
            throw nb::python_error();
        if (i == -1)
            return false;
        first = checked(PyUnicode_Substring(key_, pos_, i));
        pos_ = i + 1;
        return true;
    }
    nb::object rest() const {
        if (pos_ == 0)
            return nb::borrow(key_);
        return checked(PyUnicode_Substring(key_, pos_, n_));
    }

private:
    PyObject *key_;
    Py_ssize_t n_, pos_ = 0;
};

nb::object new_empty(NestMapState &s) {
    // NestMap() with no arguments leaves the storage empty; skip __init__.
    if (s.plain_storage)
        return checked(s.type()->tp_new(s.type(), s.empty_tuple.ptr(), nullptr));
    return checked(PyObject_CallNoArgs(s.NestMap.ptr()));
}

// self[key], self[key] = value, del self[key] with Python dispatch unless
// the object is an exact NestMap.
static nb::object get_any(NestMapState &s, PyObject *obj, PyObject *key) {
    if (exact(s, obj))
        return getitem(s, obj, key);
    return checked(PyObject_GetItem(obj, key));
}
void set_any(NestMapState &s, PyObject *obj, PyObject *key, PyObject *value) {
    if (exact(s, obj))
        return setitem(s, obj, key, value);
    if (PyObject_SetItem(obj, key, value) < 0)
        throw nb::python_error();
}

// self[key], or a null object where that raises KeyError.  The common case
// (exact NestMap, str key without ".") is a dict lookup that makes no
// exception at all.
nb::object try_get(NestMapState &s, PyObject *obj, PyObject *key) {
    if (exact(s, obj) && PyUnicode_CheckExact(key)) {
        Py_ssize_t i = PyUnicode_FindChar(key, '.', 0, PyUnicode_GET_LENGTH(key), 1);
        if (i == -2)
            throw nb::python_error();
        if (i == -1) {
            PyObject *v = PyDict_GetItemWithError(obj, key);
            if (!v && PyErr_Occurred())
                throw nb::python_error();
            return nb::borrow(v);
        }
    }
    try {
        return get_any(s, obj, key);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError))
            throw;
        return nb::object();
    }
}

// Each dotted-path method below walks a str key level by level while the
// map reached is an exact NestMap, and hands the rest of the path to any
// other object through its own method, as the one-level-per-call recursion
// `first, rest = key.split('.', 1); sub[rest]` does.

nb::object getitem(NestMapState &s, PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key)) {
        nb::object first, rest;
        if (!split_key(key, first, rest))
            return st_get(s, self, key);
        velmor::RecursionGuard guard(" in NestMap.__getitem__");
        nb::object sub = st_get(s, self, first.ptr());
        return get_any(s, sub.ptr(), rest.ptr());
    }
    Path path(key);
    Depth depth(" in NestMap.__getitem__");
    nb::object obj = nb::borrow(self), first;
    while (path.next(first)) {
        depth.enter();
        nb::object sub = st_get(s, obj.ptr(), first.ptr());
        if (!exact(s, sub.ptr()))
            return checked(PyObject_GetItem(sub.ptr(), path.rest().ptr()));
        obj = std::move(sub);
    }
    return st_get(s, obj.ptr(), path.rest().ptr());
}

static bool is_keyed_tclobj(NestMapState &s, PyObject *value) {
    if (!nb::handle((PyObject *)Py_TYPE(value)).is(s.TclObj))
        return false;
    nb::object tn = checked(PyObject_GetAttr(value, INTERNED("typename").ptr()));
    int r = PyObject_RichCompareBool(tn.ptr(), INTERNED(VELMOR_TCLX_KEYED_TYPE).ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// The last step of __setitem__: `key` has no dot left.
static void set_here(NestMapState &s, PyObject *self, PyObject *key, PyObject *value) {
    if (is_nestmap(s, value)) {
        nb::object cur = try_get(s, self, key);
        if (cur.is_valid() && !is_nestmap(s, cur.ptr()))
            raise_is_value(key);
    }
    st_set(s, self, key, value);
}

// One level of __setitem__ on the way down: the map under `first`, made
// when missing; KeyError when a plain value is there.
static nb::object step_down(NestMapState &s, PyObject *obj, PyObject *first) {
    nb::object sub = try_get(s, obj, first);
    if (!sub.is_valid()) {
        sub = new_empty(s);
        st_set(s, obj, first, sub.ptr());
    }
    if (!is_nestmap(s, sub.ptr()))
        raise_is_value(first);
    return sub;
}

void setitem(NestMapState &s, PyObject *self, PyObject *key, PyObject *value_in) {
    nb::object value = nb::borrow(value_in);
    if (is_keyed_tclobj(s, value.ptr()))
        value = from_tcl_impl(s, value.ptr(), package_cast_list().ptr(), false);
    if (!PyUnicode_Check(key)) {
        nb::object first, rest;
        if (!split_key(key, first, rest))
            return set_here(s, self, key, value.ptr());
        velmor::RecursionGuard guard(" in NestMap.__setitem__");
        nb::object sub = step_down(s, self, first.ptr());
        return set_any(s, sub.ptr(), rest.ptr(), value.ptr());
    }
    Path path(key);
    Depth depth(" in NestMap.__setitem__");
    nb::object obj = nb::borrow(self), first;
    while (path.next(first)) {
        depth.enter();
        nb::object sub = step_down(s, obj.ptr(), first.ptr());
        if (!exact(s, sub.ptr())) {
            if (PyObject_SetItem(sub.ptr(), path.rest().ptr(), value.ptr()) < 0)
                throw nb::python_error();
            return;
        }
        obj = std::move(sub);
    }
    set_here(s, obj.ptr(), path.rest().ptr(), value.ptr());
}

// Result of __contains__: a bool, or whatever the sub-value's own
// __contains__ returns for the rest of a dotted path.
nb::object contains(NestMapState &s, PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key)) {
        nb::object first, rest;
        if (!split_key(key, first, rest))
            return nb::bool_(st_contains(s, self, key));
        if (!st_contains(s, self, first.ptr()))
            return nb::bool_(false);
        velmor::RecursionGuard guard(" in NestMap.__contains__");
        nb::object sub = st_get(s, self, first.ptr());
        if (exact(s, sub.ptr()))
            return contains(s, sub.ptr(), rest.ptr());
        return sub.attr(INTERNED("__contains__"))(rest);
    }
    Path path(key);
    Depth depth(" in NestMap.__contains__");
    nb::object obj = nb::borrow(self), first;
    while (path.next(first)) {
        if (!st_contains(s, obj.ptr(), first.ptr()))
            return nb::bool_(false);
        depth.enter();
        nb::object sub = st_get(s, obj.ptr(), first.ptr());
        if (!exact(s, sub.ptr()))
            return sub.attr(INTERNED("__contains__"))(path.rest());
        obj = std::move(sub);
    }
    return nb::bool_(st_contains(s, obj.ptr(), path.rest().ptr()));
}

void delitem(NestMapState &s, PyObject *self, PyObject *key) {
    if (!PyUnicode_Check(key)) {
        nb::object first, rest;
        if (!split_key(key, first, rest))
            return st_del(s, self, key);
        velmor::RecursionGuard guard(" in NestMap.__delitem__");
        nb::object sub = st_get(s, self, first.ptr());
        if (exact(s, sub.ptr()))
            delitem(s, sub.ptr(), rest.ptr());
        else if (PyObject_DelItem(sub.ptr(), rest.ptr()) < 0)
            throw nb::python_error();
        if (!velmor::truthy(sub))
            st_del(s, self, first.ptr());
        return;
    }
    // The maps on the way down, for the pruning on the way back.
    struct Level {
        nb::object map, first, sub;
    };
    std::vector<Level> levels;
    Path path(key);
    Depth depth(" in NestMap.__delitem__");
    nb::object obj = nb::borrow(self), first;
    bool handed_on = false;
    while (path.next(first)) {
        depth.enter();
        nb::object sub = st_get(s, obj.ptr(), first.ptr());
        levels.push_back({obj, first, sub});
        if (!exact(s, sub.ptr())) {
            if (PyObject_DelItem(sub.ptr(), path.rest().ptr()) < 0)
                throw nb::python_error();
            handed_on = true;
            break;
        }
        obj = std::move(sub);
    }
    if (!handed_on)
        st_del(s, obj.ptr(), path.rest().ptr());
    // An emptied nested map goes too, at every level on the way back.
    while (!levels.empty()) {
        Level &l = levels.back();
        if (!velmor::truthy(l.sub))
            st_del(s, l.map.ptr(), l.first.ptr());
        levels.pop_back();
        depth.leave();
    }
}

} // namespace velmor::nestmap_mod
