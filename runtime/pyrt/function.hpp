// The function objects of the modules: C++ bodies that look, to `inspect`,
// `typing`, `functools` and web frameworks, like functions defined with `def`
// at the same place.  A function has positional-or-keyword parameters
// without defaults, binds to an instance as a method, and answers a wrong
// call with the interpreter's own TypeError before its body runs.
#pragma once

#include "names.hpp"
#include "ops.hpp"
#include "ref.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

namespace pyrt {

// Wraps a C++ body in a Python object that can be called, bound, inspected and garbage collected
// much like a `def` function. make_function builds the name strings, the parameter tuple and a
// descriptive code object first, then fills in the Function and hands it to the collector. A call
// enters through function_vectorcall, which either passes the arguments straight on or has
// bind_arguments sort them into slots, and then runs the body inside `boundary`. Two error styles
// meet here: type slots and binding helpers set a Python error and return a failure value, while
// the code that builds functions throws Raised.
struct Function;

// A body receives its function (for globals, builtins and closure) and one
// borrowed reference per parameter, and answers a new reference.
using Body = Ref (*)(const Function& fn, PyObject* const* args);

// The instance layout, which the member table describes to Python by offset. Each PyObject field
// is an owned reference, so a new one also needs a line in make_function, function_traverse, and
// function_clear or function_dealloc.
struct Function {
    // Must stay first: as_function and the type slots cast between PyObject* and Function*.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    // Equals the length of varnames and never exceeds most_parameters, the size of the slot array
    // used for a call.
    Py_ssize_t nparams;
    PyObject* code;
    PyObject* varnames;     // the parameters, as co_varnames names them
    // Names of the closure cells, by the same index; an empty tuple when there is no closure.
    PyObject* freevars;
    PyObject* globals;      // the module namespace
    PyObject* builtins;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // NULL until asked for, like a function's
    PyObject* closure;      // a tuple of cells, or NULL
    PyObject* type_params;
    // NULL until an attribute is first stored or `__dict__` is first read.
    PyObject* dict;
    PyObject* weakrefs;

    Namespace names() const { return {globals, builtins}; }

    // The contents of closure cell `i`, or NameError when it is still empty.
    Ref free_variable(Py_ssize_t i) const {
        // Nothing checks the index or the closure itself, so only a body made with a closure may
        // ask, and only for a cell that exists. The value gets its own reference because the cell
        // may be rebound while the body still uses it.
        if (PyObject* value = PyCell_GET(PyTuple_GET_ITEM(closure, i))) return Ref::borrow(value);
        raise_name_error(
            "cannot access free variable '%U' where it is not associated with a value in enclosing scope",
            PyTuple_GET_ITEM(freevars, i));
    }
};

namespace detail {

inline Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// "f() got an unexpected keyword argument 'x'", with the interpreter's own
// suggestion of a close parameter name.
inline void unexpected_keyword(const Function* fn, PyObject* keyword, PyObject* varnames) {
    // An owned reference once the helper has answered, hence the manual release on both paths
    // below.
    PyObject* suggestion = nullptr;
    // imported without builtins.__import__, which a wrong call must not run
    if (PyObject* suggestions = PyImport_ImportModuleLevel("_suggestions", nullptr, nullptr, nullptr, 0)) {
        Ref candidates = Ref::steal(PySequence_List(varnames));
        if (candidates) {
            suggestion = PyObject_CallMethod(suggestions, "_generate_suggestions", "OO",
                                             candidates.get(), keyword);
        }
        Py_DECREF(suggestions);
    }
    // The hint is optional. A failed import, a failed helper call and a plain "no match" all end
    // here, and the clear drops any secondary error so that the caller sees only the TypeError
    // about the keyword.
    if (!suggestion || suggestion == Py_None) {
        PyErr_Clear();
        Py_XDECREF(suggestion);
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     fn->qualname, keyword);
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                 fn->qualname, keyword, suggestion);
    Py_DECREF(suggestion);
}

// Called only when at least one slot is null, so the count is at least 1. An early return leaves
// the error of the failed API call set, which is enough because bind_arguments reports failure
// either way.
inline void missing_arguments(const Function* fn, PyObject* const* bound, PyObject* varnames) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return;
    for (Py_ssize_t i = 0; i < fn->nparams; ++i) {
        if (bound[i]) continue;
        Ref quoted = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(varnames, i)));
        if (!quoted || PyList_Append(missing, quoted) < 0) return;
    }
    Py_ssize_t count = PyList_GET_SIZE(missing.get());
    Ref listed;
    if (count == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    } else {
        // 'a', 'b' and 'c', as the interpreter lists them
        Ref last = Ref::borrow(PyList_GET_ITEM(missing.get(), count - 1));
        // Cuts the last name off the list so that the rest can be joined; `last` already holds its
        // own reference and survives the cut.
        if (PyList_SetSlice(missing, count - 1, count, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(count == 2 ? " " : ", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma, missing));
        if (!head) return;
        // Two missing names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with a comma
        // before the "and". With two, the head is a single name and the separator is never used.
        listed = Ref::steal(PyUnicode_FromFormat(count == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
        if (!listed) return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 fn->qualname, count, count == 1 ? "" : "s", listed.get());
}

// Binds arguments to parameters as the interpreter binds them for a `def`
// with positional-or-keyword parameters and no defaults.  Keyword problems
// are reported first, then surplus positionals, then missing ones.
inline bool bind_arguments(const Function* fn, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** bound) {
    Py_ssize_t n = fn->nparams;
    // Bounded by both counts: surplus positionals must not be written past the slots, and are
    // reported only after the keywords have been looked at. The slots hold borrowed references,
    // which the caller's argument array keeps alive during the call.
    for (Py_ssize_t i = 0; i < n && i < nargs; ++i) bound[i] = args[i];
    PyObject* varnames = fn->varnames;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
                return false;
            }
            Py_ssize_t slot = -1;
            for (Py_ssize_t i = 0; i < n && slot < 0; ++i) {
                // Parameter names are interned, as keywords written in source normally are, so
                // comparing pointers usually settles it without running any comparison code.
                if (PyTuple_GET_ITEM(varnames, i) == keyword) slot = i;
            }
            for (Py_ssize_t i = 0; i < n && slot < 0; ++i) {
                // Second pass for keywords that are equal but not the same object, such as strings
                // built at run time. A comparison can fail, and its own error is then passed on.
                int same = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(varnames, i), Py_EQ);
                if (same < 0) return false;
                if (same) slot = i;
            }
            if (slot < 0) {
                unexpected_keyword(fn, keyword, varnames);
                return false;
            }
            // Catches both a parameter already filled by position and one named twice: for `def
            // f(a)`, the call f(1, a=2) finds slot 0 holding 1.
            if (bound[slot]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             fn->qualname, keyword);
                return false;
            }
            // In the vectorcall layout keyword values follow the positionals: with nargs 1, the
            // value of the first keyword is args[1].
            bound[slot] = args[nargs + k];
        }
    }
    // A bound method's instance counts as well: for `def run(self)`, obj.run(5) arrives with nargs
    // 2 and n 1, giving "takes 1 positional argument but 2 were given".
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     fn->qualname, n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!bound[i]) {
            missing_arguments(fn, bound, varnames);
            return false;
        }
    }
    return true;
}

// Sizes the on-stack slot array of each call that needs binding. make_function refuses longer
// parameter lists, which is what keeps bind_arguments within that array.
constexpr Py_ssize_t most_parameters = 4;

// The one entry point for calls. It is noexcept, so a C++ exception that got out would end the
// process: bodies therefore run inside `boundary`, and bind_arguments, which runs outside it, has
// to report errors by return value.
inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) noexcept {
    Function* fn = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common case of exactly enough positionals needs no binding, so the body reads the
    // caller's array directly.
    if (!kwnames && nargs == fn->nparams) {
        return boundary([&] { return fn->body(*fn, args); });
    }
    // Zeroed because a null slot is how bind_arguments recognises a parameter that has no value
    // yet.
    PyObject* bound[most_parameters] = {};
    if (!bind_arguments(fn, args, nargs, kwnames, bound)) return nullptr;
    return boundary([&] { return fn->body(*fn, bound); });
}

// Access through the class passes no instance and yields the plain function; access through an
// instance yields a bound method that puts the instance first. This is what turns a function
// stored in a class body into a method.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == Py_None || obj == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Reports each owned reference to the cycle collector, including the type, which instances of a
// heap type own. Leaving one out would keep cycles through it from being freed; a typical cycle is
// a module's globals holding a function that holds those globals.
inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->code);
    Py_VISIT(fn->varnames);
    Py_VISIT(fn->freevars);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->type_params);
    Py_VISIT(fn->dict);
    return 0;
}

// Breaks cycles for the collector and is reused by function_dealloc. Py_CLEAR nulls each field
// before releasing it, so running twice does no harm and code triggered by a release never sees a
// dangling pointer.
inline int function_clear(PyObject* self) {
    Function* fn = as_function(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->type_params);
    Py_CLEAR(fn->dict);
    // name, qualname and the code stay until deallocation: repr and error
    // messages may still need them while a cycle is being broken.
    return 0;
}

// The order matters: untrack first so the collector cannot visit a half-torn object, clear weak
// references while the fields are still intact, then release the fields. The type is read up front
// and released last, since its tp_free is needed to free the memory.
inline void function_dealloc(PyObject* self) {
    Function* fn = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->varnames);
    Py_CLEAR(fn->freevars);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

// Setters check what they are given, as a function's own setters do.
inline int set_str(PyObject** field, PyObject* value, const char* message) {
    // A null value means the attribute is being deleted, which is refused like a value of the
    // wrong type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // Stores the new value before releasing the old one, so code run by that release finds a valid
    // field.
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

inline PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
inline int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->name, value, "__name__ must be set to a string object");
}
inline PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
inline int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}
inline PyObject* get_or_none(PyObject* field) { return Py_NewRef(field ? field : Py_None); }
inline PyObject* get_doc(PyObject* self, void*) { return get_or_none(as_function(self)->doc); }
inline int set_doc(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute arrives as null and is stored as such; get_or_none then reads it back
    // as None.
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}
inline PyObject* get_module(PyObject* self, void*) { return get_or_none(as_function(self)->module); }
inline int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}
inline PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
inline PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
inline PyObject* get_closure(PyObject* self, void*) {
    return get_or_none(as_function(self)->closure);
}
// The dict is made on first request and kept, so that later reads answer the same object and
// changes made to it persist.
inline PyObject* get_annotations(PyObject* self, void*) {
    Function* fn = as_function(self);
    if (!fn->annotations) {
        fn->annotations = PyDict_New();
        if (!fn->annotations) return nullptr;
    }
    return Py_NewRef(fn->annotations);
}
inline int set_annotations(PyObject* self, PyObject* value, void*) {
    Function* fn = as_function(self);
    // None and deletion both reset the field to NULL, after which the next read creates a fresh
    // empty dict.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(fn->annotations, Py_XNewRef(value));
    return 0;
}
inline PyObject* get_type_params(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->type_params);
}
inline int set_type_params(PyObject* self, PyObject* value, void*) {
    if (!value || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}

// `inspect` accepts a foreign callable as function-like by looking at `__name__`, `__code__`,
// `__defaults__`, `__kwdefaults__` and `__annotations__`, so these must exist with the usual
// types. Entries without a setter are read-only.
inline PyGetSetDef function_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three names ending in "offset__" are instructions to PyType_FromSpec, telling it where the
// vectorcall pointer, instance dict and weak reference list lie. Without the first, the vectorcall
// flag would have no pointer to follow.
inline PyMemberDef function_members[] = {
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(Function, builtins), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call forwards to the vectorcall pointer, so calls made with a tuple and dict go through the
// same binding as all others.
inline PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// One type per extension module, made at its first use and kept for the
// life of the process, as a static type would be.
inline PyTypeObject* function_type() {
    // If creation throws, the static stays uninitialised and the next call tries again.
    static PyTypeObject* const type = [] {
        // The method-descriptor flag lets the interpreter call obj.method(...) with the instance
        // as first argument, skipping the bound method object; it relies on function_descr_get
        // binding in just that way. Disallowing instantiation leaves make_function as the source
        // of instances, so the fields are filled before Python code sees them.
        static PyType_Spec spec = {
            "pyrt.function",
            sizeof(Function),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                Py_TPFLAGS_IMMUTABLETYPE,
            function_slots,
        };
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw Raised{};
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

// A code object that tells `inspect` the parameters, and that the function
// is no coroutine or generator: its bytecode is never run.
inline Ref make_code(const Namespace& ns, PyObject* name, PyObject* qualname, PyObject* varnames,
                     PyObject* freevars) {
    Ref filename = lookup_in(ns.globals, "__file__"_id);
    // Falls back to the function's name when the module has no usable `__file__`.
    if (!filename || !PyUnicode_Check(filename)) filename = Ref::borrow(name);
    const char* file = PyUnicode_AsUTF8(filename);
    const char* func = PyUnicode_AsUTF8(name);
    if (!file || !func) throw Raised{};
    // PyCode_NewEmpty knows only a file, a name and a line, so the parameter details are added
    // through the code object's own `replace`.
    Ref empty = ok(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, func, 1)));
    Ref replace = getattr(empty, "replace"_id);
    Ref nlocals = ok(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames)));
    // Neither the generator nor the coroutine flags are set, which is what makes `inspect` treat
    // the function as an ordinary one.
    Ref flags = ok(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    // The parameter count serves as both argument count and local count, as parameters are the
    // only locals: run(self) gets 1 and 1 with varnames ("self",).
    return call_kw<"co_argcount", "co_nlocals", "co_varnames", "co_freevars", "co_flags", "co_name",
                   "co_qualname">(replace, {}, nlocals, nlocals, varnames, freevars, flags, name,
                                  qualname);
}

}  // namespace detail

// What a `def` statement at this place would make.
struct FunctionSpec {
    const char* name;
    const char* qualname;
    // Refers to a temporary array that normally lasts only for the full expression, so a spec
    // should be written directly in the make_function call and not kept.
    std::initializer_list<const char*> parameters;
    Body body;
    PyObject* annotations = nullptr;  // a dict, or nothing: an empty one is made when asked for
    PyObject* closure = nullptr;      // a tuple of cells, or nothing
};

// Everything that can fail happens before the object is allocated. From there on only references
// are moved or added, so no exception can leave a Function with unset fields behind.
inline Ref make_function(const Namespace& ns, const FunctionSpec& spec) {
    Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.parameters.size());
    // Checked here, once, so that calls need not check it.
    if (nparams > detail::most_parameters) raise(PyExc_SystemError, "too many parameters");
    Ref name = ok(PyUnicode_InternFromString(spec.name));
    Ref qualname = ok(PyUnicode_FromString(spec.qualname));
    Ref varnames = ok(PyTuple_New(nparams));
    Py_ssize_t i = 0;
    for (const char* parameter : spec.parameters) {
        // PyTuple_SET_ITEM takes over the reference, hence the release. Interning is what lets
        // bind_arguments match keywords by pointer.
        PyTuple_SET_ITEM(varnames, i++, ok(PyUnicode_InternFromString(parameter)).release());
    }
    Ref freevars;
    // A closure is taken to be the single `__class__` cell that a method using super() has, so
    // index 0 is the only one with a name.
    if (spec.closure) {
        freevars = ok(PyTuple_Pack(1, "__class__"_id.get()));
    } else {
        freevars = ok(PyTuple_New(0));
    }
    Ref code = detail::make_code(ns, name, qualname, varnames, freevars);
    Ref module = lookup_in(ns.globals, "__name__"_id);
    Ref type_params = ok(PyTuple_New(0));

    PyTypeObject* type = detail::function_type();
    // The memory after the header is not zeroed, so each field has to be assigned below, including
    // those that start as NULL.
    Function* fn = PyObject_GC_New(Function, type);
    if (!fn) throw Raised{};
    fn->vectorcall = detail::function_vectorcall;
    fn->body = spec.body;
    fn->nparams = nparams;
    fn->code = code.release();
    fn->varnames = varnames.release();
    fn->freevars = freevars.release();
    fn->globals = Py_NewRef(ns.globals);
    fn->builtins = Py_NewRef(ns.builtins);
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = module ? module.release() : Py_NewRef(Py_None);
    fn->doc = Py_NewRef(Py_None);
    // Shares the caller's dict without copying it, so later changes to that dict show in
    // `__annotations__`.
    fn->annotations = Py_XNewRef(spec.annotations);
    fn->closure = Py_XNewRef(spec.closure);
    fn->type_params = type_params.release();
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    // Last, because the collector may visit the object from here on and would follow any unset
    // field.
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

// The Body of a one-parameter function written as `Ref f(const Function&, PyObject*)`.
template <Ref (*F)(const Function&, PyObject*)>
Ref body_of(const Function& fn, PyObject* const* args) {
    // Reads the first slot unconditionally, so the spec that uses this body must list exactly one
    // parameter; binding then guarantees that the slot is filled.
    return F(fn, args[0]);
}

}  // namespace pyrt
