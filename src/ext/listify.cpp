// listify.cpp: Tcl list-element quoting and the listify()/tclobj() conversions.
//
// The quoting follows Tcl 8.4's Tcl_ScanCountedElement,
// Tcl_ConvertCountedElement and UpdateStringOfList, working on code points
// of the Python str in place (by its 1, 2 or 4 byte kind), never on UTF-8.
#include "velmor.h"

#include <algorithm>
#include <climits>

namespace {

// ---------------------------------------------------------------------------
// Element quoting

struct Flags {
    bool use_braces = false;
    bool dont_use_braces = false;
    bool braces_unmatched = false;
    bool plain = false; // written as it is: nothing to brace or backslash
    // Set by the scan when it counted every character: how many would be
    // backslashed in backslash mode (escapes, controls) and how many are
    // braces, so that the converted length needs no second pass.
    bool counted = false;
    int escapes = 0, braces = 0;
};

inline Flags backslash_only() {
    return Flags{false, true, true, false};
}

// Whether braces balance the way Tcl's list parser counts them: the
// character after a backslash is skipped, the level never drops below zero
// and ends at zero.
template <typename CH> bool tcl_braces_balanced(const CH *s, Py_ssize_t n) {
    long level = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        CH c = s[i];
        if (c == '\\')
            ++i;
        else if (c == '{')
            ++level;
        else if (c == '}' && --level < 0)
            return false;
    }
    return level == 0;
}

// What each ASCII character means to the quoting rules, one table lookup
// per character whatever the letter (a switch costs more for some letters
// than for others).  Characters from 128 up mean nothing.
enum : unsigned char {
    C_BRACES = 1,  // forces braces: [ $ ; and white space
    C_OPEN = 2,    // {
    C_CLOSE = 4,   // }
    C_BSLASH = 8,  // backslash
    C_ESCAPE = 16, // backslashed in backslash mode: [ ] $ ; space \ "
    C_CONTROL = 32 // \f \n \r \t \v, backslashed as letters
};
struct CharClass {
    unsigned char c[128] = {};
    constexpr CharClass() {
        for (char ch : {'[', '$', ';', ' ', '\f', '\n', '\r', '\t', '\v'})
            c[(unsigned char)ch] |= C_BRACES;
        for (char ch : {'[', ']', '$', ';', ' ', '\\', '"'})
            c[(unsigned char)ch] |= C_ESCAPE;
        for (char ch : {'\f', '\n', '\r', '\t', '\v'})
            c[(unsigned char)ch] |= C_CONTROL;
        c[(unsigned char)'{'] |= C_OPEN;
        c[(unsigned char)'}'] |= C_CLOSE;
        c[(unsigned char)'\\'] |= C_BSLASH;
    }
};
constexpr CharClass char_class;

template <typename CH> inline unsigned char class_of(CH c) {
    return (Py_UCS4)c < 128 ? char_class.c[(unsigned char)c] : 0;
}

// How many leading bytes, in whole 8-byte words, are surely none of the
// characters the scan stops at (white space and the other controls, $ ; [
// \ { }): a word with any of them, or a false alarm, ends the prefix.
inline Py_ssize_t quiet_prefix(const unsigned char *s, Py_ssize_t n) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) {
        return (v - ones) & ~v & highs;
    };
    auto has = [&](uint64_t v, unsigned char c) {
        return has_zero(v ^ (ones * c));
    };
    Py_ssize_t p = 0;
    for (; p + 8 <= n; p += 8) {
        uint64_t v;
        memcpy(&v, s + p, 8);
        // Clearing bit 5 folds { | } onto [ backslash ]: one test each for [
        // and {, backslash and |, ] and } (| and ] are false alarms, which
        // the exact scan then clears).
        uint64_t folded = v & ~(ones * 0x20);
        uint64_t hit = ((v - ones * 0x21) & ~v & highs) | has(v, '$') | has(v, ';') |
                       has(folded, '[') | has(folded, '\\') | has(folded, ']');
        if (hit)
            break;
    }
    return p;
}

template <typename CH> Flags scan(const CH *s, Py_ssize_t n) {
    Flags f;
    if (n == 0 || s[0] == '{' || s[0] == '"')
        f.use_braces = true;
    // Most elements hold nothing the rules look at, and without a backslash
    // the outcome does not depend on the order of the characters: whole
    // quiet words of eight one-byte characters first, then one pass without
    // branches (random text would mispredict most of them), then the rules.
    Py_ssize_t p = 0;
    if constexpr (sizeof(CH) == 1)
        p = quiet_prefix((const unsigned char *)s, n);
    unsigned char seen = 0;
    long level = 0, lowest = 0;
    Py_ssize_t escapes = 0, braces = 0;
    for (Py_ssize_t q = p; q < n; ++q) {
        unsigned char k = class_of(s[q]);
        seen |= k;
        level += (long)((k & C_OPEN) != 0) - (long)((k & C_CLOSE) != 0);
        lowest = std::min(lowest, level);
        escapes += (k & (C_ESCAPE | C_CONTROL)) != 0;
        braces += (k & (C_OPEN | C_CLOSE)) != 0;
    }
    if (!(seen & (C_BRACES | C_OPEN | C_CLOSE | C_BSLASH))) {
        f.plain = !f.use_braces;
        return f;
    }
    // The counts, when they cover the whole element and fit (a quiet prefix
    // holds no brace but may hold a quote).
    auto count = [&](Flags &g) {
        if (p == 0 && n <= INT_MAX) {
            g.counted = true;
            g.escapes = (int)escapes;
            g.braces = (int)braces;
        }
    };
    if (!(seen & C_BSLASH)) {
        if (seen & C_BRACES)
            f.use_braces = true;
        if (lowest < 0)
            f.dont_use_braces = f.braces_unmatched = true;
        if (level != 0)
            f = backslash_only();
        count(f);
        return f;
    }
    p = 0;
    level = 0;
    bool has_backslash = false;
    for (; p < n; ++p) {
        unsigned char k = class_of(s[p]);
        if (!k)
            continue;
        if (k & C_OPEN) {
            ++level;
        } else if (k & C_CLOSE) {
            if (--level < 0)
                f.dont_use_braces = f.braces_unmatched = true;
        } else if (k & C_BSLASH) {
            has_backslash = true;
            if (p + 1 == n || s[p + 1] == '\n')
                f = backslash_only();
            else
                f.use_braces = true;
        } else if (k & C_BRACES) {
            f.use_braces = true;
        }
    }
    if (level != 0)
        f = backslash_only();
    // The scan above counts a brace after a backslash, Tcl's parser does
    // not: such an element must not be braced unless Tcl sees it balanced.
    if (!f.dont_use_braces && has_backslash && !tcl_braces_balanced(s, n))
        f = backslash_only();
    count(f);
    return f;
}

Flags scan_str(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *d = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        return scan((const Py_UCS1 *)d, n);
    case PyUnicode_2BYTE_KIND:
        return scan((const Py_UCS2 *)d, n);
    default:
        return scan((const Py_UCS4 *)d, n);
    }
}

// What follows the backslash for each ASCII character: a control's letter,
// any other character itself.
struct EscapedAs {
    unsigned char c[128] = {};
    constexpr EscapedAs() {
        for (int i = 0; i < 128; ++i)
            c[i] = (unsigned char)i;
        c[(unsigned char)'\f'] = 'f';
        c[(unsigned char)'\n'] = 'n';
        c[(unsigned char)'\r'] = 'r';
        c[(unsigned char)'\t'] = 't';
        c[(unsigned char)'\v'] = 'v';
    }
};
constexpr EscapedAs escaped_as_table;
constexpr const unsigned char *escaped_as = escaped_as_table.c;

// Length of the converted element.  May set braces_unmatched (a leading
// brace in backslash mode), as the conversion does.
template <typename CH> Py_ssize_t converted_length(const CH *s, Py_ssize_t n, Flags &f) {
    if (f.plain)
        return n;
    if (n == 0)
        return 2;
    if (f.use_braces && !f.dont_use_braces)
        return n + 2;
    if (f.counted) {
        f.braces_unmatched = f.braces_unmatched || s[0] == '{';
        return n + f.escapes + (f.braces_unmatched ? f.braces : 0);
    }
    Py_ssize_t len = 0, i = 0;
    if (s[0] == '{') {
        f.braces_unmatched = true;
        len = 2;
        i = 1;
    }
    const unsigned char twice = C_ESCAPE | C_CONTROL | (f.braces_unmatched ? C_OPEN | C_CLOSE : 0);
    for (; i < n; ++i)
        len += class_of(s[i]) & twice ? 2 : 1;
    return len;
}

template <typename DST, typename SRC>
DST *convert_into(DST *out, const SRC *s, Py_ssize_t n, const Flags &f) {
    if (f.plain) {
        if constexpr (sizeof(DST) == sizeof(SRC)) {
            memcpy(out, s, (size_t)n * sizeof(DST));
            return out + n;
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            *out++ = (DST)s[i];
        return out;
    }
    if (n == 0) {
        *out++ = '{';
        *out++ = '}';
        return out;
    }
    if (f.use_braces && !f.dont_use_braces) {
        *out++ = '{';
        if constexpr (sizeof(DST) == sizeof(SRC)) {
            memcpy(out, s, (size_t)n * sizeof(DST));
            out += n;
        } else {
            for (Py_ssize_t i = 0; i < n; ++i)
                *out++ = (DST)s[i];
        }
        *out++ = '}';
        return out;
    }
    Py_ssize_t i = 0;
    if (s[0] == '{') {
        *out++ = '\\';
        *out++ = '{';
        i = 1;
    }
    const unsigned char twice = C_ESCAPE | C_CONTROL | (f.braces_unmatched ? C_OPEN | C_CLOSE : 0);
    // Without a branch per character (which ones are backslashed is as
    // random as the text): both slots are written, the pointer moves by one
    // or two.  The second slot of the last character may be the one past
    // the element, which what follows overwrites (join_with_spaces restores
    // the result's terminating NUL).
    for (; i < n; ++i) {
        Py_UCS4 c = s[i];
        bool two = (class_of(c) & twice) != 0;
        out[0] = (DST)(two ? (Py_UCS4)'\\' : c);
        out[1] = (DST)(c < 128 ? (Py_UCS4)escaped_as[c] : c);
        out += 1 + (int)two;
    }
    return out;
}

Py_ssize_t converted_length_str(PyObject *s, Flags &f) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *d = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        return converted_length((const Py_UCS1 *)d, n, f);
    case PyUnicode_2BYTE_KIND:
        return converted_length((const Py_UCS2 *)d, n, f);
    default:
        return converted_length((const Py_UCS4 *)d, n, f);
    }
}

template <typename DST> DST *convert_str_into(DST *out, PyObject *s, const Flags &f) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *d = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        return convert_into(out, (const Py_UCS1 *)d, n, f);
    case PyUnicode_2BYTE_KIND:
        return convert_into(out, (const Py_UCS2 *)d, n, f);
    default:
        return convert_into(out, (const Py_UCS4 *)d, n, f);
    }
}

// An element ready to be written: its text, flags and converted length.
struct Quoted {
    PyObject *s; // exact str, owned by the caller
    Flags f;
    Py_ssize_t len;
};

// Scan one element and size its conversion while its data is in cache.
inline Quoted quote_plan(PyObject *s, Py_ssize_t *total, Py_UCS4 *maxchar) {
    Quoted q{s, scan_str(s), 0};
    q.len = q.f.plain ? PyUnicode_GET_LENGTH(s) : converted_length_str(s, q.f);
    *total += q.len;
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
    if (m > *maxchar)
        *maxchar = m;
    return q;
}

// A new str of `total` characters (separators included), wide enough for
// `maxchar`: the `n` elements joined with single spaces, each quoted by its
// flags; `element(i, s, f)` gives the i-th element's str and flags.
template <typename Element>
nb::object join_with_spaces(Py_ssize_t n, Py_ssize_t total, Py_UCS4 maxchar, Element &&element) {
    nb::object result = velmor::checked(PyUnicode_New(total, maxchar));
    int kind = PyUnicode_KIND(result.ptr());
    auto fill = [&](auto *out) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i)
                *out++ = ' ';
            PyObject *s;
            Flags f;
            element(i, s, f);
            // The common element, written as it is in the result's own width.
            if (f.plain && PyUnicode_KIND(s) == kind) {
                Py_ssize_t len = PyUnicode_GET_LENGTH(s);
                memcpy(out, PyUnicode_DATA(s), (size_t)len * sizeof(*out));
                out += len;
                continue;
            }
            out = convert_str_into(out, s, f);
        }
    };
    void *data = PyUnicode_DATA(result.ptr());
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        fill((Py_UCS1 *)data);
        break;
    case PyUnicode_2BYTE_KIND:
        fill((Py_UCS2 *)data);
        break;
    default:
        fill((Py_UCS4 *)data);
        break;
    }
    // A backslashed element's conversion may have written one slot past
    // its end: for the last element, the NUL every str keeps after its text.
    PyUnicode_WRITE(kind, data, total, 0);
    return result;
}

// Join planned elements with single spaces into one new str.
nb::object join_quoted(const std::vector<Quoted> &items, Py_ssize_t total, Py_UCS4 maxchar) {
    Py_ssize_t n = (Py_ssize_t)items.size();
    return join_with_spaces(n, n > 0 ? total + n - 1 : total, maxchar,
                            [&](Py_ssize_t i, PyObject *&str, Flags &f) {
                                str = items[(size_t)i].s;
                                f = items[(size_t)i].f;
                            });
}

// Join quoted elements whose flags are already known (updated by the
// conversion's leading-brace rule).
nb::object join_elements(const std::vector<PyObject *> &strs, std::vector<Flags> &flags) {
    std::vector<Quoted> items;
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    for (size_t i = 0; i < strs.size(); ++i) {
        Quoted q{strs[i], flags[i], converted_length_str(strs[i], flags[i])};
        flags[i] = q.f;
        total += q.len;
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(strs[i]));
        items.push_back(q);
    }
    return join_quoted(items, total, maxchar);
}

// ---------------------------------------------------------------------------
// Module state

// Types whose instances listify() turns into str(obj): no protocol method
// on the class, not a Sequence, Set or Mapping.  Deciding that costs three
// ABC instance checks, so the answer is kept per type, valid while the
// type is unchanged (its version tag) and no ABC has registered a new
// virtual subclass (abc's cache token).  Only types the guard passes
// qualify: object's attribute lookup, no protocol attribute on the class,
// the stock __class__, and per call none in the instance's own dict.
struct PlainType {
    PyTypeObject *tp; // compared only, never dereferenced when stale
    unsigned int tag;
    unsigned long long token;
};

struct ListifyState {
    nb::object Mapping, Sequence, Set; // collections.abc
    nb::object TclObj;                 // _tkinter.Tcl_Obj
    nb::object abc_token_fn;           // abc.get_cache_token
    velmor::FastGuard plain_guard;
    static constexpr unsigned n_plain = 8;
    PlainType plain[n_plain] = {};
    unsigned plain_next = 0;
};

using velmor::ModuleState;

ListifyState &state() {
    return ModuleState<ListifyState>::get();
}

// ---------------------------------------------------------------------------
// Conversions
//
// Each takes the state from its caller: a top-level call reads it once and
// hands it down through the whole nested value.

nb::object listify_value(ListifyState &s, nb::handle obj);
nb::object tclobj_value(ListifyState &s, nb::handle obj);

// The result of calling obj's protocol method `name`; an invalid object when
// the attribute is absent or false (only AttributeError is swallowed).
nb::object protocol_call(nb::handle obj, nb::handle name) {
    PyObject *m = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &m) < 0)
        throw nb::python_error();
    nb::object method = nb::steal(m);
    if (!method.is_valid() || !velmor::truthy(method))
        return nb::object();
    return velmor::checked(PyObject_CallNoArgs(method.ptr()));
}

// Builtin types cannot carry the protocol methods, so they skip the lookups.
inline bool is_plain_builtin(PyObject *obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) ||
           PyBool_Check(obj) || obj == Py_None || PyBytes_CheckExact(obj);
}

// Call `fn` with every item of `seq`, in its iteration order; lists and
// tuples by index.
template <typename F> void for_each_item(nb::handle seq, F &&fn) {
    PyObject *p = seq.ptr();
    if (PyList_CheckExact(p)) {
        // Re-read the size each time: an element's conversion may run code
        // that changes the list.  The item is held while it is converted.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i)
            fn(nb::borrow(PyList_GET_ITEM(p, i)));
        return;
    }
    if (PyTuple_CheckExact(p)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i)
            fn(nb::handle(PyTuple_GET_ITEM(p, i)));
        return;
    }
    nb::object it = velmor::checked(PyObject_GetIter(p));
    while (PyObject *item = PyIter_Next(it.ptr()))
        fn(nb::steal(item));
    if (PyErr_Occurred())
        throw nb::python_error();
}

// Planned elements that own their strs.  Raw references in the plan rather
// than a vector of nb::object beside it: measured, one vector and its moves
// less per element is 7% fewer instructions for a list of words.
struct OwnedPlan {
    std::vector<Quoted> items;
    OwnedPlan() = default;
    OwnedPlan(const OwnedPlan &) = delete;
    OwnedPlan &operator=(const OwnedPlan &) = delete;
    ~OwnedPlan() {
        for (const Quoted &q : items)
            Py_DECREF(q.s);
    }
};

// A list or tuple of exact strs only: quoted and joined straight from the
// container, borrowing its items as str.join does (no element runs code, so
// nothing can change the container meanwhile).  Null when an item is
// anything else.
// For each byte, 1 in the 12-bit field of each class it belongs to: summed
// over a word of fewer than 4096 characters, the counts of the classes.
enum : int { F_BRACES = 0, F_OPEN = 12, F_CLOSE = 24, F_BSLASH = 36, F_ESCAPE = 48 };
struct ClassCounts {
    uint64_t c[256] = {};
    constexpr ClassCounts() {
        for (int i = 0; i < 128; ++i) {
            unsigned char k = char_class.c[i];
            c[i] = (uint64_t)((k & C_BRACES) != 0) << F_BRACES |
                   (uint64_t)((k & C_OPEN) != 0) << F_OPEN |
                   (uint64_t)((k & C_CLOSE) != 0) << F_CLOSE |
                   (uint64_t)((k & C_BSLASH) != 0) << F_BSLASH |
                   (uint64_t)((k & (C_ESCAPE | C_CONTROL)) != 0) << F_ESCAPE;
        }
    }
};
constexpr ClassCounts class_counts;

// The scan and the converted length of an ASCII word shorter than 4096
// characters, from the counts of its classes (one add per character), so
// that what the word holds costs no branch; the order of its braces is
// walked only when it has both kinds.  False for a word with a backslash
// and a brace, which the full scan takes.
inline bool quick_plan(const Py_UCS1 *d, Py_ssize_t n, Flags &f, Py_ssize_t &size) {
    if (n >= 4096)
        return false;
    uint64_t sum = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        sum += class_counts.c[d[i]];
    auto field = [&](int shift) {
        return (long)((sum >> shift) & 0xFFF);
    };
    long opens = field(F_OPEN), closes = field(F_CLOSE);
    if (field(F_BSLASH)) [[unlikely]] {
        if (opens || closes)
            return false;
        // Without braces, a backslash asks for braces, unless one ends the
        // word or comes before a newline: then only backslashes will do.
        bool split = d[n - 1] == '\\';
        for (Py_ssize_t i = 0; i + 1 < n; ++i)
            split |= d[i] == '\\' && d[i + 1] == '\n';
        f = split ? backslash_only() : Flags{true, false, false, false};
        size = split ? n + field(F_ESCAPE) : n + 2;
        return true;
    }
    long lowest = -closes; // right when only one kind is there
    if (opens && closes) [[unlikely]] {
        long level = 0;
        lowest = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            level += (long)(d[i] == '{') - (long)(d[i] == '}');
            lowest = std::min(lowest, level);
        }
    }
    bool first = n == 0 || d[0] == '{' || d[0] == '"';
    bool unmatched = lowest < 0 || opens != closes;
    bool special = field(F_BRACES) || opens || closes;
    f = Flags{};
    f.plain = !special && !first;
    f.use_braces = first || field(F_BRACES);
    f.dont_use_braces = f.braces_unmatched = unmatched;
    if (f.plain)
        size = n;
    else if (f.use_braces && !unmatched)
        size = n + 2;
    else {
        // A leading brace is backslashed, and with it every brace after.
        f.braces_unmatched = unmatched || d[0] == '{';
        size = n + field(F_ESCAPE) + (f.braces_unmatched ? opens + closes : 0);
    }
    return true;
}

// A list or tuple of ASCII strs, the common case, in one pass: each element
// is read once (a list of a hundred thousand words does not stay in cache),
// scanned and written at once into the result itself, grown as the words
// need.  Null at the first element that is not an exact ASCII str: the
// general way then starts over.
nb::object listify_ascii_strs(PyObject *const *items, Py_ssize_t n) {
    // Room for eight-letter words (grown when the words need more): the
    // result is written as the words are read, each read once.
    Py_ssize_t cap = 9 * n + 16;
    nb::object owner = velmor::checked(PyUnicode_New(cap, 127));
    // Still the only reference to a new str: resizing keeps its text (and,
    // when it fails, leaves the str as it was).
    auto resize = [&](Py_ssize_t to) {
        PyObject *str = owner.release().ptr();
        int rc = PyUnicode_Resize(&str, to);
        owner = nb::steal(str);
        if (rc < 0)
            throw nb::python_error();
    };
    Py_ssize_t used = 0, last_size = 0;
    Flags last;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *s = items[i];
        if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s))
            return nb::object();
        Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        const Py_UCS1 *d = PyUnicode_1BYTE_DATA(s);
        // A word repeated in a row is scanned once.
        Flags f;
        Py_ssize_t size;
        if (i > 0 && s == items[i - 1]) {
            f = last;
            size = last_size;
        } else if (!quick_plan(d, len, f, size)) {
            f = scan(d, len);
            size = converted_length(d, len, f); // settles a leading brace
        }
        last = f;
        last_size = size;
        // Two slots to spare: the separator, and the one past the end that
        // a backslashed word's conversion may write.
        if (used + size + 3 > cap) [[unlikely]] {
            // Room for the rest at the length per word so far, and an eighth.
            Py_ssize_t need = used + size + 3;
            double want = (double)need * (double)n / (double)(i + 1) * 1.125;
            cap = want < (double)(PY_SSIZE_T_MAX / 2) ? std::max(need, (Py_ssize_t)want) : need;
            resize(cap);
        }
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(owner.ptr()) + used;
        if (i)
            *out++ = ' ';
        if (f.plain || (f.use_braces && !f.dont_use_braces)) {
            // As it is, or in braces: the same writes either way (a brace
            // not wanted is overwritten by what follows).
            bool braced = !f.plain;
            *out = '{';
            out += braced;
            memcpy(out, d, (size_t)len);
            out += len;
            *out = '}';
            out += braced;
        } else {
            out = convert_into(out, d, len, f);
        }
        used = out - PyUnicode_1BYTE_DATA(owner.ptr());
    }
    resize(used);
    return owner;
}

nb::object listify_strs(PyObject *seq) {
    Py_ssize_t n = Py_SIZE(seq);
    PyObject **items =
        PyList_CheckExact(seq) ? ((PyListObject *)seq)->ob_item : ((PyTupleObject *)seq)->ob_item;
    if (nb::object ascii = listify_ascii_strs(items, n); ascii.is_valid())
        return ascii;
    // One byte of plan per element, so that the plan adds little to the
    // memory the strs themselves take to read twice; made only once an
    // element needs quoting (a list of plain words joins as str.join does).
    constexpr unsigned char plain_bits = 8;
    std::vector<unsigned char> plan;
    Py_ssize_t total = n > 0 ? n - 1 : 0;
    Py_UCS4 maxchar = 127;
    Flags last;
    // One pass over the items before the join's: each is read from memory
    // once for its type, its scan and its size.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(items[i]))
            return nb::object();
        // A word repeated in a row is scanned once.
        Flags f = i > 0 && items[i] == items[i - 1] ? last : scan_str(items[i]);
        last = f;
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(items[i]));
        if (f.plain) {
            total += PyUnicode_GET_LENGTH(items[i]);
            if (!plan.empty())
                plan.push_back(plain_bits);
            continue;
        }
        total += converted_length_str(items[i], f);
        if (plan.empty()) {
            plan.reserve((size_t)n);
            plan.assign((size_t)i, plain_bits);
        }
        plan.push_back((unsigned char)(f.use_braces | f.dont_use_braces << 1 |
                                       f.braces_unmatched << 2 | f.plain << 3));
    }
    if (plan.empty())
        return join_with_spaces(n, total, maxchar, [&](Py_ssize_t i, PyObject *&str, Flags &f) {
            str = items[i];
            f = Flags{false, false, false, true};
        });
    return join_with_spaces(n, total, maxchar, [&](Py_ssize_t i, PyObject *&str, Flags &f) {
        unsigned char bits = plan[(size_t)i];
        str = items[i];
        f = Flags{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    });
}

// _tcl_UpdateStringOfList: listify every element, quote, join.
nb::object listify_from_sequence(ListifyState &s, nb::handle seq) {
    velmor::RecursionGuard guard(" while converting a container to a Tcl list");
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
        nb::object joined = listify_strs(seq.ptr());
        if (joined.is_valid())
            return joined;
    }
    OwnedPlan plan;
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr()))
        plan.items.reserve((size_t)Py_SIZE(seq.ptr()));
    for_each_item(seq, [&](nb::handle item) {
        // An exact str, the common element, is itself without the call.
        nb::object text =
            PyUnicode_CheckExact(item.ptr()) ? nb::borrow(item) : listify_value(s, item);
        if (!PyUnicode_Check(text.ptr())) {
            // A __listify__ may return a non-str; as an element it is
            // converted once more.
            text = listify_value(s, text);
            if (!PyUnicode_Check(text.ptr()))
                text = velmor::str(text);
        }
        plan.items.push_back(quote_plan(text.ptr(), &total, &maxchar));
        text.release(); // now the plan's
    });
    return join_quoted(plan.items, total, maxchar);
}

// The flat key, value, ... list of a mapping (new list).
nb::object mapping_items_flat(nb::handle map) {
    nb::object list = velmor::checked(PyList_New(0));
    for_each_item(map, [&](nb::handle key) {
        nb::object value = velmor::get_item(map, key);
        if (PyList_Append(list.ptr(), key.ptr()) < 0 || PyList_Append(list.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    });
    return list;
}

nb::object listify_from_mapping(ListifyState &s, nb::handle map) {
    velmor::RecursionGuard guard(" while converting a mapping to a Tcl list");
    return listify_from_sequence(s, mapping_items_flat(map));
}

unsigned long long abc_token(ListifyState &s) {
    nb::object t = velmor::checked(PyObject_CallNoArgs(s.abc_token_fn.ptr()));
    unsigned long long token = PyLong_AsUnsignedLongLong(t.ptr());
    if (token == (unsigned long long)-1 && PyErr_Occurred())
        throw nb::python_error();
    return token;
}

// Whether str(obj) is known to be the answer (PlainType).
bool plain_type_known(ListifyState &s, nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    for (const PlainType &e : s.plain) {
        if (e.tp != tp || e.tag != tp->tp_version_tag)
            continue;
        if (abc_token(s) != e.token)
            return false;
        return s.plain_guard.ok(obj.ptr());
    }
    return false;
}

// Called when the general way has found that str(obj) is the answer.
void remember_plain_type(ListifyState &s, nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (!s.plain_guard.type_ok(tp))
        return;
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return;
    unsigned long long token;
    try {
        token = abc_token(s);
    } catch (nb::python_error &) {
        return; // dropped: the type is simply not remembered
    }
    s.plain[s.plain_next++ % ListifyState::n_plain] = PlainType{tp, tp->tp_version_tag, token};
}

nb::object listify_value(ListifyState &s, nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyUnicode_CheckExact(o))
        return nb::borrow(obj);
    if (!is_plain_builtin(o)) {
        if (plain_type_known(s, obj))
            return velmor::str(obj);
        if (nb::object v = protocol_call(obj, INTERNED("__listify__")); v.is_valid())
            return v;
        if (nb::object v = protocol_call(obj, INTERNED("__tclobj__")); v.is_valid()) {
            velmor::RecursionGuard guard(" while converting to a Tcl list");
            return listify_value(s, v);
        }
    }
    if (o == Py_None)
        return nb::borrow(INTERNED(""));
    if (PyUnicode_Check(o))
        return velmor::str(obj);
    if (PyBool_Check(o))
        return nb::borrow(o == Py_True ? INTERNED("true") : INTERNED("false"));
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o))
        return velmor::str(obj);
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
        return listify_from_sequence(s, obj);
    if (PyDict_CheckExact(o))
        return listify_from_mapping(s, obj);
    if (velmor::isinstance(obj, s.Sequence) || velmor::isinstance(obj, s.Set))
        return listify_from_sequence(s, obj);
    if (velmor::isinstance(obj, s.Mapping))
        return listify_from_mapping(s, obj);
    remember_plain_type(s, obj);
    return velmor::str(obj);
}

// tclobj() of an item of a container, made safe as tkinter receives it there.
nb::object tclobj_item(ListifyState &s, nb::handle item) {
    return velmor::tk_safe(tclobj_value(s, item));
}

// The tuple of tclobj() of a list's or tuple's items, built straight at its
// final size; an invalid object when the list changes size meanwhile.
nb::object tclobj_tuple_sized(ListifyState &s, PyObject *seq) {
    Py_ssize_t n = Py_SIZE(seq);
    nb::object result = velmor::checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (Py_SIZE(seq) != n)
            return nb::object();
        PyObject *item =
            PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        if (PyUnicode_CheckExact(item) || PyFloat_CheckExact(item) || PyBool_Check(item)) {
            if (PyUnicode_CheckExact(item) && velmor::check_tk_text(item) < 0)
                throw nb::python_error();
            PyTuple_SET_ITEM(result.ptr(), i, Py_NewRef(item));
            continue;
        }
        // tclobj_item written out: a call less per item here measured 2%.
        nb::object v = velmor::tk_safe(tclobj_value(s, nb::borrow(item)));
        PyTuple_SET_ITEM(result.ptr(), i, v.release().ptr());
    }
    return result;
}

// The tuple of tclobj() of any iterable's items.
nb::object tclobj_tuple_iterated(ListifyState &s, nb::handle seq) {
    nb::object list = velmor::checked(PyList_New(0));
    for_each_item(seq, [&](nb::handle item) {
        nb::object v = tclobj_item(s, item);
        if (PyList_Append(list.ptr(), v.ptr()) < 0)
            throw nb::python_error();
    });
    return velmor::checked(PyList_AsTuple(list.ptr()));
}

nb::object tclobj_from_sequence(ListifyState &s, nb::handle seq) {
    velmor::RecursionGuard guard(" while converting a container to a Tcl value");
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr()))
        if (nb::object t = tclobj_tuple_sized(s, seq.ptr()); t.is_valid())
            return t;
    return tclobj_tuple_iterated(s, seq);
}

nb::object tclobj_from_mapping(ListifyState &s, nb::handle map) {
    velmor::RecursionGuard guard(" while converting a mapping to a Tcl value");
    return tclobj_from_sequence(s, mapping_items_flat(map));
}

nb::object tclobj_value(ListifyState &s, nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        PyBytes_CheckExact(o))
        return nb::borrow(obj);
    if (!is_plain_builtin(o))
        if (nb::object v = protocol_call(obj, INTERNED("__tclobj__")); v.is_valid())
            return velmor::tk_arg(v);
    if (o == Py_None)
        return nb::borrow(INTERNED(""));
    if (PyObject_TypeCheck(o, (PyTypeObject *)s.TclObj.ptr()) || PyBytes_Check(o) ||
        PyFloat_Check(o) || PyUnicode_Check(o))
        return nb::borrow(obj);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        if (!overflow && v >= -(long long)PY_SSIZE_T_MAX - 1 && v <= (long long)PY_SSIZE_T_MAX)
            return nb::borrow(obj);
        return velmor::str(obj);
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
        return tclobj_from_sequence(s, obj);
    if (PyDict_CheckExact(o))
        return tclobj_from_mapping(s, obj);
    if (plain_type_known(s, obj))
        return velmor::str(obj);
    if (velmor::isinstance(obj, s.Sequence) || velmor::isinstance(obj, s.Set))
        return tclobj_from_sequence(s, obj);
    if (velmor::isinstance(obj, s.Mapping))
        return tclobj_from_mapping(s, obj);
    return listify_value(s, obj);
}

// ---------------------------------------------------------------------------
// Python-visible functions

// listify() of an argument as a str.
nb::object listify_text(nb::handle obj) {
    nb::object text = listify_value(state(), obj);
    if (!PyUnicode_Check(text.ptr()))
        text = velmor::str(text);
    return text;
}

// Flag sets as Python sees them: sets of flag names.
nb::object flags_to_set(const Flags &f) {
    nb::object set = velmor::checked(PySet_New(nullptr));
    if ((f.use_braces && PySet_Add(set.ptr(), INTERNED("USE_BRACES").ptr()) < 0) ||
        (f.dont_use_braces && PySet_Add(set.ptr(), INTERNED("TCL_DONT_USE_BRACES").ptr()) < 0) ||
        (f.braces_unmatched && PySet_Add(set.ptr(), INTERNED("BRACES_UNMATCHED").ptr()) < 0))
        throw nb::python_error();
    return set;
}

bool flag_in(nb::handle flags, nb::handle name) {
    int r = PySequence_Contains(flags.ptr(), name.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

nb::object scan_element(velmor::Args &a) {
    nb::handle string = a.param();
    nb::object text = listify_text(string);
    Flags f = scan_str(text.ptr());
    Py_ssize_t size = 2 * PyUnicode_GET_LENGTH(text.ptr()) + 2;
    return nb::make_tuple(nb::int_(size), flags_to_set(f));
}

nb::object convert_element(velmor::Args &a) {
    auto [src, flags] = a.params<2>();
    nb::object text = listify_text(src);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0)
        return nb::borrow(INTERNED("{}"));
    Flags f;
    f.use_braces = flag_in(flags, INTERNED("USE_BRACES"));
    f.dont_use_braces = flag_in(flags, INTERNED("TCL_DONT_USE_BRACES"));
    f.braces_unmatched = flag_in(flags, INTERNED("BRACES_UNMATCHED"));
    if (!(f.use_braces && !f.dont_use_braces) && PyUnicode_READ_CHAR(text.ptr(), 0) == '{') {
        // The caller's set records that every later brace is escaped.
        nb::object r = flags.attr("add")(INTERNED("BRACES_UNMATCHED"));
        f.braces_unmatched = true;
    }
    std::vector<PyObject *> one{text.ptr()};
    std::vector<Flags> fl{f};
    return join_elements(one, fl);
}

// What the conversions test against, kept in the state and shown as
// module attributes.
void register_types(nb::module_ &m, ListifyState &s) {
    nb::object abc = velmor::import("collections.abc");
    s.Mapping = abc.attr("Mapping");
    s.Sequence = abc.attr("Sequence");
    s.Set = abc.attr("Set");
    s.abc_token_fn = velmor::import("abc").attr("get_cache_token");
    s.plain_guard.init(&PyBaseObject_Type, {"__listify__", "__tclobj__"}, {"__class__"});
    s.TclObj = velmor::import("_tkinter").attr("Tcl_Obj");
    m.attr("Mapping") = s.Mapping;
    m.attr("Sequence") = s.Sequence;
    m.attr("Set") = s.Set;
    m.attr("_tkTcl_Obj") = s.TclObj;
    m.attr("sys") = velmor::import("sys");
    m.attr("unicode") = nb::handle((PyObject *)&PyUnicode_Type);
}

void register_quoting(nb::module_ &m) {
    velmor::def(
        m, "_Tcl_ScanElement", {velmor::arg("string")}, scan_element,
        "Scan a list element to see what quoting it needs (after Tcl_ScanCountedElement).\n\n"
        "Returns (size, flags): room for the quoted element and a set of flag names.");
    velmor::def(m, "_Tcl_ConvertElement", {velmor::arg("src"), velmor::arg("flags")},
                convert_element,
                "Quote one list element as its flags say (after Tcl_ConvertCountedElement).\n\n"
                "May add \"BRACES_UNMATCHED\" to the caller's flag set.");
}

void register_listify(nb::module_ &m) {
    nb::object update = velmor::def(
        m, "_tcl_UpdateStringOfList", {velmor::arg("listObj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle listObj = a.param();
            return listify_from_sequence(state(), listObj);
        },
        "Build the string form of a list (after Tcl's UpdateStringOfList).\n\n"
        "Every element is converted by listify(), quoted, and joined with single spaces.");
    m.attr("_listify_from_sequence") = update;
    nb::object from_mapping = velmor::def(
        m, "_listify_from_mapping", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return listify_from_mapping(state(), obj);
        },
        "A mapping as the Tcl list key, value, key, value ...");
    nb::object listify_fn = velmor::def(
        m, "listify", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return listify_value(state(), obj);
        },
        "Convert any object into a string appropriate for use in Tcl.\n\n"
        "An object that defines __listify__() has that method invoked to perform\n"
        "the conversion (and one that defines __tclobj__() has its Tcl value\n"
        "converted).\n\n"
        "    >>> listify([1, 2, [3, 4]])\n"
        "    '1 2 {3 4}'\n"
        "    >>> listify({'my key': 'my value', 'a': 'b'})\n"
        "    '{my key} {my value} a b'\n");
    listify_fn.attr("from_sequence") = update;
    listify_fn.attr("from_mapping") = from_mapping;
}

// sys.maxsize, and the type of an integer beyond it.
void register_int_limits(nb::module_ &m) {
    nb::object sys = velmor::import("sys");
    nb::object maxsize;
    try {
        maxsize = sys.attr("maxsize");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
        maxsize = sys.attr("maxint");
    }
    m.attr("_sysmaxsize") = maxsize;
    m.attr("_long_type") = nb::handle((PyObject *)Py_TYPE((maxsize + nb::int_(1)).ptr()));
}

void register_tclobj(nb::module_ &m) {
    nb::object tseq = velmor::def(
        m, "_tclobj_from_sequence", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return tclobj_from_sequence(state(), obj);
        },
        "A tuple of tclobj() of every item of an iterable.");
    nb::object tmap = velmor::def(
        m, "_tclobj_from_mapping", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return tclobj_from_mapping(state(), obj);
        },
        "A mapping as the flat tuple key, value, ... of tclobj() values.");
    nb::object tclobj_fn = velmor::def(
        m, "tclobj", {velmor::arg("obj")},
        [](velmor::Args &a) -> nb::object {
            nb::handle obj = a.param();
            return tclobj_value(state(), obj);
        },
        "Convert any object into a value that tkinter passes to Tcl as one word.\n\n"
        "Strings, bytes, booleans, floats, Tcl objects and machine-size integers\n"
        "pass unchanged; containers become nested tuples; anything else becomes\n"
        "its listify() string.  An object that defines __tclobj__() supplies its\n"
        "own value.");
    tclobj_fn.attr("from_sequence") = tseq;
    tclobj_fn.attr("from_mapping") = tmap;
}

// The conversions for other modules' C code: a new reference, or null with
// the error set.
template <nb::object (*Convert)(ListifyState &, nb::handle)> PyObject *c_entry(PyObject *obj) {
    return velmor::guarded([&] {
        return Convert(state(), obj).release().ptr();
    });
}

const velmor::ListifyAPI c_api = {c_entry<listify_value>, c_entry<tclobj_value>};

void register_c_api(nb::module_ &m) {
    m.attr("_C_API") =
        velmor::checked(PyCapsule_New((void *)&c_api, "velmor.tcl.listify._C_API", nullptr));
}

} // namespace

NB_MODULE(listify, m) {
    auto &s = ModuleState<ListifyState>::create(m, "velmor.tcl.listify.state");
    register_types(m, s);
    register_quoting(m);
    register_listify(m);
    register_int_limits(m);
    register_tclobj(m);
    register_c_api(m);
}
