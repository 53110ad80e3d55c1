// velmor_classes.cpp: the runtime library's ClassBuilder: functions into a namespace, then the
// class made with the metaclass its bases choose (declared in velmor_classes.h).
#include "velmor_classes.h"

namespace velmor {

nb::object ClassBuilder::def(const char *attr, std::initializer_list<Param> params, Impl impl,
                             const char *doc) {
    nb::object f = make_function(module, attr, qual(attr).c_str(), params, impl, doc);
    // Calling def again with the same attr replaces the earlier entry, so the last definition
    // wins.
    ns[attr] = f;
    return f;
}

nb::object ClassBuilder::def_static(const char *attr, std::initializer_list<Param> params,
                                    Impl impl, const char *doc) {
    nb::object f = make_function(module, attr, qual(attr).c_str(), params, impl, doc);
    PyObject *sm = PyStaticMethod_New(f.ptr());
    if (!sm)
        throw nb::python_error();
    // The namespace holds the staticmethod wrapper, but the caller gets the unwrapped function
    // back.
    ns[attr] = nb::steal(sm);
    return f;
}

nb::object ClassBuilder::build(nb::handle bases, const char *doc) {
    nb::object types = import("types");
    // types.prepare_class returns (metaclass, namespace, kwds) and runs the metaclass's
    // __prepare__; only the first two are used.
    nb::tuple prep = nb::borrow<nb::tuple>(types.attr("prepare_class")(name.c_str(), bases));
    nb::object meta = prep[0];
    nb::object cls_ns = prep[1];
    cls_ns["__module__"] = module.attr("__name__");
    cls_ns["__qualname__"] = nb::str(qualname.c_str());
    if (doc)
        cls_ns["__doc__"] = nb::str(doc);
    // These are copied after __module__, __qualname__ and __doc__ are set, so an entry of the same
    // name added through attr() overrides them.
    for (auto item : ns)
        cls_ns[item.first] = item.second;
    return meta(name.c_str(), bases, cls_ns);
}

} // namespace velmor
