// velmor_capi.h: cross-module C entry points (capsules), the call observer, tk calls made safe.
// Included through velmor.h, which every extension module includes first; what is not on every
// call's path is in velmor_capi.cpp.
#pragma once

#include "velmor_classes.h"

namespace velmor {

// ---------------------------------------------------------------------------
// Cross-module C entry points.  The listify module publishes its two
// conversions through a capsule so that hot paths elsewhere call them
// without going through Python-level dispatch.

struct ListifyAPI {
    PyObject *(*listify)(PyObject *obj); // new reference or null with error
    PyObject *(*tclobj)(PyObject *obj);  // new reference or null with error
};

// The C API a module publishes as `_C_API`, read once.  Not
// PyCapsule_Import: it walks velmor -> tcl by attribute, which fails while the
// package velmor.tcl is still initialising (its __init__ imports the modules
// that call this).
VELMOR_API const void *capsule_pointer(const char *module, const char *capsule);
template <typename API> const API *capsule_api(const char *module, const char *capsule) {
    return static_cast<const API *>(capsule_pointer(module, capsule));
}

struct InternalAPI;
struct NamespaceAPI;
namespace detail {
// The tables, one per process (the runtime library's), read inline on every
// call.  A module loads them at import, so code that reads them with an error
// pending (note_tcl_error) never imports: the library's own code included.
extern VELMOR_API const ListifyAPI *listify_table;
extern VELMOR_API const InternalAPI *internal_table;
extern VELMOR_API const NamespaceAPI *namespace_table;
} // namespace detail

inline const ListifyAPI *listify_api() {
    if (!detail::listify_table) [[unlikely]]
        detail::listify_table =
            capsule_api<ListifyAPI>("velmor.tcl.listify", "velmor.tcl.listify._C_API");
    return detail::listify_table;
}

// The internal module publishes Tcl's own parsers the same way, so that
// casts can ask Tcl whether a text is a number, a boolean or a list of pairs
// without an interpreter (no error message is built for a "no"), and the
// thread check that every module applies before it touches an interpreter
// (the rules are written beside it, in internal.cpp).
struct InternalAPI {
    // Tcl's integer reading of NUL-free UTF-8 text: 1 with *out set to a
    // machine-size value, 0 when it is no integer, 2 when it is an integer
    // beyond a machine word (the caller reads it some other way).
    int (*parse_int)(const char *text, Py_ssize_t len, long long *out);
    // Tcl_GetDouble / Tcl_GetBoolean without an interpreter: 1 or 0.
    int (*parse_double)(const char *text, double *out);
    int (*parse_boolean)(const char *text, int *out);
    // Whether the str splits, by Tcl's list rules, into elements that each
    // split into exactly two: 1 or 0, -1 with an error set.
    int (*pairs_shape)(PyObject *str);
    // With an error pending: a TclError from a call on the application
    // object `tk` gets the failing call's result, errorinfo and errorcode
    // (and a callback's exception as __cause__).  `evaluated` is false for
    // value conversions (getint, getboolean, ...), which leave no trace of
    // their own: their errorinfo is the message.  Never fails.
    void (*note_error)(PyObject *tk, bool evaluated);
    // tk.createcommand(name, func) with func's exceptions raised in Tcl as
    // errors of their own; new reference (None) or null with an error.
    PyObject *(*createcommand)(PyObject *tk, PyObject *name, PyObject *func);
    // 0 when the calling thread may use the tkinter application object `app`
    // (exactly a _tkinter.tkapp) for a call into Tcl; else -1 with
    // RuntimeError set (or the exception a signal handler raised, or
    // TimeoutError inside an expired time limit).
    int (*check_app)(PyObject *app);
    // Make the Tcl interpreter of `app` (of this thread) stop on a signal
    // or an expired time limit; 0, or -1 with an error set.
    int (*watch)(PyObject *app);
    // The exact text of the interpreter result of `app` (of this thread):
    // right after a call on it, the text of what the call returned.  New
    // reference, or null with an error set.
    PyObject *(*result_text)(PyObject *app);
    // The process's call observer (internal._set_call_observer), borrowed,
    // or null: asked on every recorded call.
    PyObject *(*call_observer)();
    // Note a new Interpreter for internal.interpreters(); 0, or -1 with an
    // error set.
    int (*add_interpreter)(PyObject *interp);
};

// The namespace module publishes what the Interpreter's methods ask of its
// classes, so that while they are the stock ones no command object is built
// only to be asked, and a variable is read without Python's dispatch.  Not
// a module attribute (the module's names are fixed): the namespace module
// sets namespace_table at import, before the interpreter module, which
// imports it, reads it.
struct NamespaceAPI {
    // view[key].cmd_name for a CommandsView `view`: a new reference; null
    // with an error set, or without one when a class on the way is not the
    // stock one (the caller takes the general way).
    PyObject *(*cmd_name_in)(PyObject *view, PyObject *key);
    // cls((name,), tcl=tcl).exists(): 1 or 0, -1 with an error set; 2 when
    // `cls` is not the stock TclCommand.
    int (*cmd_exists)(PyObject *cls, PyObject *name, PyObject *tcl);
    // cmd.exists() for a TclCommand: as above, 2 when it would not run the
    // stock method.
    int (*cmd_obj_exists)(PyObject *cmd);
    // view[key] for a variable view whose class has the stock __getitem__:
    // a new reference; null as cmd_name_in gives it.
    PyObject *(*vars_item)(PyObject *view, PyObject *key);
};

inline const InternalAPI *internal_api() {
    if (!detail::internal_table) [[unlikely]]
        detail::internal_table =
            capsule_api<InternalAPI>("velmor.tcl.internal", "velmor.tcl.internal._C_API");
    return detail::internal_table;
}

// A recorded call (eval, the proxy) told to the call observer when one is
// set (the pytest plugin's): `observer(interp, item)` returns a callable
// that then gets the outcome, `done(result, None)` or `done(None, exc)`, or
// None when it wants none.  Without an observer this is one call that
// loads two pointers.
class CallWatch {
public:
    CallWatch() = default;
    CallWatch(nb::handle interp, nb::handle item) {
        PyObject *obs = internal_api()->call_observer();
        if (!obs) [[likely]]
            return;
        nb::object hold = nb::borrow(obs);
        PyObject *args[2] = {interp.ptr(), item.ptr()};
        nb::object r = nb::steal(PyObject_Vectorcall(obs, args, 2, nullptr));
        if (!r.is_valid())
            throw nb::python_error();
        if (!r.is_none())
            done_ = std::move(r);
    }
    void returned(nb::handle result) {
        if (done_.is_valid() && !tell(result.ptr(), Py_None)) [[unlikely]]
            throw nb::python_error();
    }
    // With the call's error caught as a python_error: tell it, then raise
    // it again unchanged (an observer's own failure does not replace it).
    [[noreturn]] VELMOR_API void failed(nb::python_error &e);

private:
    VELMOR_API bool tell(PyObject *result, PyObject *exc);
    nb::object done_;
};

inline nb::object listify(nb::handle o) {
    PyObject *r = listify_api()->listify(o.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}
inline nb::object tclobj(nb::handle o) {
    PyObject *r = listify_api()->tclobj(o.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// With an error pending from a call on the application object `tk`: see
// InternalAPI::note_error.  Modules load the API at import, so this never
// imports with an error pending.
inline void note_tcl_error(nb::handle tk, bool evaluated = true) {
    internal_api()->note_error(tk.ptr(), evaluated);
}

// After a call on `tk` for the Interpreter `interp` failed: its Tcl error
// fields noted, a TclError raised as the interpreter's whole trace, and any
// other error as it is.
[[noreturn]] VELMOR_API void raise_call_failure(nb::handle tk, nb::handle interp,
                                                nb::handle tclerror);

// Raise tkinter's RuntimeError when `tk` is an application object that
// belongs to another thread.  Objects of other types are left to whoever
// uses them.
inline void check_thread(nb::handle tk) {
    static PyTypeObject *tkapp = nullptr;
    if (!tkapp) {
        nb::object t = import("_tkinter").attr("TkappType");
        tkapp = (PyTypeObject *)t.ptr(); // the _tkinter module keeps it
    }
    if (Py_TYPE(tk.ptr()) == tkapp && internal_api()->check_app(tk.ptr()) < 0)
        throw nb::python_error();
}

// White space as Tcl's list and number parsers see it.
inline bool tcl_space(Py_UCS4 c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A single word of Tcl list text: a non-empty exact str with no white
// space, braces, quotes or backslashes.  Any list splitter gives it back as
// the one element it is, so it never splits into key/value pairs.
inline bool plain_list_word(PyObject *v) {
    if (!PyUnicode_CheckExact(v))
        return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    int kind = PyUnicode_KIND(v);
    const void *data = PyUnicode_DATA(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (tcl_space(c) || c == '{' || c == '}' || c == '"' || c == '\\')
            return false;
    }
    return n > 0;
}

// tkinter hands a str to Tcl as UTF-8 with surrogate escapes: a lone
// surrogate outside U+DC80..U+DCFF cannot be encoded.  At the top level of
// a call tkinter raises UnicodeEncodeError for it; inside a tuple or list
// it would put a null into the Tcl list and crash.  So every str that is to
// reach tkinter inside a container is checked first, and refused with the
// very error tkinter raises at the top level.

// 0, or -1 with UnicodeEncodeError set when `s` (a str) is such text.  A
// one-byte str holds no surrogate: answered inline, as it is per item of
// every list sent.
VELMOR_API int check_wide_tk_text(PyObject *s);
inline int check_tk_text(PyObject *s) {
    return PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND ? 0 : check_wide_tk_text(s);
}

// Inside a tuple or list tkinter also gives Tcl the str() of an object of
// any kind it has no conversion for, and a str() that fails crashes it the
// same way; so does any value that fails as the new value of tk.setvar's
// three-argument form, which does not check its conversion either.

// `v` as tkinter converts it, made so that the conversion cannot fail: a
// str is checked, an object tkinter would str() becomes that str (computed
// once, here), and a tuple or list is rebuilt (as a tuple) only where one
// of its items changes.  New reference, or null with the error set.
VELMOR_API PyObject *tk_safe(PyObject *v);

inline nb::object tk_safe(nb::handle v) {
    return checked(tk_safe(v.ptr()));
}

// An argument of a tkinter call: containers made safe (at the top level
// tkinter checks its own conversion).
inline nb::object tk_arg(nb::handle v) {
    if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr()))
        return tk_safe(v);
    return nb::borrow(v);
}

// tk.<name>(args...) on a tkinter application object (of this thread), a
// TclError noted.
template <typename... H> nb::object tk_method(nb::handle tk, nb::handle name, const H &...args) {
    check_thread(tk);
    nb::object safe[] = {nb::borrow(tk), tk_arg(nb::handle(args))...};
    PyObject *v[1 + sizeof...(H)];
    for (size_t i = 0; i <= sizeof...(H); ++i)
        v[i] = safe[i].ptr();
    PyObject *r = PyObject_VectorcallMethod(
        name.ptr(), v, (1 + sizeof...(H)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) {
        note_tcl_error(tk);
        throw nb::python_error();
    }
    return nb::steal(r);
}

} // namespace velmor
