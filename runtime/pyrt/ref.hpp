// Owning references and the error convention shared by the three modules.
//
// A C API call that fails leaves its exception in the interpreter's error
// indicator; `ok()` turns that failure into a thrown `Raised`, which carries
// nothing.  The exception itself stays where CPython put it, unfetched, so it
// reaches the caller with its identity, traceback and context untouched.
// Every entry point called from C catches `Raised` and answers NULL or -1.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "these modules are written for CPython 3.13"
#endif

namespace pyrt {

// Thrown only while the interpreter's error indicator holds an exception.
struct Raised {};

// Owns one strong reference, or none.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) noexcept { return steal(Py_XNewRef(p)); }

    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_ = nullptr;
};

// A new reference, or `Raised` when the call that made it failed.
inline Ref ok(PyObject* result) {
    if (!result) throw Raised{};
    return Ref::steal(result);
}

// A status of 0 or more, or `Raised` when the call failed (-1).
inline int ok(int status) {
    if (status < 0) throw Raised{};
    return status;
}

// Raise `type(message)` as PyErr_SetString does, then unwind.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Raised{};
}

template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    throw Raised{};
}

// Runs `body` for a caller that speaks C: a Python result comes back as a new
// reference, a failure as NULL with the error indicator set.
template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        return std::forward<F>(body)().release();
    } catch (const Raised&) {
        return nullptr;
    } catch (...) {
        // Only std::bad_alloc can come from the C++ side of these modules.
        return PyErr_NoMemory();
    }
}

// The same for a slot that answers a status: 0, or -1 on failure.
template <class F>
int boundary_status(F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return 0;
    } catch (const Raised&) {
        return -1;
    } catch (...) {
        PyErr_NoMemory();
        return -1;
    }
}

}  // namespace pyrt
