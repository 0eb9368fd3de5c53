// Multi-phase initialisation with one execution step that runs the module
// body: no doc string, no per-module state, no module functions.
#pragma once

#include "function.hpp"
#include "ops.hpp"
#include "ref.hpp"

namespace pyrt {

// The namespace a module body runs in.  Builtins are those of the code that
// imports the module, as for a `def` at module level without __builtins__.
inline Namespace module_namespace(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = PyEval_GetBuiltins();
    if (!globals || !builtins) throw Raised{};
    return {globals, builtins};
}

template <void (*Body)(const Namespace&)>
int exec_module(PyObject* module) noexcept {
    return boundary_status([&] { Body(module_namespace(module)); });
}

}  // namespace pyrt

// Defines PyInit_<name>, the module's one exported symbol.
#define PYRT_MODULE(name, body)                                                          \
    static PyModuleDef_Slot name##_slots[] = {                                           \
        {Py_mod_exec, reinterpret_cast<void*>(pyrt::exec_module<body>)},                 \
        {0, nullptr},                                                                    \
    };                                                                                   \
    static PyModuleDef name##_module = {                                                 \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, name##_slots, nullptr, nullptr, \
        nullptr,                                                                         \
    };                                                                                   \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_module); }
