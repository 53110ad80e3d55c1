// listify_quote.cpp: Tcl list-element quoting and the joining of quoted
// elements into one str; part of `listify`.
//
// The quoting follows Tcl 8.4's Tcl_ScanCountedElement,
// Tcl_ConvertCountedElement and UpdateStringOfList, working on code points
// of the Python str in place (by its 1, 2 or 4 byte kind), never on UTF-8.
#include "listify_impl.h"

#include <algorithm>
#include <climits>

namespace velmor::listify_mod {

// ---------------------------------------------------------------------------
// Element quoting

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

// Scan one element and size its conversion while its data is in cache.
Quoted quote_plan(PyObject *s, Py_ssize_t *total, Py_UCS4 *maxchar) {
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

// A list or tuple of exact strs only: quoted and joined straight from the
// container, borrowing its items as str.join does (no element runs code, so
// nothing can change the container meanwhile).  Null when an item is
// anything else.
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

} // namespace velmor::listify_mod
