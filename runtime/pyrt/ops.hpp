// The interpreter's own operations, as a module body or a function body
// performs them: attribute access, subscripts, calls, truth tests, `==`,
// iteration and unpacking.  Each one fails as the bytecode it stands for does.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace pyrt {

inline PyObject* as_object(PyObject* p) noexcept { return p; }
inline PyObject* as_object(const Ref& r) noexcept { return r.get(); }
template <Literal L>
PyObject* as_object(Interned<L> name) { return name.get(); }

inline Ref getattr(PyObject* obj, PyObject* name) { return ok(PyObject_GetAttr(obj, name)); }
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    ok(PyObject_SetAttr(obj, name, value));
}
inline Ref getitem(PyObject* obj, PyObject* key) { return ok(PyObject_GetItem(obj, key)); }
inline void setitem(PyObject* obj, PyObject* key, PyObject* value) {
    ok(PyObject_SetItem(obj, key, value));
}

// f(a, b, ...) with positional arguments only.
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    PyObject* stack[sizeof...(A) + 1] = {nullptr, as_object(args)...};
    return ok(PyObject_Vectorcall(callable, stack + 1,
                                  sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(*positional, k1=v1, k2=v2, ...), the keywords passed in the order named.
template <Literal... K, class... V>
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> positional, const V&... values) {
    static_assert(sizeof...(K) == sizeof...(V), "one value per keyword");
    constexpr std::size_t most_positional = 4;
    PyObject* stack[1 + most_positional + sizeof...(V)] = {nullptr};
    if (positional.size() > most_positional) raise(PyExc_SystemError, "too many positional arguments");
    std::size_t n = 1;
    for (PyObject* arg : positional) stack[n++] = arg;
    for (PyObject* value : {as_object(values)...}) stack[n++] = value;
    return ok(PyObject_Vectorcall(callable, stack + 1,
                                  positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  name_tuple<K...>()));
}

// The truth test of `if x:`.
inline bool truthy(PyObject* obj) { return ok(PyObject_IsTrue(obj)) != 0; }

// `left == right` truth-tested, as `if left == right:` does: no identity
// shortcut, so a host object's own __eq__ always runs.
inline bool equals(PyObject* left, PyObject* right) {
    Ref result = ok(PyObject_RichCompare(left, right, Py_EQ));
    return truthy(result);
}

// `for x in iterable:`; next() gives an empty Ref once the iterator is
// exhausted (StopIteration, or a subclass, is cleared as FOR_ITER clears it).
class Iterator {
public:
    explicit Iterator(PyObject* iterable) : it_(ok(PyObject_GetIter(iterable))) {}
    Ref next() {
        PyObject* item = PyIter_Next(it_.get());
        if (!item && PyErr_Occurred()) throw Raised{};
        return Ref::steal(item);
    }

private:
    Ref it_;
};

// `a, b = value`, with the interpreter's messages for every way it can fail.
struct Pair {
    Ref first, second;
};

inline Pair unpack2(PyObject* value) {
    if (!Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
        raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(value)->tp_name);
    }
    Iterator it(value);
    Pair pair;
    pair.first = it.next();
    if (!pair.first) raise_format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", 2, 0);
    pair.second = it.next();
    if (!pair.second) raise_format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", 2, 1);
    if (it.next()) raise_format(PyExc_ValueError, "too many values to unpack (expected %d)", 2);
    return pair;
}

// list(iterable), always of the built-in list type.
inline Ref new_list_from(PyObject* iterable) { return ok(PySequence_List(iterable)); }

inline Ref new_dict() { return ok(PyDict_New()); }
inline Ref new_list() { return ok(PyList_New(0)); }

// (a, b): a new tuple.
inline Ref new_pair(PyObject* a, PyObject* b) { return ok(PyTuple_Pack(2, a, b)); }

inline void append(PyObject* list, PyObject* item) { ok(PyList_Append(list, item)); }

// NameError with `.name` set, as the interpreter raises it, so that the
// traceback can offer its "Did you mean" suggestions.
[[noreturn]] inline void raise_name_error(const char* format, PyObject* name) {
    PyErr_Format(PyExc_NameError, format, name);
    PyObject* exc = PyErr_GetRaisedException();
    if (PyObject_SetAttr(exc, "name"_id, name) < 0) {
        Py_DECREF(exc);
        throw Raised{};
    }
    PyErr_SetRaisedException(exc);
    throw Raised{};
}

// value = mapping[key] if present; an empty Ref if not.  Other lookup errors
// propagate, as LOAD_NAME lets them.
inline Ref lookup_in(PyObject* mapping, PyObject* key) {
    PyObject* found = nullptr;
    if (PyDict_CheckExact(mapping)) {
        ok(PyDict_GetItemRef(mapping, key, &found));
    } else {
        ok(PyMapping_GetOptionalItem(mapping, key, &found));
    }
    return Ref::steal(found);
}

// Where module-level names are found: the module namespace, then the
// builtins; never remembered between two uses.
struct Namespace {
    PyObject* globals;
    PyObject* builtins;

    Ref global(PyObject* name) const {
        if (Ref value = lookup_in(globals, name)) return value;
        return builtin(name);
    }
    Ref builtin(PyObject* name) const {
        if (Ref value = lookup_in(builtins, name)) return value;
        raise_name_error("name '%U' is not defined", name);
    }
};

}  // namespace pyrt
