// nestmap_entries.cpp: NestMap's flattening into dotted paths, updating and construction.
#include "nestmap_impl.h"

namespace velmor::nestmap_mod {

// ---------------------------------------------------------------------------
// Flattening

static nb::object join_path(PyObject *key, PyObject *sub) {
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

static void update_any(NestMapState &s, PyObject *obj, PyObject *other, PyObject *globals) {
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
static bool cannot_be_map(PyObject *v) {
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

} // namespace velmor::nestmap_mod
