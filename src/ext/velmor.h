// velmor.h: helpers every extension module of velmor.tcl includes first, in
// headers by concern (velmor_core.h, velmor_fastpath.h, velmor_function.h,
// velmor_classes.h, velmor_capi.h), whose bodies are compiled once into the
// runtime library libvelmor_runtime.so (velmor_*.cpp).
//
// The system's classes are ordinary Python classes (they subclass tkinter.Tk,
// MutableMapping, dict) whose method bodies are C++.  Each method is a
// `velmor::Function`: a small callable type of our own that behaves like a Python
// function (it binds as a method, has __name__, __qualname__, __module__, an
// exact __doc__ and a __dict__), parses its arguments the way Python does and
// runs a C++ body.  Classes are then made with the right metaclass from a
// namespace dict that already holds those functions (see ClassBuilder).
//
// Error convention: a body throws nb::python_error (nanobind does so when a
// C API call fails; velmor::raise does so after setting an error).  The
// trampoline turns every C++ exception into a Python exception, so nothing
// but a Python error ever reaches the interpreter.
#pragma once

#include "velmor_capi.h"
