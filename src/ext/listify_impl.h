// listify_impl.h: what the source files of the `listify` module share.
//
// listify.cpp holds the module (its state, the listify()/tclobj()
// conversions, registration); listify_quote.cpp Tcl's list-element quoting
// and the joining of quoted elements into one str.
#pragma once

#include "velmor.h"

#include <vector>

namespace velmor::listify_mod {

// How an element is written, as Tcl's scan decides it.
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

// An element ready to be written: its text, flags and converted length.
struct Quoted {
    PyObject *s; // exact str, owned by the caller
    Flags f;
    Py_ssize_t len;
};

// In listify_quote.cpp.
Flags scan_str(PyObject *s);
Py_ssize_t converted_length_str(PyObject *s, Flags &f);
Quoted quote_plan(PyObject *s, Py_ssize_t *total, Py_UCS4 *maxchar);
nb::object join_quoted(const std::vector<Quoted> &items, Py_ssize_t total, Py_UCS4 maxchar);
nb::object join_elements(const std::vector<PyObject *> &strs, std::vector<Flags> &flags);
nb::object listify_strs(PyObject *seq);

} // namespace velmor::listify_mod
