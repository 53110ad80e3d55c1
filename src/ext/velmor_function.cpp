// velmor_function.cpp: the runtime library's function type: its slots, argument binding as CPython
// binds (with CPython's error messages), the trampoline and making function objects (declared in
// velmor_function.h).
#include "velmor_function.h"

#include <algorithm>

namespace velmor {

// Sets a SystemError (a fault in how a body was written, not in the caller's arguments) and throws
// it as nb::python_error, so the C boundary (translated/guarded) turns it back into that pending
// Python error.
void throw_too_many_params(size_t n, Py_ssize_t declared) {
    PyErr_Format(PyExc_SystemError, "a body binds %zu parameters but its function declares %zd", n,
                 declared);
    throw nb::python_error();
}

// Never freed: a module state may go after the library's statics.
static std::vector<Kept *> &kept_caches() {
    // Each Kept registers itself here on construction and removes itself on destruction, so
    // release_kept reaches every live cache without knowing which modules own them.
    static auto *caches = new std::vector<Kept *>();
    return *caches;
}
Kept::Kept() {
    kept_caches().push_back(this);
}
Kept::~Kept() {
    auto &v = kept_caches();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}
// Counts the releases, so that a read a release interrupted keeps nothing.
static uint64_t releases = 0;

// The counter goes up before any cache is emptied, so a DictReads::read still running on this
// thread sees that its snapshot may have been dropped part-way and does not record a stamp for it.
void release_kept() {
    ++releases;
    // Each cache moves its held objects into `out` instead of dropping them one by one; they are
    // all released together when `out` goes out of scope, so a destructor that runs Python code
    // never finds a cache half emptied.
    std::vector<nb::object> out;
    for (Kept *k : kept_caches())
        k->release(out);
    // The objects go here, once every cache is consistent again.
}

// Clearing dict_ and stamp_ makes the next read miss and reload; the values are moved out rather
// than reset here, for the reason given in release_kept.
void DictReads::release(std::vector<nb::object> &out) {
    dict_ = nullptr;
    stamp_ = 0;
    for (size_t j = 0; j < n_; ++j)
        if (values_[j].is_valid())
            out.push_back(std::move(values_[j]));
}

nb::object DictReads::read(PyObject *d, size_t i) {
    // Cleared first, so that a read re-entered during the lookups below (a key's __eq__ can run
    // Python code) never trusts a snapshot that is only half refreshed.
    dict_ = nullptr;
    uint64_t stamp = watched_stamp(d);
    // A zero stamp means changes to `d` cannot be seen, so only the one name asked for is looked
    // up and nothing is stored.
    if (!stamp) {
        // Nothing can be kept: the lookup, as ever.
        PyObject *v = PyDict_GetItemWithError(d, name(i).ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v);
    }
    // The values replaced go last: their deallocation may run code that
    // reads through this cache, or empties it (release_kept).
    nb::object replaced[max_names];
    uint64_t before = releases;
    // Every name is reloaded together, so all kept values belong to the same state of `d` and one
    // stamp covers them all; a name missing from `d` is kept as an invalid object.
    for (size_t j = 0; j < n_; ++j) {
        PyObject *v = PyDict_GetItemWithError(d, name(j).ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        replaced[j] = std::move(values_[j]);
        values_[j] = nb::borrow(v);
    }
    // A new reference is taken before returning, so the caller's result outlives `replaced`, whose
    // destructors run at return.
    nb::object r = values_[i];
    // If a release happened during the lookups, the values just stored may already have been moved
    // out, so the stamp is not recorded and the next read reloads.
    if (releases == before) {
        dict_ = d;
        stamp_ = stamp;
    }
    return r;
}

// The class counts as plain only when generic lookup comes first for it and none of the field
// names resolves on the type; a class attribute or descriptor with such a name rules out reading
// the field straight from the instance dict.
void FieldReads::learn(PyTypeObject *tp) {
    bool plain = generic_lookup_first(tp);
    for (size_t i = 0; plain && i < reads_.size(); ++i)
        plain = !type_lookup(tp, reads_.name(i).ptr());
    // Read after the lookups, which give the class a version tag.
    plain_ = plain && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    // The type and its tag are stored even when not plain, so that the answer is tied to exactly
    // this version of the class.
    type_ = tp;
    tag_ = tp->tp_version_tag;
}

namespace {

// Visits the type as well, because every instance of a heap type holds a strong reference to it.
int function_traverse(PyObject *o, visitproc visit, void *arg) {
    Function *f = (Function *)o;
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(Py_TYPE(o));
    return 0;
}
// Only the fields that can be part of a reference cycle are cleared; name, qualname, names and
// text_signature hold strings or tuples of strings and are released only in dealloc.
int function_clear(PyObject *o) {
    Function *f = (Function *)o;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    return 0;
}
void function_dealloc(PyObject *o) {
    Function *f = (Function *)o;
    // Untracked before anything is cleared, so the collector never walks an object whose fields
    // are being torn down.
    PyObject_GC_UnTrack(o);
    // Weak references are cleared while the object is still whole, so their callbacks never see
    // freed fields.
    if (f->weaklist)
        PyObject_ClearWeakRefs(o);
    function_clear(o);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->names);
    Py_CLEAR(f->text_signature);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    // The reference to the heap type is dropped after tp_free, which still needs the type.
    Py_DECREF(tp);
}
// Binds like a Python function: with no instance (access on the class) the function itself comes
// back; otherwise a bound method. Py_TPFLAGS_METHOD_DESCRIPTOR lets CPython call it without
// building that bound method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
PyObject *function_repr(PyObject *self) {
    Function *f = (Function *)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}
// Pickled by reference, as builtin functions are: the qualified name, which
// pickle resolves against __module__.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // A string returned by __reduce__ makes pickle store a global reference, looked up by that
    // name in __module__; so a function nested under a class qualname pickles only if pickle can
    // resolve that dotted path.
    return Py_NewRef(((Function *)self)->qualname);
}

PyObject *function_get_name(PyObject *o, void *) {
    return Py_NewRef(((Function *)o)->name);
}
int function_set_name(PyObject *o, PyObject *v, void *) {
    // A null `v` is a delete, which is refused here, so name and qualname are never null.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_SETREF(((Function *)o)->name, Py_NewRef(v));
    return 0;
}
PyObject *function_get_qualname(PyObject *o, void *) {
    return Py_NewRef(((Function *)o)->qualname);
}
int function_set_qualname(PyObject *o, PyObject *v, void *) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(((Function *)o)->qualname, Py_NewRef(v));
    return 0;
}
// __doc__ takes any object; deleting it leaves None.
PyObject *function_get_doc(PyObject *o, void *) {
    PyObject *v = ((Function *)o)->doc;
    return Py_NewRef(v ? v : Py_None);
}
int function_set_doc(PyObject *o, PyObject *v, void *) {
    Py_XSETREF(((Function *)o)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
// __module__ takes any object; deleting it leaves None.
PyObject *function_get_module(PyObject *o, void *) {
    PyObject *v = ((Function *)o)->module;
    return Py_NewRef(v ? v : Py_None);
}
int function_set_module(PyObject *o, PyObject *v, void *) {
    // Unlike __doc__, deleting __module__ stores null; the getter above reports that as None.
    Py_XSETREF(((Function *)o)->module, Py_XNewRef(v));
    return 0;
}
PyObject *function_get_text_signature(PyObject *o, void *) {
    PyObject *v = ((Function *)o)->text_signature;
    return Py_NewRef(v ? v : Py_None);
}

// __dict__ goes through the generic getter and setter, which use the dict offset declared below
// and create the dict on first use.
PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec reads these three special member names to set the type's vectorcall, dict and
// weaklist offsets; that is how Py_tp_call through PyVectorcall_Call reaches each object's
// vectorcall field.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

// The key names the layout, so that modules of two different builds never
// share a type whose objects they would read differently.
#define VELMOR_FUNCTION_TYPE_KEY "velmor.tcl.function/2"

PyTypeObject *create_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)function_dealloc}, {Py_tp_traverse, (void *)function_traverse},
        {Py_tp_clear, (void *)function_clear},     {Py_tp_descr_get, (void *)function_descr_get},
        {Py_tp_repr, (void *)function_repr},       {Py_tp_call, (void *)PyVectorcall_Call},
        {Py_tp_getset, (void *)function_getset},   {Py_tp_members, (void *)function_members},
        {Py_tp_methods, (void *)function_methods}, {0, nullptr}};
    // GC support is required because dict, globals, defaults, doc and module can form cycles; the
    // basic size is the one checked in function_type when a type is found already registered.
    PyType_Spec type_def = {"velmor.tcl.function", sizeof(Function), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_METHOD_DESCRIPTOR,
                            slots};
    return (PyTypeObject *)PyType_FromSpec(&type_def);
}

} // namespace

PyTypeObject *function_type() {
    // One for the process (this library's): a borrowed pointer to the one
    // type, which the state dict (and the reference taken below) keep alive.
    static PyTypeObject *tp = nullptr;
    // Cached after the first call; later calls neither look in the state dict again nor check the
    // layout again.
    if (tp)
        return tp;
    // The interpreter's state dict is shared by every module loaded into that interpreter, so all
    // of them reuse one function type instead of each creating its own.
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state)
        raise(PyExc_RuntimeError, "no interpreter state dict for velmor.tcl");
    // The lookup gives a borrowed reference, or null both when the key is absent and when an error
    // occurred.
    PyObject *found = PyDict_GetItemString(state, VELMOR_FUNCTION_TYPE_KEY);
    if (found) {
        // A type registered under the same key but with another basic size was made by a build
        // that lays Function out differently; using its objects here would read the wrong fields.
        if (!PyType_Check(found) || ((PyTypeObject *)found)->tp_basicsize != sizeof(Function))
            raise(PyExc_ImportError, "velmor.tcl: modules of different builds are loaded");
        tp = (PyTypeObject *)Py_NewRef(found);
        return tp;
    }
    PyTypeObject *made = create_function_type();
    if (!made)
        throw nb::python_error();
    if (PyDict_SetItemString(state, VELMOR_FUNCTION_TYPE_KEY, (PyObject *)made) < 0) {
        Py_DECREF(made);
        throw nb::python_error();
    }
    tp = made; // our own reference, held for the life of the process
    return tp;
}

namespace {

// Argument errors, worded as CPython words them for Python functions.

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
PyObject *name_list(const std::vector<PyObject *> &names) {
    // Separators follow CPython's wording: two names are joined by " and ", three or more by ", "
    // with ", and " before the last; each name is written as its repr, so it is quoted.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        PyObject *r = PyObject_Repr(names[i]);
        if (!r)
            return nullptr;
        Py_ssize_t n;
        const char *u = PyUnicode_AsUTF8AndSize(r, &n);
        if (!u) {
            Py_DECREF(r);
            return nullptr;
        }
        out.append(u, (size_t)n);
        Py_DECREF(r);
    }
    return PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
}

void missing_arguments(Function *f, PyObject **out, bool positional) {
    // Positional slots run from 0 up to the first one with a default; keyword-only slots follow
    // the npos positional ones. Example: for f(a, b, c=1) called as f(1), slot 1 is empty and its
    // bit is set in required, so the message is "f() missing 1 required positional argument: 'b'".
    Py_ssize_t start = positional ? 0 : f->npos;
    Py_ssize_t end = positional ? f->npos - f->ndefaults : f->npos + f->nkwonly;
    std::vector<PyObject *> names;
    for (Py_ssize_t i = start; i < end; ++i)
        if (!out[i] && (f->required >> i & 1u))
            names.push_back(PyTuple_GET_ITEM(f->names, i));
    PyObject *list = name_list(names);
    // If building the list failed, its error stays set and is what the caller returns.
    if (!list)
        return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname,
                 (Py_ssize_t)names.size(), positional ? "positional" : "keyword-only",
                 names.size() == 1 ? "" : "s", list);
    Py_DECREF(list);
}

void too_many_positional(Function *f, Py_ssize_t given, PyObject **out) {
    // Keyword-only values bound earlier are counted because CPython's message mentions them too.
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = f->npos; i < f->npos + f->nkwonly; ++i)
        if (out[i])
            ++kwonly_given;
    PyObject *sig;
    bool plural;
    // With defaults the count is a range. Example: f(a, b=1) called with 3 positionals gives "f()
    // takes from 1 to 2 positional arguments but 3 were given".
    if (f->ndefaults) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", f->npos - f->ndefaults, f->npos);
    } else {
        plural = f->npos != 1;
        sig = PyUnicode_FromFormat("%zd", f->npos);
    }
    if (!sig)
        return;
    PyObject *kwonly_sig =
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only "
                                            "argument%s)",
                                            given != 1 ? "s" : "", kwonly_given,
                                            kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString("");
    if (kwonly_sig)
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     f->qualname, sig, plural ? "s" : "", given, kwonly_sig,
                     given == 1 && !kwonly_given ? "was" : "were");
    Py_DECREF(sig);
    Py_XDECREF(kwonly_sig);
}

// Whether some keyword names a positional-only parameter; if so, the error
// is set.
bool posonly_passed_as_keyword(Function *f, PyObject *kwnames) {
    std::vector<PyObject *> hits;
    // A keyword matching several positional-only names is listed once, because the inner loop
    // stops at the first match. Example: for f(a, /) called as f(a=1) the message ends "...passed
    // as keyword arguments: 'a'".
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        for (Py_ssize_t i = 0; i < f->nposonly; ++i) {
            int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->names, i), key, Py_EQ);
            // True also means failure: a comparison that raised leaves its own error set, and the
            // caller only needs to know that an error is pending.
            if (eq < 0)
                return true;
            if (eq) {
                hits.push_back(key);
                break;
            }
        }
    }
    if (hits.empty())
        return false;
    std::string joined;
    for (size_t i = 0; i < hits.size(); ++i) {
        if (i)
            joined += ", ";
        const char *u = PyUnicode_AsUTF8(hits[i]);
        if (!u)
            return true;
        joined += u;
    }
    PyErr_Format(PyExc_TypeError,
                 "%U() got some positional-only arguments passed as keyword arguments: '%s'",
                 f->qualname, joined.c_str());
    return true;
}

// Python-style argument binding for the general case, in the order CPython
// binds (and so reports the first error CPython would report): positional
// arguments, keywords, too many positional, missing positional, keyword-only.
// `out` has npos + nkwonly slots; fills `star`/`kw`.
#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 on, CPython's "unexpected keyword argument" error suggests the
// closest parameter name.  The same choice as CPython's: a Levenshtein
// distance over UTF-8 bytes where a case change costs 1 and any other edit 2,
// at most a third of the characters involved changed, the first best wins.
size_t suggestion_distance(const char *a, size_t na, const char *b, size_t nb, size_t max_cost) {
    constexpr size_t move = 2, max_size = 40;
    // A shared prefix and suffix cost nothing and are dropped first, which often leaves a much
    // shorter problem.
    while (na && nb && a[0] == b[0]) {
        ++a, ++b, --na, --nb;
    }
    while (na && nb && a[na - 1] == b[nb - 1]) {
        --na, --nb;
    }
    // When one side is empty, every remaining byte is an insertion or deletion at 2 each.
    if (na == 0 || nb == 0)
        return (na + nb) * move;
    // Long names are not compared at all; a result above max_cost reads as "no suggestion".
    if (na > max_size || nb > max_size)
        return max_cost + 1;
    if (nb < na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    // Each byte of length difference needs at least one insertion, so that difference alone can
    // already exceed the budget.
    if ((nb - na) * move > max_cost)
        return max_cost + 1;
    auto sub_cost = [](char x, char y) -> size_t {
        // ASCII letters differing only in case match in their low five bits, so bytes that differ
        // there can never be a case change and cost a full edit.
        if ((x & 31) != (y & 31))
            return move;
        if (x == y)
            return 0;
        if (x >= 'A' && x <= 'Z')
            x = (char)(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z')
            y = (char)(y + ('a' - 'A'));
        return x == y ? 1 : move;
    };
    // A single row over the shorter string, updated in place; row[i] holds the previous row's cost
    // until it is overwritten.
    size_t row[max_size];
    for (size_t i = 0; i < na; ++i)
        row[i] = (i + 1) * move;
    size_t result = 0;
    for (size_t j = 0; j < nb; ++j) {
        size_t distance = result = j * move;
        size_t minimum = SIZE_MAX;
        for (size_t i = 0; i < na; ++i) {
            size_t substitute = distance + sub_cost(b[j], a[i]);
            distance = row[i];
            size_t insert_delete = (result < distance ? result : distance) + move;
            result = insert_delete < substitute ? insert_delete : substitute;
            row[i] = result;
            if (result < minimum)
                minimum = result;
        }
        // No cell in this row is within budget, and the final cost can only grow from these, so
        // the search stops early.
        if (minimum > max_cost)
            return max_cost + 1;
    }
    return result;
}

// The keyword parameter name closest to `key` (borrowed), or null; errors
// while looking are cleared, as CPython then gives the plain message.
PyObject *suggest_keyword(Function *f, Py_ssize_t nslots, PyObject *key) {
    Py_ssize_t nkey;
    const char *skey = PyUnicode_AsUTF8AndSize(key, &nkey);
    if (!skey) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (Py_ssize_t i = f->nposonly; i < nslots; ++i) {
        PyObject *name = PyTuple_GET_ITEM(f->names, i);
        Py_ssize_t nname;
        const char *sname = PyUnicode_AsUTF8AndSize(name, &nname);
        if (!sname) {
            PyErr_Clear();
            return nullptr;
        }
        // The budget is about a third of both lengths plus three, at 2 per edit. Example: key
        // "Name" against "name" has budget (4+4+3)*2/6 = 3; after the shared "ame" is dropped only
        // 'N' against 'n' is left, a case change costing 1, so "name" is suggested.
        size_t max_distance = (size_t)(nkey + nname + 3) * 2 / 6;
        // After a first match the budget tightens below the best so far, so only a strictly closer
        // name replaces it, and the first of equal matches wins.
        if (best_distance - 1 < max_distance)
            max_distance = best_distance - 1;
        size_t d = suggestion_distance(skey, (size_t)nkey, sname, (size_t)nname, max_distance);
        if (d > max_distance)
            continue;
        if (!best || d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}
#endif

bool bind_args(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **out, PyObject **star, PyObject **kw) {
    // Slots are laid out as positional parameters first, then keyword-only ones, matching the
    // order of f->names and f->defaults.
    Py_ssize_t nslots = f->npos + f->nkwonly;
    for (Py_ssize_t i = 0; i < nslots; ++i)
        out[i] = nullptr;
    Py_ssize_t ntake = nargs < f->npos ? nargs : f->npos;
    for (Py_ssize_t i = 0; i < ntake; ++i)
        out[i] = args[i];
    if (f->has_star) {
        Py_ssize_t nextra = nargs > f->npos ? nargs - f->npos : 0;
        *star = PyTuple_New(nextra);
        if (!*star)
            return false;
        for (Py_ssize_t i = 0; i < nextra; ++i)
            PyTuple_SET_ITEM(*star, i, Py_NewRef(args[f->npos + i]));
    }
    if (f->has_starstar) {
        *kw = PyDict_New();
        if (!*kw)
            return false;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // Keyword values follow the positional ones in the vectorcall array, so keyword k is at
        // args[nargs + k].
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return false;
        }
        Py_ssize_t slot = -1;
        // The names are interned and keywords usually are too, so a pointer comparison finds most
        // slots; the equality search below catches equal strings that are separate objects.
        for (Py_ssize_t i = f->nposonly; i < nslots; ++i) {
            if (PyTuple_GET_ITEM(f->names, i) == key) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            for (Py_ssize_t i = f->nposonly; i < nslots; ++i) {
                int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->names, i), key, Py_EQ);
                if (eq < 0)
                    return false;
                if (eq) {
                    slot = i;
                    break;
                }
            }
        }
        if (slot < 0) {
            if (!f->has_starstar) {
                // CPython reports a positional-only parameter passed by keyword before the
                // unexpected-keyword error, so that check comes first; it is only needed when
                // positional-only parameters exist.
                if (f->nposonly && posonly_passed_as_keyword(f, kwnames))
                    return false;
#if PY_VERSION_HEX >= 0x030D0000
                if (PyObject *hint = suggest_keyword(f, nslots, key)) {
                    PyErr_Format(PyExc_TypeError,
                                 "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                                 f->qualname, key, hint);
                    return false;
                }
#endif
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return false;
            }
            if (PyDict_SetItem(*kw, key, value) < 0)
                return false;
            continue;
        }
        // A slot already filled by a positional argument or an earlier keyword gives CPython's
        // duplicate-value error.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                         key);
            return false;
        }
        out[slot] = value;
    }
    // Checked after the keywords, so that too_many_positional can count the keyword-only arguments
    // that were given.
    if (nargs > f->npos && !f->has_star) {
        too_many_positional(f, nargs, out);
        return false;
    }
    if (nargs < f->npos) {
        // Only slots without defaults are checked, and only those past the given positionals; any
        // empty slot triggers one message that lists every missing positional name.
        for (Py_ssize_t i = nargs; i < f->npos - f->ndefaults; ++i) {
            if (!out[i]) {
                missing_arguments(f, out, true);
                return false;
            }
        }
    }
    bool kwonly_missing = false;
    // Unbound slots with a default receive it, as a borrowed item of f->defaults.
    for (Py_ssize_t i = 0; i < nslots; ++i) {
        if (out[i])
            continue;
        if (f->required >> i & 1u)
            kwonly_missing = true; // only keyword-only ones are left unbound here
        else
            out[i] = PyTuple_GET_ITEM(f->defaults, i);
    }
    if (kwonly_missing) {
        missing_arguments(f, out, false);
        return false;
    }
    return true;
}

} // namespace

// The trampoline every function object calls through.  Bodies run under
// try/catch: a C++ exception never leaves.
static PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    Function *f = (Function *)self;
    // The offset flag that vectorcall callers may set in nargsf is masked off here.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *slots[max_params];
    PyObject *star = nullptr, *kw = nullptr;
    Args a{nullptr, nullptr, nullptr, f->globals, f->npos + f->nkwonly};
    // An empty keyword tuple is the same as none, and treating it as none lets such calls take the
    // fast path.
    if (kwnames && PyTuple_GET_SIZE(kwnames) == 0)
        kwnames = nullptr;
    // When the arguments exactly fill the positional parameters, the caller's array is passed to
    // the body unchanged and nothing is bound, copied or defaulted.
    bool fast = !kwnames && !f->has_star && !f->has_starstar && nargs == f->npos && f->nkwonly == 0;
    if (fast) {
        a.v = args;
    } else {
        // Binding errors are set directly as Python errors, so they are returned here before the
        // call is counted or the body runs.
        if (!bind_args(f, args, nargs, kwnames, slots, &star, &kw)) {
            Py_XDECREF(star);
            Py_XDECREF(kw);
            return nullptr;
        }
        a.v = slots;
        a.star = star;
        a.starstar = kw;
    }
    // guarded counts the call for the exit wait and turns every C++ exception into a Python error;
    // a body that returns nothing without setting an error gives None.
    PyObject *result = guarded([&]() -> PyObject * {
        PyObject *r = f->impl(a).release().ptr();
        if (!r && !PyErr_Occurred())
            r = Py_NewRef(Py_None);
        return r;
    });
    // The *args tuple and **kwargs dict are released only after the body has returned, so the
    // borrowed pointers in `a` stay valid while it runs.
    Py_XDECREF(star);
    Py_XDECREF(kw);
    return result;
}

namespace {
// The parameters of a signature as a range.
struct Span {
    // Lets a pointer and a count be used in a range-based for loop.
    const Param *first;
    size_t n;
    const Param *begin() const { return first; }
    const Param *end() const { return first + n; }
};
} // namespace

// Text signature for inspect, when every default has a plain literal repr.
static PyObject *make_text_signature(const Param *params, size_t nparams) {
    std::string sig = "(";
    bool first = true, kwonly_marked = false, slash_due = false;
    for (const Param &p : Span{params, nparams}) {
        // The "/" marker is emitted before the first parameter that is not positional-only.
        // Example: PosOnly a, Positional b=1, KwOnly c gives "(a, /, b=1, *, c)".
        if (slash_due && p.kind != Param::PosOnly) {
            sig += ", /";
            slash_due = false;
        }
        if (!first)
            sig += ", ";
        first = false;
        switch (p.kind) {
        case Param::Star:
            sig += "*";
            sig += p.name;
            kwonly_marked = true;
            break;
        case Param::StarStar:
            sig += "**";
            sig += p.name;
            break;
        case Param::KwOnly:
            // A bare "*" is written only when no *args parameter came first, because *args already
            // starts the keyword-only part.
            if (!kwonly_marked) {
                sig += "*, ";
                kwonly_marked = true;
            }
            [[fallthrough]];
        case Param::PosOnly:
        case Param::Positional:
            if (p.kind == Param::PosOnly)
                slash_due = true;
            sig += p.name;
            if (p.def.is_valid()) {
                PyObject *d = p.def.ptr();
                // Only defaults whose repr is a literal inspect can parse are allowed; for any
                // other default, null is returned with no error set, meaning no signature, and
                // __text_signature__ then reads None.
                if (!(d == Py_None || d == Py_True || d == Py_False || PyLong_CheckExact(d) ||
                      PyUnicode_CheckExact(d) || PyFloat_CheckExact(d)))
                    return nullptr;
                PyObject *r = PyObject_Repr(d);
                if (!r) {
                    PyErr_Clear();
                    return nullptr;
                }
                sig += "=";
                sig += PyUnicode_AsUTF8(r);
                Py_DECREF(r);
            }
            break;
        }
    }
    // Covers a signature made only of positional-only parameters.
    if (slash_due)
        sig += ", /";
    sig += ")";
    return PyUnicode_FromString(sig.c_str());
}

nb::object make_function_from(nb::handle module, const char *name, const char *qualname,
                              const Param *params_, size_t nparams, Impl impl, const char *doc) {
    Span params{params_, nparams};
    // Check the signature before anything is allocated.
    std::vector<const Param *> named;
    // Parameters must come in Python's order; stage only moves forward, and each kind is refused
    // once a later stage has begun.
    int stage = 0; // 0 posonly, 1 positional, 2 after *, 3 after **
    bool seen_default = false, has_star = false, has_starstar = false;
    Py_ssize_t npos = 0, nposonly = 0, ndefaults = 0, nkwonly = 0;
    auto refuse = [&](const char *why) {
        PyErr_Format(PyExc_SystemError, "bad signature for %s: %s", qualname ? qualname : name,
                     why);
        throw nb::python_error();
    };
    for (const Param &p : params) {
        // Nothing may follow a ** parameter.
        if (stage == 3)
            refuse("a parameter after **");
        switch (p.kind) {
        case Param::PosOnly:
        case Param::Positional:
            if (p.kind == Param::PosOnly && stage > 0)
                refuse("a positional-only parameter after others");
            if (stage >= 2)
                refuse("a positional parameter after *");
            if (p.kind == Param::Positional)
                stage = 1;
            if (p.def.is_valid()) {
                seen_default = true;
                ++ndefaults;
            } else if (seen_default) {
                refuse("a parameter without default follows one with a default");
            }
            ++npos;
            if (p.kind == Param::PosOnly)
                ++nposonly;
            named.push_back(&p);
            break;
        case Param::Star:
            if (stage >= 2)
                refuse("two * parameters");
            stage = 2;
            has_star = true;
            break;
        case Param::KwOnly:
            // A keyword-only parameter without a * before it behaves as if a bare * came first.
            stage = stage < 2 ? 2 : stage;
            ++nkwonly;
            break;
        case Param::StarStar:
            stage = 3;
            has_starstar = true;
            break;
        }
    }
    // Keyword-only parameters are appended after all positional ones, whatever their position in
    // the list, giving the slot order bind_args relies on.
    for (const Param &p : params)
        if (p.kind == Param::KwOnly)
            named.push_back(&p);
    // The cap keeps every slot inside the trampoline's fixed slots array of max_params entries.
    if ((Py_ssize_t)named.size() > max_params)
        refuse("more than 24 named parameters");

    nb::object sig = nb::steal(make_text_signature(params_, nparams));
    // A null signature with no error pending only means no signature could be written; with an
    // error pending it is a real failure.
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object names = checked(PyTuple_New((Py_ssize_t)named.size()));
    nb::object defaults = checked(PyTuple_New((Py_ssize_t)named.size()));
    uint32_t required = 0;
    for (size_t i = 0; i < named.size(); ++i) {
        // Names are interned so that keywords, which are usually interned too, match them by
        // pointer in bind_args.
        PyTuple_SET_ITEM(names.ptr(), i, intern(named[i]->name));
        bool has_def = named[i]->def.is_valid();
        // Bit i marks slot i as having no default; bind_args reads it instead of the None
        // placeholder stored in defaults.
        if (!has_def)
            required |= 1u << i;
        PyTuple_SET_ITEM(defaults.ptr(), i, Py_NewRef(has_def ? named[i]->def.ptr() : Py_None));
    }
    nb::object name_s = nb::steal(intern(name));
    nb::object qualname_s = checked(PyUnicode_FromString(qualname ? qualname : name));
    // The module's __name__ becomes __module__, which pickle uses to resolve the qualname that
    // __reduce__ returns.
    nb::object module_s = checked(PyObject_GetAttrString(module.ptr(), "__name__"));
    nb::object doc_s = doc ? checked(PyUnicode_FromString(doc)) : nb::none();
    // The globals dict is borrowed from the module and given its own reference below, so the
    // function keeps it alive.
    PyObject *globals = PyModule_GetDict(module.ptr());
    if (!globals)
        throw nb::python_error();

    PyTypeObject *tp = function_type();
    // Every field is set before the object is tracked, so the collector never traverses an
    // uninitialized pointer.
    Function *f = PyObject_GC_New(Function, tp);
    if (!f)
        throw nb::python_error();
    f->vectorcall = function_vectorcall;
    f->impl = impl;
    f->name = name_s.release().ptr();
    f->qualname = qualname_s.release().ptr();
    f->module = module_s.release().ptr();
    f->doc = doc_s.release().ptr();
    f->dict = nullptr;
    f->globals = Py_NewRef(globals);
    f->names = names.release().ptr();
    f->defaults = defaults.release().ptr();
    f->text_signature = sig.release().ptr();
    f->weaklist = nullptr;
    f->npos = npos;
    f->nposonly = nposonly;
    f->ndefaults = ndefaults;
    f->nkwonly = nkwonly;
    f->required = required;
    f->has_star = has_star;
    f->has_starstar = has_starstar;
    PyObject_GC_Track((PyObject *)f);
    return nb::steal((PyObject *)f);
}

nb::object make_function(nb::handle module, const char *name, const char *qualname,
                         std::initializer_list<Param> params, Impl impl, const char *doc) {
    // The initializer list lives only for this call, but make_function_from keeps no Param
    // pointers; it copies names and takes references to defaults.
    return make_function_from(module, name, qualname, params.begin(), params.size(), impl, doc);
}

// Module-level function, stored as a module attribute.
nb::object def(nb::module_ &m, const char *name, std::initializer_list<Param> params, Impl impl,
               const char *doc) {
    // At module level the qualified name is the plain name.
    nb::object f = make_function(m, name, name, params, impl, doc);
    m.attr(name) = f;
    return f;
}

} // namespace velmor
