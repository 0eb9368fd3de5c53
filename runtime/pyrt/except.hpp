// The part of an `except` clause that C code has to do by hand: while the
// handler runs, the caught exception is the one being handled (what
// sys.exception() answers, and the __context__ of anything raised meanwhile);
// afterwards the caller's handled exception is back, however the handler ends.
#pragma once

#include "ref.hpp"

namespace pyrt {

class HandlingException {
public:
    explicit HandlingException(PyObject* caught) : outer_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(caught);
    }
    ~HandlingException() { PyErr_SetHandledException(outer_.get()); }

    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    Ref outer_;
};

// Takes the exception being raised out of the error indicator.
inline Ref take_raised_exception() { return Ref::steal(PyErr_GetRaisedException()); }

// Raises `exc` again, the very object, with its traceback and context as they are.
[[noreturn]] inline void reraise(Ref exc) {
    PyErr_SetRaisedException(exc.release());
    throw Raised{};
}

// CHECK_EXC_MATCH: `except cls` with a value that must be a class derived
// from BaseException; the match walks the MRO and asks no metaclass hook.
inline bool exception_matches(PyObject* exc, PyObject* cls) {
    if (!PyExceptionClass_Check(cls)) {
        raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    }
    return PyType_IsSubtype(Py_TYPE(exc), reinterpret_cast<PyTypeObject*>(cls)) != 0;
}

}  // namespace pyrt
