// Interned strings made once per process, spelled as literals at their use:
// `"get_all"_id` is the interned str "get_all".  They stand for attribute
// names, keyword names and constant strings, never for looked-up values.
#pragma once

#include "ref.hpp"

#include <cstddef>

namespace pyrt {

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

template <Literal L>
struct Interned {
    // Kept for the life of the process, like the constants of a code object.
    static PyObject* get() {
        static PyObject* const value = make();
        return value;
    }
    operator PyObject*() const { return get(); }

private:
    static PyObject* make() {
        PyObject* s = PyUnicode_InternFromString(L.text);
        if (!s) throw Raised{};
        return s;
    }
};

// A tuple of interned strings, made once: keyword names of a call site.
template <Literal... L>
PyObject* name_tuple() {
    static PyObject* const value = [] {
        PyObject* t = PyTuple_Pack(sizeof...(L), Interned<L>::get()...);
        if (!t) throw Raised{};
        return t;
    }();
    return value;
}

// A constant int, made once, as the compiler folds `400` into co_consts.
template <long V>
PyObject* int_constant() {
    static PyObject* const value = [] {
        PyObject* n = PyLong_FromLong(V);
        if (!n) throw Raised{};
        return n;
    }();
    return value;
}

inline namespace literals {
template <Literal L>
constexpr Interned<L> operator""_id() { return {}; }
}  // namespace literals

}  // namespace pyrt
