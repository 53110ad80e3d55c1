// nestmap_tcl.cpp: NestMap's Tcl form (__tclobj__) and nested keyed lists read in one pass
// (from_tcl).
#include "nestmap_impl.h"

namespace velmor::nestmap_mod {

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
static nb::object split(PyObject *cast_list, PyObject *value, bool nested) {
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
static nb::object map_of(NestMapState &s, nb::handle d, bool nested) {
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
static bool split_span(Text &t, Py_ssize_t b, Py_ssize_t e, std::vector<Element> &out) {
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
static bool value_span(Walk &w, Level &lv, Text &t, const Element &el, Span &out) {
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
static nb::object walk(NestMapState &s, Walk &w, const Span &span) {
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
static bool stock_cast_list(NestMapState &s, PyObject *cast_list) {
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
static bool walkable(PyObject *value) {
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

} // namespace velmor::nestmap_mod
