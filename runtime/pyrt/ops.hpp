// The interpreter's own operations, as a module body or a function body
// performs them: attribute access, subscripts, calls, truth tests, `==`,
// iteration and unpacking.  Each one fails as the bytecode it stands for does.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <cstring>
#include <initializer_list>

// _PyObject_GetMethod is how the eval loop reads `obj.name` for a call: a
// function found on the type comes back unbound, so no bound-method object
// is made.  It is private but exported, like _Py_HandlePending.
extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);

namespace pyrt {

inline PyObject* as_object(PyObject* p) noexcept { return p; }
inline PyObject* as_object(const Ref& r) noexcept { return r.get(); }
template <Literal L>
PyObject* as_object(Interned<L> name) { return name.get(); }

inline Ref getattr(PyObject* obj, PyObject* name) { return ok(PyObject_GetAttr(obj, name)); }

// What one attribute name was found to be on one type, kept while the type
// keeps its version tag.  Any change to the type, to one of its bases or to
// its metaclass takes their tags away (they are never reused), so a kept
// answer is the one a full lookup would give: the same guard the
// interpreter's own LOAD_ATTR specialisations rely on.  Only answers that
// run no code of the object's own are kept.
class AttributeCache {
public:
    Ref read(PyObject* obj, PyObject* name) {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == type_ && type->tp_version_tag == type_tag_ && type_tag_ != 0) {
            if (kind_ == Kind::slot) {
                PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + slot_offset_);
                if (value) return Ref::borrow(value);
            } else if (kind_ == Kind::instance_dict) {
                // what a generic read looks at next: the dict at tp_dictoffset
                PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
                PyObject* value = nullptr;
                if (dict && ok(PyDict_GetItemRef(dict, name, &value))) return Ref::steal(value);
            } else if (kind_ == Kind::class_value && obj == owner_ &&
                       reinterpret_cast<PyTypeObject*>(obj)->tp_version_tag == owner_tag_) {
                return Ref::borrow(found_);
            }
        }
        return read_otherwise(obj, name);
    }

private:
    [[gnu::noinline]] Ref read_otherwise(PyObject* obj, PyObject* name) {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == type_ && type->tp_version_tag == type_tag_ && type_tag_ != 0) {
            if (kind_ == Kind::data_descriptor) {
                Ref descriptor = Ref::borrow(found_);
                return ok(Py_TYPE(found_)->tp_descr_get(found_, obj, reinterpret_cast<PyObject*>(type)));
            }
            // an empty slot raises as the full read does; a name missing from
            // the instance dict goes to the type's attribute or AttributeError
            if (kind_ == Kind::uncached || kind_ == Kind::slot || kind_ == Kind::instance_dict) {
                return getattr(obj, name);
            }
        }
        Ref value = getattr(obj, name);
        remember(obj, name, value);
        return value;
    }

    // uncached: this type's answer can't be kept (an instance dict may hold
    // the name, a metaclass or __getattribute__ of its own may run).
    enum class Kind { none, uncached, class_value, slot, data_descriptor, instance_dict };

    void remember(PyObject* obj, PyObject* name, PyObject* value) {
        kind_ = Kind::none;
        PyTypeObject* type = Py_TYPE(obj);
        if (!PyUnicode_CheckExact(name) || !PyUnstable_Type_AssignVersionTag(type)) return;
        if (PyType_Check(obj)) {
            // `cls.name`: a plain value in the class's MRO, and nothing of
            // that name on a metaclass that reads attributes as type does.
            if (type->tp_getattro != PyType_Type.tp_getattro || _PyType_Lookup(type, name)) {
                store(type, Kind::uncached, nullptr);
                return;
            }
            PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(obj);
            if (!PyUnstable_Type_AssignVersionTag(cls)) return;
            PyObject* found = _PyType_Lookup(cls, name);
            if (found != value || Py_TYPE(found)->tp_descr_get) return;
            owner_ = obj;
            owner_tag_ = cls->tp_version_tag;
            store(type, Kind::class_value, found);
            return;
        }
        // `obj.name` answered by a data descriptor of its type (a slot, say),
        // which wins over the instance dict; anything else may depend on the
        // instance.
        PyObject* found = type->tp_getattro == PyObject_GenericGetAttr ? _PyType_Lookup(type, name) : nullptr;
        if (found && Py_IS_TYPE(found, &PyMemberDescr_Type)) {
            // a __slots__ entry: read where the member descriptor would read
            auto* member = reinterpret_cast<PyMemberDescrObject*>(found);
            PyMemberDef* def = member->d_member;
            if (def->type == Py_T_OBJECT_EX && !(def->flags & Py_AUDIT_READ) &&
                PyType_IsSubtype(type, PyDescr_TYPE(member))) {
                slot_offset_ = def->offset;
                store(type, Kind::slot, found);
                return;
            }
        }
        if (found && Py_TYPE(found)->tp_descr_get && Py_TYPE(found)->tp_descr_set) {
            store(type, Kind::data_descriptor, found);
        } else if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset > 0 &&
                   !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
            // nothing of the type's own takes precedence: an instance dict at
            // a fixed offset answers first (a managed dict can't be read so)
            store(type, Kind::instance_dict, found);
        } else {
            store(type, Kind::uncached, nullptr);
        }
    }

    void store(PyTypeObject* type, Kind kind, PyObject* found) {
        type_ = type;
        type_tag_ = type->tp_version_tag;
        kind_ = kind;
        found_ = found;
    }

    PyTypeObject* type_ = nullptr;
    unsigned int type_tag_ = 0;
    PyObject* owner_ = nullptr;
    unsigned int owner_tag_ = 0;
    Kind kind_ = Kind::none;
    Py_ssize_t slot_offset_ = 0;
    PyObject* found_ = nullptr;  // borrowed from the type's dict, see above
};

// `obj.name` for a name spelled in the source: the same read, with a cache
// of its own for every such name.
template <Literal L>
Ref getattr(PyObject* obj, Interned<L> name) {
    static AttributeCache cache;
    return cache.read(obj, name);
}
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

// `obj.name`, read now and called later, as the interpreter holds a method
// between LOAD_ATTR and CALL: the function and its instance, where the
// attribute is a plain method, else the attribute itself.
class Method {
public:
    Method(PyObject* obj, PyObject* name) {
        // An exact dict's `get` is always dict.get: no lookup to make.
        if (PyDict_CheckExact(obj) && name == "get"_id.get()) {
            dict_get_ = true;
            self_ = Ref::borrow(obj);
            return;
        }
        PyObject* found = nullptr;
        bool unbound = _PyObject_GetMethod(obj, name, &found) != 0;
        if (!found) throw Raised{};
        callable_ = Ref::steal(found);
        if (unbound) self_ = Ref::borrow(obj);
    }

    // What super's lookup found in a class dict after the class, for obj:
    // a method unbound, anything else through its __get__ as super gives it.
    static Method found_on_type(Ref found, PyObject* obj) {
        Method method;
        descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
        if (PyType_HasFeature(Py_TYPE(found.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            method.self_ = Ref::borrow(obj);
        } else if (get) {
            found = ok(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        }
        method.callable_ = std::move(found);
        return method;
    }

    template <class... A>
    Ref operator()(const A&... args) const {
        if constexpr (sizeof...(A) == 1) {
            if (dict_get_) return dict_get(as_object(args)...);
        }
        PyObject* stack[sizeof...(A) + 2] = {nullptr, self_.get(), as_object(args)...};
        return vectorcall(stack, sizeof...(A), nullptr);
    }

    // obj.name(*positional, k1=v1, ...), the keywords in the order named.
    template <Literal... K, class... V>
    Ref call_kw(std::initializer_list<PyObject*> positional, const V&... values) const {
        static_assert(sizeof...(K) == sizeof...(V) && sizeof...(K) > 0, "one value per keyword");
        constexpr std::size_t most_positional = 4;
        if (positional.size() > most_positional) raise(PyExc_SystemError, "too many positional arguments");
        PyObject* stack[2 + most_positional + sizeof...(V)] = {nullptr, self_.get()};
        std::size_t n = 2;
        for (PyObject* arg : positional) stack[n++] = arg;
        for (PyObject* value : {as_object(values)...}) stack[n++] = value;
        return vectorcall(stack, positional.size(), name_tuple<K...>());
    }

private:
    // stack[0] is free for the callee, stack[1] holds self when there is one.
    Ref vectorcall(PyObject** stack, std::size_t nargs, PyObject* kwnames) const {
        if (dict_get_) {
            Ref get = getattr(self_, "get"_id.get());
            return ok(PyObject_Vectorcall(get, stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        }
        if (self_) {
            return ok(PyObject_Vectorcall(callable_, stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames));
        }
        return ok(PyObject_Vectorcall(callable_, stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }

    Method() = default;

    // dict.get(key): the value, or None
    Ref dict_get(PyObject* key) const {
        PyObject* value = nullptr;
        if (ok(PyDict_GetItemRef(self_, key, &value)) == 0) return Ref::borrow(Py_None);
        return Ref::steal(value);
    }

    Ref callable_;
    Ref self_;
    bool dict_get_ = false;
};

// super(cls, obj).name, read as a method.  For the built-in super the
// lookup is made here, along obj's MRO after cls, as LOAD_SUPER_ATTR makes
// it: the super object would be dropped unseen.  Any other `super` is
// called with (cls, obj) and the attribute read from what it returns.
inline Method super_method(PyObject* super, PyObject* cls, PyObject* obj, PyObject* name) {
    PyTypeObject* obj_type = Py_TYPE(obj);
    bool plain = super == reinterpret_cast<PyObject*>(&PySuper_Type) && PyType_Check(cls) &&
                 PyType_IsSubtype(obj_type, reinterpret_cast<PyTypeObject*>(cls)) &&
                 !PyType_Check(obj) && name != "__class__"_id.get();
    if (plain && obj_type->tp_mro) {
        Ref mro = Ref::borrow(obj_type->tp_mro);
        Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
        Py_ssize_t i = 0;
        while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
        ++i;
        // When the rest of the MRO is the next class's own MRO, as with
        // single inheritance, the type's cached lookup walks the same dicts.
        if (i < n) {
            auto* next = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
            PyObject* rest = next->tp_mro;
            bool same_rest = rest && PyTuple_GET_SIZE(rest) == n - i;
            for (Py_ssize_t k = 0; same_rest && k < n - i; ++k) {
                same_rest = PyTuple_GET_ITEM(rest, k) == PyTuple_GET_ITEM(mro.get(), i + k);
            }
            if (same_rest) {
                if (PyObject* found = _PyType_Lookup(next, name)) {
                    return Method::found_on_type(Ref::borrow(found), obj);
                }
                if (PyErr_Occurred()) throw Raised{};
                i = n;  // not found along the rest: super's own error follows
            }
        }
        for (; i < n; ++i) {
            Ref dict = ok(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
            PyObject* found = nullptr;
            if (ok(PyDict_GetItemRef(dict, name, &found))) return Method::found_on_type(Ref::steal(found), obj);
        }
    }
    Ref proxy = call(super, cls, obj);
    return Method(proxy, name);
}

// obj.name(args...): read and called at once.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, const A&... args) {
    return Method(obj, name)(args...);
}

// The truth test of `if x:`.
inline bool truthy(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return ok(PyObject_IsTrue(obj)) != 0;
}

// Two exact strs compare by their characters alone.
inline bool same_text(PyObject* left, PyObject* right) {
    if (left == right) return true;
    Py_ssize_t length = PyUnicode_GET_LENGTH(left);
    if (length != PyUnicode_GET_LENGTH(right) || PyUnicode_KIND(left) != PyUnicode_KIND(right)) return false;
    return std::memcmp(PyUnicode_DATA(left), PyUnicode_DATA(right),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(left)) == 0;
}

// `left == right` truth-tested, as `if left == right:` does: no identity
// shortcut, so a host object's own __eq__ always runs.
inline bool equals(PyObject* left, PyObject* right) {
    if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) return same_text(left, right);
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
    // An exact tuple or list iterates over its own items, nothing else can run.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        return {Ref::borrow(PyTuple_GET_ITEM(value, 0)), Ref::borrow(PyTuple_GET_ITEM(value, 1))};
    }
    if (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 2) {
        return {Ref::borrow(PyList_GET_ITEM(value, 0)), Ref::borrow(PyList_GET_ITEM(value, 1))};
    }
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

// list(mapping.values())
inline Ref list_of_values(PyObject* mapping) {
    // An exact dict's `values` is always dict.values, and its view lists
    // the values in the dict's own order.
    if (PyDict_CheckExact(mapping)) return ok(PyDict_Values(mapping));
    return new_list_from(call_method(mapping, "values"_id));
}

// sequence[index] for an index that is a small constant.
template <long I>
Ref item_at(PyObject* sequence) {
    // An exact list or str answers from its own items, as
    // BINARY_SUBSCR_LIST_INT and BINARY_SUBSCR_STR_INT do.
    if (PyList_CheckExact(sequence) && I < PyList_GET_SIZE(sequence)) return Ref::borrow(PyList_GET_ITEM(sequence, I));
    if (PyUnicode_CheckExact(sequence) && I < PyUnicode_GET_LENGTH(sequence)) {
        return ok(PyUnicode_FromOrdinal(static_cast<int>(PyUnicode_READ_CHAR(sequence, I))));
    }
    return getitem(sequence, int_constant<I>());
}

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
