// The interpreter's periodic work, done between two turns of a C++ loop as
// the bytecode loop does it at a backward jump.
#pragma once

#include "ref.hpp"

// _Py_HandlePending is what the eval loop itself calls.  It is private but
// exported, and the only call that also raises an asynchronous exception set
// for this thread (PyThreadState_SetAsyncExc); the public calls cover only
// signals, pending calls on the main thread and the GIL hand-off.
extern "C" int _Py_HandlePending(PyThreadState* tstate);

namespace pyrt {

// Runs pending calls and signal handlers, lets another thread take the GIL
// when one asks for it, and raises an asynchronous exception set for this
// thread.
inline void periodic_work() {
    PyThreadState* tstate = PyThreadState_Get();
    if (tstate->eval_breaker != 0 && _Py_HandlePending(tstate) != 0) throw Raised{};
}

}  // namespace pyrt
