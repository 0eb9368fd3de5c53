// The class statement, as the interpreter's __build_class__ runs it for a
// class body of our own: bases resolved through __mro_entries__, the most
// derived metaclass, __prepare__, the namespace filled in source order, the
// metaclass called, and the class cell filled.
#pragma once

#include "names.hpp"
#include "ops.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace pyrt {

namespace detail {

// The bases after __mro_entries__: a class stays as it is.  Answers the
// declared tuple itself when nothing changed.
inline Ref resolve_bases(PyObject* declared) {
    Ref resolved;  // made only once an entry differs
    Py_ssize_t n = PyTuple_GET_SIZE(declared);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(declared, i);
        if (PyType_Check(base)) {
            if (resolved) append(resolved, base);
            continue;
        }
        PyObject* raw_entries = nullptr;
        if (ok(PyObject_GetOptionalAttr(base, "__mro_entries__"_id, &raw_entries)) == 0) {
            if (resolved) append(resolved, base);
            continue;
        }
        Ref mro_entries = Ref::steal(raw_entries);
        Ref entries = call(mro_entries, declared);
        if (!PyTuple_Check(entries)) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        if (!resolved) resolved = new_list_from(ok(PyTuple_GetSlice(declared, 0, i)));
        Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        ok(PyList_SetSlice(resolved, end, end, entries));
    }
    if (!resolved) return Ref::borrow(declared);
    return ok(PyList_AsTuple(resolved));
}

// The winner among the metaclasses of the bases (type's own rule, which
// 3.13 does not export).
inline PyObject* most_derived_metaclass(PyObject* bases) {
    PyTypeObject* winner = PyTuple_GET_SIZE(bases) ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return reinterpret_cast<PyObject*>(winner);
}

}  // namespace detail

// One class statement.  The constructor runs everything before the class
// body; the caller then stores the body's entries in order, and `create()`
// calls the metaclass and binds the class in the module namespace.
class ClassStatement {
public:
    ClassStatement(const Namespace& ns, const char* name, std::initializer_list<PyObject*> declared_bases,
                   bool needs_class_cell = false)
        : ns_(ns), name_(ok(PyUnicode_FromString(name))) {
        declared_bases_ = ok(PyTuple_New(static_cast<Py_ssize_t>(declared_bases.size())));
        Py_ssize_t i = 0;
        for (PyObject* base : declared_bases) PyTuple_SET_ITEM(declared_bases_.get(), i++, Py_NewRef(base));
        bases_ = detail::resolve_bases(declared_bases_);
        metaclass_ = Ref::borrow(detail::most_derived_metaclass(bases_));
        namespace_ = prepare();
        if (needs_class_cell) cell_ = ok(PyCell_New(nullptr));
        set("__module__"_id, ns_.global("__name__"_id));
        set("__qualname__"_id, name_);
        set("__firstlineno__"_id, int_constant<1>());
    }

    const Namespace& names() const { return ns_; }
    PyObject* class_namespace() const { return namespace_.get(); }
    PyObject* cell() const { return cell_.get(); }

    // `name = value` in the class body.
    void set(PyObject* key, PyObject* value) { setitem(namespace_, key, value); }

    // The `__annotations__` dict a class body with annotated names starts with.
    void begin_annotations() { set("__annotations__"_id, new_dict()); }

    // `name: annotation = value`, once the value has been stored: the
    // annotation goes into the namespace's own __annotations__.
    void annotate(PyObject* key, PyObject* annotation) {
        Ref annotations = lookup_in(namespace_, "__annotations__"_id);
        if (!annotations) raise_name_error("name '%U' is not defined", "__annotations__"_id);
        setitem(annotations, key, annotation);
    }

    // A name read in the class body: the namespace, the module, the builtins.
    Ref lookup(PyObject* key) const {
        if (Ref value = lookup_in(namespace_, key)) return value;
        return ns_.global(key);
    }

    Ref create() {
        set("__static_attributes__"_id, empty_tuple());
        if (cell_) set("__classcell__"_id, cell_);
        if (bases_.get() != declared_bases_.get()) set("__orig_bases__"_id, declared_bases_);
        Ref cls = call(metaclass_, name_, bases_, namespace_);
        // Filled even when the metaclass did not hand __classcell__ on to
        // type.__new__, so that super() in the methods always works.
        if (cell_) ok(PyCell_Set(cell_, cls));
        ok(PyDict_SetItem(ns_.globals, name_, cls));
        return cls;
    }

private:
    static PyObject* empty_tuple() {
        static PyObject* const value = [] {
            PyObject* t = PyTuple_New(0);
            if (!t) throw Raised{};
            return t;
        }();
        return value;
    }

    Ref prepare() {
        PyObject* raw_prepare = nullptr;
        if (ok(PyObject_GetOptionalAttr(metaclass_, "__prepare__"_id, &raw_prepare)) == 0) return new_dict();
        Ref prepare_func = Ref::steal(raw_prepare);
        Ref mapping = call(prepare_func, name_, bases_);
        if (!PyMapping_Check(mapping)) {
            Ref meta_name = ok(PyType_GetName(reinterpret_cast<PyTypeObject*>(metaclass_.get())));
            raise_format(PyExc_TypeError, "%U.__prepare__() must return a mapping, not %.200s",
                         meta_name.get(), Py_TYPE(mapping.get())->tp_name);
        }
        return mapping;
    }

    Namespace ns_;
    Ref name_;
    Ref declared_bases_;
    Ref bases_;
    Ref metaclass_;
    Ref namespace_;
    Ref cell_;
};

}  // namespace pyrt
