// nestmap_impl.h: what the source files of the `nestmap` module share.
//
// nestmap.cpp holds the module itself (helpers, base storage, the methods,
// registration); nestmap_paths.cpp dotted key paths; nestmap_entries.cpp
// flattening, updating and construction; nestmap_tcl.cpp the Tcl form and
// nested keyed lists read in one pass.  Only nestmap.cpp registers the module.
#pragma once

#include "velmor.h"

#include <deque>
#include <memory>
#include <vector>

namespace velmor::nestmap_mod {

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
inline NestMapState &state() {
    return ModuleState<NestMapState>::get();
}

using velmor::checked;

inline bool exact(NestMapState &s, PyObject *o) {
    return s.plain_storage && Py_TYPE(o) == s.type() && s.guard.ok(o);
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
        if ((Py_ssize_t)held_.size() >= WALK_DEPTH_LIMIT)
            velmor::raise_recursion_error(where_);
        held_.emplace_back(where_);
    }
    void leave() { held_.pop_back(); }

private:
    const char *where_;
    std::deque<velmor::RecursionGuard> held_; // one per level entered
};

// In nestmap.cpp.
bool is_nestmap(NestMapState &s, PyObject *o);
[[noreturn]] void raise_is_value(PyObject *component);
nb::object super_of(NestMapState &s, PyObject *self);
nb::object st_get(NestMapState &s, PyObject *self, PyObject *key);
void st_set(NestMapState &s, PyObject *self, PyObject *key, PyObject *value);
void st_del(NestMapState &s, PyObject *self, PyObject *key);
bool st_contains(NestMapState &s, PyObject *self, PyObject *key);

// In nestmap_paths.cpp.
nb::object new_empty(NestMapState &s);
void set_any(NestMapState &s, PyObject *obj, PyObject *key, PyObject *value);
nb::object try_get(NestMapState &s, PyObject *obj, PyObject *key);
nb::object getitem(NestMapState &s, PyObject *self, PyObject *key);
void setitem(NestMapState &s, PyObject *self, PyObject *key, PyObject *value_in);
nb::object contains(NestMapState &s, PyObject *self, PyObject *key);
void delitem(NestMapState &s, PyObject *self, PyObject *key);

// In nestmap_entries.cpp.
nb::object flatten(NestMapState &s, PyObject *self, bool keys_only);
void update(NestMapState &s, PyObject *self, PyObject *args, PyObject *kwargs, PyObject *globals);
void init(NestMapState &s, PyObject *self, PyObject *args, PyObject *kwargs, PyObject *globals);

// In nestmap_tcl.cpp.
nb::object package_cast_list();
nb::object from_tcl_impl(NestMapState &s, PyObject *value, PyObject *cast_list, bool nested);
nb::object tclobj_of(NestMapState &s, PyObject *self);

} // namespace velmor::nestmap_mod
