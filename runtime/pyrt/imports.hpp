// `from path import a, b` at module level, as these modules perform it: the
// built-in __import__ called with five positional arguments, then each name
// taken as the interpreter's IMPORT_FROM takes it.
#pragma once

#include "names.hpp"
#include "ops.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace pyrt {

namespace detail {

// spec.origin when the spec says it names a location, else nothing.
inline Ref file_origin(PyObject* spec) {
    PyObject* has_location = nullptr;
    if (ok(PyObject_GetOptionalAttr(spec, "has_location"_id, &has_location)) == 0) return {};
    if (!truthy(Ref::steal(has_location))) return {};
    PyObject* origin = nullptr;
    if (ok(PyObject_GetOptionalAttr(spec, "origin"_id, &origin)) == 0) return {};
    Ref owned = Ref::steal(origin);
    if (!PyUnicode_Check(origin)) return {};
    return owned;
}

inline bool is_initializing(PyObject* spec) {
    PyObject* initializing = nullptr;
    if (ok(PyObject_GetOptionalAttr(spec, "_initializing"_id, &initializing)) == 0) return false;
    return truthy(Ref::steal(initializing));
}

// ImportError(message, name=..., path=..., name_from=...), as the
// interpreter raises it for a name that cannot be imported.
[[noreturn]] inline void raise_import_error(PyObject* message, PyObject* module_name, PyObject* origin,
                                            PyObject* name) {
    Ref exc = call_kw<"name", "path", "name_from">(PyExc_ImportError, {message},
                                                   module_name ? module_name : Py_None,
                                                   origin ? origin : Py_None, name);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc);
    throw Raised{};
}

}  // namespace detail

// The value `from <module> import <name>` binds, given the module that
// __import__ returned: its attribute, else the submodule of that name from
// sys.modules, else ImportError.
inline Ref import_from(PyObject* module, PyObject* name) {
    PyObject* found = nullptr;
    if (ok(PyObject_GetOptionalAttr(module, name, &found))) return Ref::steal(found);

    PyObject* raw_module_name = nullptr;
    ok(PyObject_GetOptionalAttr(module, "__name__"_id, &raw_module_name));
    Ref module_name = Ref::steal(raw_module_name);
    if (module_name && PyUnicode_Check(module_name)) {
        Ref full_name = ok(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        PyObject* submodule = PyImport_GetModule(full_name);
        if (submodule) return Ref::steal(submodule);
        if (PyErr_Occurred()) throw Raised{};
    } else {
        module_name = Ref{};
    }

    Ref shown_name = module_name ? module_name : ok(PyUnicode_FromString("<unknown module name>"));
    PyObject* raw_spec = nullptr;
    ok(PyObject_GetOptionalAttr(module, "__spec__"_id, &raw_spec));
    Ref spec = Ref::steal(raw_spec);
    Ref origin;
    Ref message;
    if (!spec) {
        message = ok(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                          shown_name.get()));
    } else {
        origin = detail::file_origin(spec);
        // Whether the module shadows another one of its name depends on the
        // interpreter's startup sys.path[0], which 3.13 keeps to itself; the
        // messages that would say so are left out.
        if (detail::is_initializing(spec)) {
            message = origin ? ok(PyUnicode_FromFormat(
                                   "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)",
                                   name, shown_name.get(), origin.get()))
                             : ok(PyUnicode_FromFormat(
                                   "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import)",
                                   name, shown_name.get()));
        } else {
            message = origin ? ok(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                       shown_name.get(), origin.get()))
                             : ok(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                       name, shown_name.get()));
        }
    }
    detail::raise_import_error(message, module_name, origin, name);
}

// Calls the built-in __import__ as `from <path> import <names...>` does at
// the top of a module, and binds each name in `ns.globals` in turn.  The
// arguments are (path, globals, None, names, 0).
inline void from_import(const Namespace& ns, const char* path, std::initializer_list<PyObject*> names) {
    Ref import_func = lookup_in(ns.builtins, "__import__"_id);
    if (!import_func) raise(PyExc_ImportError, "__import__ not found");
    Ref module_path = ok(PyUnicode_FromString(path));
    Ref fromlist = ok(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (PyObject* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    Ref level = ok(PyLong_FromLong(0));
    Ref module = call(import_func, module_path, ns.globals, Py_None, fromlist, level);
    for (PyObject* name : names) {
        Ref value = import_from(module, name);
        ok(PyDict_SetItem(ns.globals, name, value));
    }
}

// `import <path>` of a module taken by the interpreter's own import, without
// a call of the built-in __import__.
inline Ref import_module(const char* path) {
    Ref module_path = ok(PyUnicode_FromString(path));
    return ok(PyImport_ImportModuleLevelObject(module_path, nullptr, nullptr, nullptr, 0));
}

}  // namespace pyrt
