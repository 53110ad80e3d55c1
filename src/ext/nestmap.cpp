// nestmap.cpp: NestMap, the Python form of a TclX keyed list, addressed with
// dotted key paths, and its Tcl form (from_tcl, __tclobj__).
//
// Entries live in the dict storage of the base class.  When the instance is
// exactly a NestMap and AttrDict leaves dict's storage methods alone (checked
// at import), the storage is reached with the dict C API; otherwise through
// super(NestMap, self), so subclasses and a changed AttrDict behave as in
// Python.  Likewise, methods call each other directly in C only for exact
// NestMap instances, and through Python dispatch for subclasses.
#include "velmor.h"

#include <deque>
#include <memory>
#include <vector>

namespace {

// What the module makes or imports at init.
struct NestMapState {
    nb::object NestMap, TclObj;
    nb::tuple empty_tuple; // the arguments of NestMap.__new__ for an empty map
    // The module dict, for names looked up at call time; borrowed, as the
    // dict holds this state.
    nb::handle globals;
    bool plain_storage = true; // AttrDict uses dict's own storage methods
    // The shortcuts below work on the dict storage of a NestMap directly;
    // they stand in for its own methods, which must therefore be the stock
    // ones.
    velmor::FastGuard guard;

    PyTypeObject *type() const { return (PyTypeObject *)NestMap.ptr(); }
};

// Method bodies fetch the state once and pass it down: the helpers below run
// once per key component and per element.
using velmor::ModuleState;
NestMapState &state() {
    return ModuleState<NestMapState>::get();
}

using velmor::checked;

inline bool exact(NestMapState &s, PyObject *o) {
    return s.plain_storage && Py_TYPE(o) == s.type() && s.guard.ok(o);
}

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

[[noreturn]] void raise_key_error(PyObject *key) {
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

// ---------------------------------------------------------------------------
// Depth of a walk
//
// Dotted paths are walked in a loop and nested keyed lists in one pass, yet
// each level still counts as one C recursion (Py_EnterRecursiveCall), held
// until the walk is done, so a path or a keyed list stops at the depth where
// a recursion through the levels would.  From 3.14 on, that call measures
// the C stack, which a loop does not grow, and a lean recursion grows
// little: there the bound is the count below, the C recursion limit of
// 3.13.  It holds on every version, so that a recursion limit raised on 3.10
// or 3.11 cannot take a walk past what the C stack bears either.
constexpr Py_ssize_t WALK_DEPTH_LIMIT = 10000;

class Depth {
public:
    explicit Depth(const char *where) : where_(where) {}

    void enter() {
        if ((Py_ssize_t)held_.size() >= WALK_DEPTH_LIMIT) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where_);
            throw nb::python_error();
        }
        held_.emplace_back(where_);
    }
    void leave() { held_.pop_back(); }

private:
    const char *where_;
    std::deque<velmor::RecursionGuard> held_; // one per level entered
};

// ---------------------------------------------------------------------------
// Key paths

// `'.' in key`, then `key.split('.', 1)`, for a key that is not a str (a str
// takes the Path walk below).  Returns false for a key without a dot; an
// integer key raises TypeError from the test.
bool split_key(PyObject *key, nb::object &first, nb::object &rest) {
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

nb::object from_tcl_impl(NestMapState &s, PyObject *value, PyObject *cast_list, bool nested);
nb::object package_cast_list();

nb::object getitem(NestMapState &s, PyObject *self, PyObject *key);
void setitem(NestMapState &s, PyObject *self, PyObject *key, PyObject *value);

// self[key], self[key] = value, del self[key] with Python dispatch unless
// the object is an exact NestMap.
nb::object get_any(NestMapState &s, PyObject *obj, PyObject *key) {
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

bool is_keyed_tclobj(NestMapState &s, PyObject *value) {
    if (!nb::handle((PyObject *)Py_TYPE(value)).is(s.TclObj))
        return false;
    nb::object tn = checked(PyObject_GetAttr(value, INTERNED("typename").ptr()));
    int r = PyObject_RichCompareBool(tn.ptr(), INTERNED(VELMOR_TCLX_KEYED_TYPE).ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// The last step of __setitem__: `key` has no dot left.
void set_here(NestMapState &s, PyObject *self, PyObject *key, PyObject *value) {
    if (is_nestmap(s, value)) {
        nb::object cur = try_get(s, self, key);
        if (cur.is_valid() && !is_nestmap(s, cur.ptr()))
            raise_is_value(key);
    }
    st_set(s, self, key, value);
}

// One level of __setitem__ on the way down: the map under `first`, made
// when missing; KeyError when a plain value is there.
nb::object step_down(NestMapState &s, PyObject *obj, PyObject *first) {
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

// ---------------------------------------------------------------------------
// Flattening

nb::object join_path(PyObject *key, PyObject *sub) {
    if (PyUnicode_CheckExact(key) && PyUnicode_CheckExact(sub)) {
        nb::object a = checked(PyUnicode_Concat(key, INTERNED(".").ptr()));
        return checked(PyUnicode_Concat(a.ptr(), sub));
    }
    nb::object a = checked(PyNumber_Add(key, INTERNED(".").ptr()));
    return checked(PyNumber_Add(a.ptr(), sub));
}

// all_keys() or all_items(), depth first.  The keys on the way down wait on
// a stack and are joined once per leaf: `key + '.' + subpath` at every level
// would copy a path nested n deep n times.
struct Flatten {
    NestMapState &s;
    bool keys_only;
    nb::object out = checked(PyList_New(0));
    std::vector<nb::object> keys; // the keys from the top down to the current map
    Py_ssize_t inexact = 0;       // how many of them are not exact str
    Depth depth;

    Flatten(NestMapState &st, bool keys_only_)
        : s(st), keys_only(keys_only_),
          depth(keys_only_ ? " in NestMap.all_keys" : " in NestMap.all_items") {}

    // The path of `sub` below the keys on the stack: joined by "." at once
    // when all are exact str; else `key + '.' + path` from the innermost key
    // out, as each level would add its own key.
    nb::object path(PyObject *sub) {
        if (keys.empty())
            return nb::borrow(sub);
        if (inexact == 0 && PyUnicode_CheckExact(sub)) {
            nb::object parts = checked(PyList_New((Py_ssize_t)keys.size() + 1));
            for (size_t i = 0; i < keys.size(); ++i)
                PyList_SET_ITEM(parts.ptr(), (Py_ssize_t)i, Py_NewRef(keys[i].ptr()));
            PyList_SET_ITEM(parts.ptr(), (Py_ssize_t)keys.size(), Py_NewRef(sub));
            return checked(PyUnicode_Join(INTERNED(".").ptr(), parts.ptr()));
        }
        nb::object joined = nb::borrow(sub);
        for (size_t i = keys.size(); i-- > 0;)
            joined = join_path(keys[i].ptr(), joined.ptr());
        return joined;
    }

    void emit(PyObject *key, PyObject *value) {
        nb::object p = path(key);
        nb::object item = keys_only ? p : nb::make_tuple(p, nb::handle(value));
        if (PyList_Append(out.ptr(), item.ptr()) < 0)
            throw nb::python_error();
    }

    void entry(PyObject *key, PyObject *value) {
        if (!is_nestmap(s, value))
            return emit(key, value);
        keys.push_back(nb::borrow(key));
        inexact += !PyUnicode_CheckExact(key);
        if (exact(s, value))
            walk(value);
        else
            others(value);
        inexact -= !PyUnicode_CheckExact(key);
        keys.pop_back();
    }

    // A nested map that is not an exact NestMap flattens itself.
    void others(PyObject *value) {
        nb::object sub =
            nb::handle(value).attr(keys_only ? INTERNED("all_keys") : INTERNED("all_items"))();
        nb::object it = checked(PyObject_GetIter(sub.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            if (keys_only) {
                emit(item.ptr(), nullptr);
                continue;
            }
            nb::object pair = checked(PySequence_Tuple(item.ptr()));
            if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                velmor::raise(PyExc_ValueError, "all_items() must give (key, value) pairs");
            emit(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }

    void walk(PyObject *self) {
        depth.enter();
        if (exact(s, self)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(self, &pos, &k, &v)) {
                nb::object key = nb::borrow(k), value = nb::borrow(v);
                entry(key.ptr(), value.ptr());
            }
        } else {
            nb::object items = nb::handle(self).attr(INTERNED("items"))();
            nb::object it = checked(PyObject_GetIter(items.ptr()));
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                nb::object pair = checked(PySequence_Tuple(nb::steal(raw).ptr()));
                if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                    velmor::raise(PyExc_ValueError, "items() must give (key, value) pairs");
                entry(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
            }
            if (PyErr_Occurred())
                throw nb::python_error();
        }
        depth.leave();
    }
};

nb::object flatten(NestMapState &s, PyObject *self, bool keys_only) {
    Flatten f(s, keys_only);
    f.walk(self);
    return f.out;
}

// ---------------------------------------------------------------------------
// Updating and construction

void update(NestMapState &s, PyObject *self, PyObject *args, PyObject *kwargs, PyObject *globals);

void update_any(NestMapState &s, PyObject *obj, PyObject *other, PyObject *globals) {
    if (exact(s, obj)) {
        nb::object args = nb::make_tuple(nb::handle(other));
        return update(s, obj, args.ptr(), nullptr, globals);
    }
    nb::handle(obj).attr(INTERNED("update"))(nb::handle(other));
}

void update(NestMapState &s, PyObject *self, PyObject *args, PyObject *kwargs, PyObject *globals) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "update() takes at most 1 positional arguments (%zd given)",
                     nargs);
        throw nb::python_error();
    }
    if (nargs == 1) {
        PyObject *other = PyTuple_GET_ITEM(args, 0);
        if (is_nestmap(s, other)) {
            // Leaf by leaf: what `other` lacks survives in self.
            nb::object items = exact(s, other) ? flatten(s, other, false)
                                               : nb::handle(other).attr(INTERNED("all_items"))();
            nb::object it = checked(PyObject_GetIter(items.ptr()));
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                nb::object pair = checked(PySequence_Tuple(nb::steal(raw).ptr()));
                if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                    velmor::raise(PyExc_ValueError, "all_items() must give (key, value) pairs");
                set_any(s, self, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
            }
            if (PyErr_Occurred())
                throw nb::python_error();
        } else if (PyDict_CheckExact(other) && exact(s, self)) {
            // MutableMapping.update's `for key in other: self[key] = other[key]`,
            // over a snapshot so that nothing a setter runs can upset the walk.
            nb::object items = checked(PyDict_Items(other));
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                setitem(s, self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
        } else {
            velmor::Args g{nullptr, nullptr, nullptr, globals ? globals : s.globals.ptr()};
            nb::object mm = g.global(INTERNED("MutableMapping"));
            mm.attr(INTERNED("update"))(nb::handle(self), nb::handle(other));
        }
    }
    if (!kwargs)
        return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        if (!is_nestmap(s, value.ptr())) {
            set_any(s, self, key.ptr(), value.ptr());
            continue;
        }
        // A keyword NestMap merges deep into what is there.
        nb::object sub = try_get(s, self, key.ptr());
        if (!sub.is_valid()) {
            sub = new_empty(s);
            set_any(s, self, key.ptr(), sub.ptr());
        }
        if (!is_nestmap(s, sub.ptr()))
            raise_is_value(key.ptr());
        update_any(s, sub.ptr(), value.ptr(), globals);
    }
}

// Whether dict(v) must fail for a value so that NestMap(v) cannot be built:
// a non-empty str (its items are one-character strings) or a number/None.
bool cannot_be_map(PyObject *v) {
    if (PyUnicode_CheckExact(v))
        return PyUnicode_GET_LENGTH(v) > 0;
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || v == Py_None || PyBool_Check(v);
}

void init(NestMapState &s, PyObject *self, PyObject *args, PyObject *kwargs, PyObject *globals) {
    velmor::RecursionGuard guard(" in NestMap.__init__");
    if (!exact(s, self))
        super_of(s, self).attr(INTERNED("__init__"))();
    nb::object d = checked(PyObject_Call((PyObject *)&PyDict_Type, args, kwargs));
    nb::object items = checked(PyDict_Items(d.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        if (is_nestmap(s, value) || (s.plain_storage && cannot_be_map(value)))
            continue;
        PyObject *sub = PyObject_CallOneArg(s.NestMap.ptr(), value);
        if (!sub) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) ||
                PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                continue;
            }
            throw nb::python_error();
        }
        int r = PyDict_SetItem(d.ptr(), key, sub);
        Py_DECREF(sub);
        if (r < 0)
            throw nb::python_error();
    }
    update_any(s, self, d.ptr(), globals);
}

// ---------------------------------------------------------------------------
// Tcl form

nb::object package_cast_list() {
    nb::handle name = INTERNED("velmor.tcl");
    PyObject *pkg = PyImport_GetModule(name.ptr());
    if (!pkg) {
        if (PyErr_Occurred())
            throw nb::python_error();
        pkg = PyImport_Import(name.ptr());
        if (!pkg)
            throw nb::python_error();
    }
    nb::object mod = nb::steal(pkg);
    return mod.attr(INTERNED("cast_list"));
}

// cast_list(value); in a nested attempt a ValueError means "not a keyed
// list" and gives a null object.
nb::object split(PyObject *cast_list, PyObject *value, bool nested) {
    PyObject *r = PyObject_CallOneArg(cast_list, value);
    if (!r) {
        if (nested && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return nb::object();
        }
        throw nb::python_error();
    }
    return nb::steal(r);
}

// The last step of from_tcl: a new NestMap updated from the dict `d` of
// keys and values read, so that dotted keys become paths.
nb::object map_of(NestMapState &s, nb::handle d, bool nested) {
    nb::object result = new_empty(s);
    try {
        nb::object args = nb::make_tuple(d);
        if (exact(s, result.ptr()))
            update(s, result.ptr(), args.ptr(), nullptr, nullptr);
        else
            result.attr(INTERNED("update"))(d);
    } catch (nb::python_error &e) {
        // Keys that clash as paths ({a 1} {a.b 2}) make text no NestMap can
        // hold: that is unreadable input, reported as ValueError.
        if (!e.matches(PyExc_KeyError))
            throw;
        if (nested)
            return nb::object();
        nb::object cause = velmor::error_value(e);
        velmor::raise_from(velmor::make_exc(PyExc_ValueError, cause), cause);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Nested keyed lists in one pass
//
// from_tcl splits the text, then each element, then recurses into each
// value, all through cast_list: a level splits and copies all the text below
// it, so a keyed list nested n deep costs n * n.  While cast_list is the
// package's own (Tcl's list rules through GetListFromAny), nested values are
// read here instead, as spans of one text: a braced element is passed over
// through a table of matching braces made once per text, and only keys and
// leaves are copied out.  The element whose value is not its own text (one
// with backslash sequences outside braces) is split by that cast_list, as
// before, and read on in the copy; for such text to nest, every level must
// escape the next one's backslashes again, so few levels can.  The result
// is that of the recursion, value for value.

constexpr uint32_t NO_MATCH = UINT32_MAX;

// One text, by code point: a str as cast_list gives it, which Tcl's list
// rules read the same way as the modified UTF-8 Tcl splits (list syntax is
// ASCII, and such a str holds no surrogate pair that encoding would join).
struct Text {
    nb::object str;
    int kind;
    const void *data;
    Py_ssize_t n;
    // For each '{', where the brace that closes a braced element opened there
    // is (NO_MATCH when none is), by Tcl's count: braces nest, a backslash
    // sequence is skipped.  Any list level inside the text counts the same
    // way from the same places, so one table serves them all.
    std::vector<uint32_t> close;

    explicit Text(nb::object s)
        : str(std::move(s)), kind(PyUnicode_KIND(str.ptr())), data(PyUnicode_DATA(str.ptr())),
          n(PyUnicode_GET_LENGTH(str.ptr())) {}

    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }

    // Past the backslash sequence at i: the backslash and one character,
    // and after a backslash-newline the blanks Tcl reads with it.  How far
    // the digits of \x, \u or octal go does not matter: digits are no list
    // syntax.
    Py_ssize_t past_backslash(Py_ssize_t i, Py_ssize_t end) const {
        if (++i >= end)
            return i;
        if (at(i) == '\n')
            while (i + 1 < end && (at(i + 1) == ' ' || at(i + 1) == '\t'))
                ++i;
        return i + 1;
    }

    // The closing brace of the braced element opened at `open`, or -1.
    Py_ssize_t closing(Py_ssize_t open) {
        if (close.empty())
            match_braces();
        return close[(size_t)open] == NO_MATCH ? -1 : (Py_ssize_t)close[(size_t)open];
    }

    void match_braces() {
        close.assign((size_t)n, NO_MATCH);
        std::vector<uint32_t> open;
        for (Py_ssize_t i = 0; i < n;) {
            Py_UCS4 c = at(i);
            if (c == '\\') {
                i = past_backslash(i, n);
                continue;
            }
            if (c == '{') {
                open.push_back((uint32_t)i);
            } else if (c == '}' && !open.empty()) {
                close[open.back()] = (uint32_t)i;
                open.pop_back();
            }
            ++i;
        }
    }
};

// A list element found in a Text: its value is text[b, e) when `literal`,
// else what Tcl makes of the raw element text[rb, re) (quotes included).
struct Element {
    Py_ssize_t b, e, rb, re;
    bool literal;
};

// The elements of text[b, e) as Tcl_SplitList finds them; false where it
// reports a malformed list.
bool split_span(Text &t, Py_ssize_t b, Py_ssize_t e, std::vector<Element> &out) {
    out.clear();
    Py_ssize_t p = b;
    for (;;) {
        while (p < e && velmor::tcl_space(t.at(p)))
            ++p;
        if (p >= e)
            return true;
        Element el{0, 0, p, 0, true};
        Py_UCS4 c = t.at(p);
        if (c == '{') {
            Py_ssize_t q = t.closing(p);
            if (q < 0 || q >= e)
                return false; // unmatched open brace
            el.b = p + 1;
            el.e = q;
            p = q + 1;
        } else {
            bool quoted = c == '"';
            Py_ssize_t q = quoted ? p + 1 : p;
            el.b = q;
            while (q < e) {
                Py_UCS4 d = t.at(q);
                if (quoted ? d == '"' : velmor::tcl_space(d))
                    break;
                if (d == '\\') {
                    el.literal = false;
                    q = t.past_backslash(q, e);
                } else {
                    ++q;
                }
            }
            if (quoted && q >= e)
                return false; // unmatched open quote
            el.e = q;
            p = quoted ? q + 1 : q;
        }
        // A closing brace or quote is followed by white space or the end.
        if (p < e && !velmor::tcl_space(t.at(p)))
            return false;
        el.re = p;
        out.push_back(el);
    }
}

// A value read by the walk: the span [b, e) of a text.
struct Span {
    Text *t;
    Py_ssize_t b, e;

    nb::object str() const {
        if (b == 0 && e == t->n)
            return t->str;
        return checked(PyUnicode_Substring(t->str.ptr(), b, e));
    }
    // velmor::plain_list_word of its str.
    bool plain_word() const {
        for (Py_ssize_t i = b; i < e; ++i) {
            Py_UCS4 c = t->at(i);
            if (velmor::tcl_space(c) || c == '{' || c == '}' || c == '"' || c == '\\')
                return false;
        }
        return e > b;
    }
};

// One walk: the stock cast_list, for the elements read through it, and the
// depth reached.
struct Walk {
    PyObject *cast_list;
    Depth depth{" in NestMap.from_tcl"};
};

// One level of the walk, on the heap: the walk recurses once per level.
struct Level {
    std::vector<Element> found;
    std::vector<Span> items, values;
    std::vector<std::unique_ptr<Text>> copies; // values of non-literal elements
};

// The span holding the value of element `el` of `t`: the element's own
// text, or a copy made by cast_list for a non-literal one.  False when that
// copy cannot be read (no such case is known: the element was found by the
// same rules).
bool value_span(Walk &w, Level &lv, Text &t, const Element &el, Span &out) {
    if (el.literal) {
        out = Span{&t, el.b, el.e};
        return true;
    }
    nb::object raw = checked(PyUnicode_Substring(t.str.ptr(), el.rb, el.re));
    nb::object parts = split(w.cast_list, raw.ptr(), true);
    if (!parts.is_valid() || !PyTuple_CheckExact(parts.ptr()) ||
        PyTuple_GET_SIZE(parts.ptr()) != 1 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(parts.ptr(), 0)))
        return false;
    nb::object value = nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 0));
    if (PyUnicode_GET_LENGTH(value.ptr()) >= (Py_ssize_t)NO_MATCH)
        return false;
    lv.copies.push_back(std::make_unique<Text>(value));
    Text *copy = lv.copies.back().get();
    out = Span{copy, 0, copy->n};
    return true;
}

// from_tcl_impl(value, nested=true) of the value in `span`: a NestMap, or a
// null object where the value is no keyed list.
nb::object walk(NestMapState &s, Walk &w, const Span &span) {
    w.depth.enter();
    struct Leave {
        Depth &d;
        ~Leave() { d.leave(); }
    } leave{w.depth};
    auto lv = std::make_unique<Level>();
    // The elements: none a plain word, each a list of exactly two.
    if (!split_span(*span.t, span.b, span.e, lv->found))
        return nb::object();
    for (const Element &el : lv->found) {
        Span item;
        if (!value_span(w, *lv, *span.t, el, item) || item.plain_word())
            return nb::object();
        lv->items.push_back(item);
    }
    // Keys in order, each to the index of its last value, as dict() keeps them.
    nb::object d = checked(PyDict_New());
    for (const Span &item : lv->items) {
        if (!split_span(*item.t, item.b, item.e, lv->found) || lv->found.size() != 2)
            return nb::object();
        Element key_el = lv->found[0], value_el = lv->found[1];
        Span key, value;
        if (!value_span(w, *lv, *item.t, key_el, key) ||
            !value_span(w, *lv, *item.t, value_el, value))
            return nb::object();
        nb::object index = checked(PyLong_FromSsize_t((Py_ssize_t)lv->values.size()));
        lv->values.push_back(value);
        if (PyDict_SetItem(d.ptr(), key.str().ptr(), index.ptr()) < 0)
            throw nb::python_error();
    }
    // Values that are keyed lists themselves become nested maps.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
        nb::object key = nb::borrow(k);
        const Span value = lv->values[(size_t)PyLong_AsSsize_t(v)];
        nb::object read;
        if (!value.plain_word())
            read = walk(s, w, value);
        if (!read.is_valid())
            read = value.str();
        if (PyDict_SetItem(d.ptr(), key.ptr(), read.ptr()) < 0)
            throw nb::python_error();
    }
    return map_of(s, d, true);
}

// Whether `cast_list` is the package's own, as the interpreter module hands
// it over when it loads (velmor.tcl.nestmap._stock_list_split, the pair of
// Interpreter.cast_list and GetListFromAny), with the GetListFromAny that it
// looks up at call time still in place.
bool stock_cast_list(NestMapState &s, PyObject *cast_list) {
    PyObject *pair = PyDict_GetItemWithError(s.globals.ptr(), INTERNED("_stock_list_split").ptr());
    if (!pair) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return false;
    }
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
        PyTuple_GET_ITEM(pair, 0) != cast_list || Py_TYPE(cast_list) != velmor::function_type())
        return false;
    PyObject *globals = ((velmor::Function *)cast_list)->globals;
    if (!globals)
        return false;
    PyObject *get_list = PyDict_GetItemWithError(globals, INTERNED("GetListFromAny").ptr());
    if (!get_list && PyErr_Occurred())
        throw nb::python_error();
    return get_list && get_list == PyTuple_GET_ITEM(pair, 1);
}

// Whether the walk reads `value` as cast_list would: a str whose length the
// brace table can index, with no high surrogate right before a low one
// (Tcl's text would hold them as one pair, decoded back as one character).
bool walkable(PyObject *value) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    if (n >= (Py_ssize_t)NO_MATCH)
        return false;
    int kind = PyUnicode_KIND(value);
    if (kind == PyUnicode_1BYTE_KIND)
        return true;
    const void *data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            Py_UCS4 next = PyUnicode_READ(kind, data, i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF)
                return false;
        }
    }
    return true;
}

// NestMap.from_tcl.  With `nested`, a value that is not a keyed list gives a
// null object instead of ValueError (the caller keeps the value).
nb::object from_tcl_impl(NestMapState &s, PyObject *value, PyObject *cast_list, bool nested) {
    if (nested && PyUnicode_CheckExact(value) && stock_cast_list(s, cast_list) && walkable(value)) {
        Walk w{cast_list};
        Text text(nb::borrow(value));
        return walk(s, w, Span{&text, 0, text.n});
    }
    velmor::RecursionGuard guard(" in NestMap.from_tcl");
    nb::object parts = split(cast_list, value, nested);
    if (!parts.is_valid())
        return parts;
    // A tuple of our own: split() runs cast_list, Python code that could
    // change a list under the loop.
    nb::object seq = checked(PySequence_Tuple(parts.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (nested) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (velmor::plain_list_word(PyTuple_GET_ITEM(seq.ptr(), i)))
                return nb::object();
    }
    nb::object pairs = checked(PyList_New(n));
    bool all_pairs = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object e = split(cast_list, PyTuple_GET_ITEM(seq.ptr(), i), nested);
        if (!e.is_valid())
            return e;
        bool pair = PyTuple_CheckExact(e.ptr()) && PyTuple_GET_SIZE(e.ptr()) == 2;
        if (!pair && nested && PyTuple_CheckExact(e.ptr()))
            return nb::object(); // dict() would refuse it
        all_pairs = all_pairs && pair;
        PyList_SET_ITEM(pairs.ptr(), i, e.release().ptr());
    }
    nb::object d = checked(PyDict_New());
    if (all_pairs) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *e = PyList_GET_ITEM(pairs.ptr(), i);
            if (PyDict_SetItem(d.ptr(), PyTuple_GET_ITEM(e, 0), PyTuple_GET_ITEM(e, 1)) < 0)
                throw nb::python_error();
        }
    } else if (PyDict_MergeFromSeq2(d.ptr(), pairs.ptr(), 1) < 0) {
        // dict()'s own error for an element that is not a pair.
        if (nested && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return nb::object();
        }
        throw nb::python_error();
    }
    // Values that are keyed lists themselves become nested maps.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
        if (velmor::plain_list_word(v) || is_nestmap(s, v))
            continue;
        nb::object key = nb::borrow(k);
        nb::object sub = from_tcl_impl(s, v, cast_list, true);
        if (sub.is_valid() && PyDict_SetItem(d.ptr(), key.ptr(), sub.ptr()) < 0)
            throw nb::python_error();
    }
    return map_of(s, d, nested);
}

nb::object tclobj_of(NestMapState &s, PyObject *self) {
    nb::object list = checked(PyList_New(0));
    if (exact(s, self)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(self, &pos, &k, &v)) {
            nb::object pair = nb::make_tuple(nb::handle(k), nb::handle(v));
            if (PyList_Append(list.ptr(), pair.ptr()) < 0)
                throw nb::python_error();
        }
    } else {
        nb::object items = nb::handle(self).attr(INTERNED("items"))();
        nb::object it = checked(PyObject_GetIter(items.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object pair = checked(PySequence_Tuple(nb::steal(raw).ptr()));
            if (PyList_Append(list.ptr(), pair.ptr()) < 0)
                throw nb::python_error();
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    velmor::RecursionGuard guard(" in NestMap.__tclobj__");
    return velmor::tclobj(list);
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

nb::object nestmap_init(velmor::Args &a) {
    init(state(), a[0].ptr(), a.star, a.starstar, a.globals);
    return nb::none();
}

nb::object nestmap_getitem(velmor::Args &a) {
    return getitem(state(), a[0].ptr(), a[1].ptr());
}

nb::object nestmap_setitem(velmor::Args &a) {
    setitem(state(), a[0].ptr(), a[1].ptr(), a[2].ptr());
    return nb::none();
}

nb::object nestmap_delitem(velmor::Args &a) {
    delitem(state(), a[0].ptr(), a[1].ptr());
    return nb::none();
}

nb::object nestmap_contains(velmor::Args &a) {
    return contains(state(), a[0].ptr(), a[1].ptr());
}

nb::object nestmap_update(velmor::Args &a) {
    update(state(), a[0].ptr(), a.star, a.starstar, a.globals);
    return nb::none();
}

nb::object nestmap_all_keys(velmor::Args &a) {
    return flatten(state(), a[0].ptr(), true);
}

nb::object nestmap_all_items(velmor::Args &a) {
    return flatten(state(), a[0].ptr(), false);
}

nb::object nestmap_from_tcl(velmor::Args &a) {
    return from_tcl_impl(state(), a[0].ptr(), package_cast_list().ptr(), false);
}

nb::object nestmap_tclobj(velmor::Args &a) {
    return tclobj_of(state(), a[0].ptr());
}

void register_nestmap(nb::module_ &m, NestMapState &s) {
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
void register_imports(nb::module_ &m, NestMapState &s) {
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

} // namespace

NB_MODULE(nestmap, m) {
    auto &s = ModuleState<NestMapState>::create(m, "velmor.tcl.nestmap.state");
    register_imports(m, s);
    register_nestmap(m, s);
}
