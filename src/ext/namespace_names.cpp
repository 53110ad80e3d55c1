// namespace_names.cpp: name arithmetic of Tcl namespace, variable and command names.
#include "namespace_impl.h"

namespace velmor::ns {

// ---------------------------------------------------------------------------
// Name arithmetic

// listify(o) as a str.
nb::object listified_str(nb::handle o) {
    nb::object s = velmor::listify(o);
    if (!PyUnicode_Check(s.ptr()))
        s = velmor::str(s);
    return s;
}

bool starts_colons(PyObject *s) {
    return PyUnicode_GET_LENGTH(s) >= 2 && PyUnicode_READ_CHAR(s, 0) == ':' &&
           PyUnicode_READ_CHAR(s, 1) == ':';
}
// Whether `s` holds a separator: Tcl reads a run of two or more colons as
// one separator; a single colon is part of a name ("file:counter").
static bool has_sep(PyObject *s) {
    Py_ssize_t r = PyUnicode_Find(s, INTERNED("::").ptr(), 0, PyUnicode_GET_LENGTH(s), 1);
    if (r == -2)
        throw nb::python_error();
    return r >= 0;
}

// The length of the run of colons that `s` starts (from the front) or ends
// (from the back) with.
Py_ssize_t colon_run(PyObject *s, bool front) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), k = 0;
    while (k < n && PyUnicode_READ_CHAR(s, front ? k : n - 1 - k) == ':')
        ++k;
    return k;
}

// The pieces between separators, as Tcl finds them scanning from the left:
// a separator starts at the first "::" and takes every colon that follows.
nb::object split_str(nb::handle s) {
    PyObject *str = s.ptr();
    bool absolute = starts_colons(str);
    nb::object out = checked(PyList_New(0));
    if (absolute && PyList_Append(out.ptr(), INTERNED("").ptr()) < 0)
        throw nb::python_error();
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    Py_ssize_t start = 0, i = 0;
    auto piece = [&](Py_ssize_t lo, Py_ssize_t hi) {
        if (hi <= lo)
            return;
        nb::object p = checked(PyUnicode_Substring(str, lo, hi));
        if (PyList_Append(out.ptr(), p.ptr()) < 0)
            throw nb::python_error();
    };
    while (i < n) {
        if (PyUnicode_READ(kind, data, i) == ':' && i + 1 < n &&
            PyUnicode_READ(kind, data, i + 1) == ':') {
            piece(start, i);
            i += 2;
            while (i < n && PyUnicode_READ(kind, data, i) == ':')
                ++i;
            start = i;
        } else {
            ++i;
        }
    }
    piece(start, n);
    return out;
}

// Whether split_str and a join with "::" give `s` back: each separator is
// exactly "::" with a piece after it.
static bool is_normal(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n;) {
        if (PyUnicode_READ(kind, data, i) != ':') {
            ++i;
            continue;
        }
        Py_ssize_t k = 1;
        while (i + k < n && PyUnicode_READ(kind, data, i + k) == ':')
            ++k;
        if (k > 2 || (k == 2 && i + k == n))
            return false;
        i += k;
    }
    return true;
}

nb::object normalize_str(nb::handle s) {
    // Without a separator, split gives [s] (or [] for ''), which joins back
    // to s; so does a name already in the joined form.
    if (is_normal(s.ptr()))
        return nb::borrow(s);
    return checked(PyUnicode_Join(INTERNED("::").ptr(), split_str(s).ptr()));
}

static bool is_root(PyObject *s) {
    return PyUnicode_GET_LENGTH(s) == 2 && starts_colons(s);
}

nb::object join_names(nb::handle first, PyObject *const *rest, Py_ssize_t n) {
    nb::object result = listified_str(first);
    // Whether `result` is already what normalize_str would make of it, so
    // the common "::" + plain name needs no split and join.
    bool normal = !has_sep(result.ptr());
    // A name ending in a single colon, or one starting with a single colon,
    // cannot be joined: the colons would run into the separator and Tcl
    // would read other names ("a:" and "b" give "a:::b", which is a::b).
    // Tcl itself names such members this way and cannot find them again.
    bool unnamable = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object arg = listified_str(nb::handle(rest[i]));
        if (PyUnicode_GET_LENGTH(result.ptr()) == 0) {
            result = arg;
            normal = !has_sep(arg.ptr());
            unnamable = false;
        } else if (starts_colons(arg.ptr())) {
            result = arg;
            normal = false;
            unnamable = false;
        } else if (PyUnicode_GET_LENGTH(arg.ptr()) != 0) {
            if (colon_run(result.ptr(), false) == 1 || colon_run(arg.ptr(), true) == 1)
                unnamable = true;
            bool plain = !has_sep(arg.ptr());
            // Only for the last name: a later one could make the whole
            // invalid, and the error must name the plain concatenation.
            if (plain && !unnamable && i == n - 1 && is_root(result.ptr())) {
                result = checked(PyUnicode_Concat(result.ptr(), arg.ptr()));
                normal = true;
            } else {
                result = checked(PyUnicode_FromFormat("%U::%U", result.ptr(), arg.ptr()));
                normal = normal && plain;
            }
        }
    }
    if (unnamable) {
        PyErr_Format(PyExc_ValueError, "Invalid Tcl namespace '%U'", result.ptr());
        throw nb::python_error();
    }
    return normal ? result : normalize_str(result);
}
nb::object join2(nb::handle a, nb::handle b) {
    PyObject *rest[1] = {b.ptr()};
    return join_names(a, rest, 1);
}

// The variable or command `name` qualified with the namespace `ns`.  A
// name whose tail is empty ("", "a::", "a::::", "::") names, as Tcl reads
// it, the member with the empty name in its namespace part; joined as a
// namespace name it would lose that tail and name another variable ("a::"
// would be ::a), so the tail is kept: "::a::", or "::" in the global
// namespace.
nb::object join_member(nb::handle ns, nb::handle name) {
    nb::object s = listified_str(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    Py_ssize_t k = colon_run(s.ptr(), false);
    if (n > 0 && k < 2)
        return join2(ns, s);
    nb::object head = checked(PyUnicode_Substring(s.ptr(), 0, n - k));
    // A name of colons only is the global namespace itself.
    nb::object q = n > 0 && PyUnicode_GET_LENGTH(head.ptr()) == 0 ? nb::borrow(INTERNED("::"))
                                                                  : join2(ns, head);
    if (is_root(q.ptr()))
        return q;
    return checked(PyUnicode_Concat(q.ptr(), INTERNED("::").ptr()));
}

// `name` when `ns` is empty, "::name" when it is the global namespace's
// name, and `name` a str of letters, digits and underscores: what
// join_member and listify make of it, without their general steps (the
// everyday `vars["x"]`).  Else invalid.
nb::object plain_member(nb::handle ns, nb::handle name) {
    PyObject *n = name.ptr();
    if (!PyUnicode_CheckExact(ns.ptr()) || !PyUnicode_CheckExact(n) ||
        PyUnicode_KIND(n) != PyUnicode_1BYTE_KIND)
        return nb::object();
    bool empty = PyUnicode_GET_LENGTH(ns.ptr()) == 0;
    if (!empty && !is_root(ns.ptr()))
        return nb::object();
    Py_ssize_t len = PyUnicode_GET_LENGTH(n);
    const Py_UCS1 *c = PyUnicode_1BYTE_DATA(n);
    if (len == 0)
        return nb::object();
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS1 ch = c[i];
        bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_';
        if (!word)
            return nb::object();
    }
    return empty ? nb::borrow(name) : checked(PyUnicode_Concat(ns.ptr(), n));
}

nb::object tail_str(nb::handle s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    Py_ssize_t idx = PyUnicode_Find(s.ptr(), INTERNED("::").ptr(), 0, n, -1);
    if (idx == -2)
        throw nb::python_error();
    if (idx == -1)
        return nb::borrow(s);
    return checked(PyUnicode_Substring(s.ptr(), idx + 2, n));
}

// `name` as an `info commands`/`info procs`/`info vars` pattern that matches
// that one name: Tcl takes the namespace part literally and the tail as a
// glob pattern, so the tail's glob characters get a backslash.
nb::object exact_pattern(nb::handle name) {
    nb::object s = listified_str(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    Py_ssize_t start = n - PyUnicode_GET_LENGTH(tail_str(s).ptr());
    // Most names have no glob character: they are their own pattern.
    bool special = false;
    for (Py_ssize_t i = start; i < n && !special; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        special = c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
    }
    if (!special)
        return s;
    std::vector<Py_UCS4> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        if (i >= start && (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'))
            out.push_back('\\');
        out.push_back(c);
    }
    return checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size()));
}

// name "(" index ")" for an element name.
nb::object elem(nb::handle name, nb::handle index) {
    nb::object i = listified_str(index);
    return checked(PyUnicode_FromFormat("%U(%U)", velmor::str(name).ptr(), i.ptr()));
}

} // namespace velmor::ns
