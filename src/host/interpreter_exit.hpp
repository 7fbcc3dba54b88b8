// Threads that are inside the module when the interpreter ends.
//
// From 3.11 to 3.13, a thread other than the finalizing one that takes the
// interpreter lock once finalization has begun is ended on the spot with
// pthread_exit, which unwinds the thread's stack as a forced exception. Run
// through C++ frames, that unwinding drops references without the lock,
// reaches noexcept destructors (std::terminate) and catch-all handlers that
// must not swallow it (abort). So no such unwinding may pass a frame of this
// module: every place where this thread takes the lock, or runs code that
// may give the lock up and take it again (any Python code, the host's
// parser, a node's property, the finalizer of an object the module lets go
// of), stops it at once and parks the thread for good instead, as the host
// itself does from 3.14 on. The process then ends with its own exit status
// while the thread sleeps.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <utility>

// The release of a reference is rerouted below, for pybind11's holders too:
// its headers must see the rerouted form, in every unit alike.
#ifdef PYBIND11_VERSION_MAJOR
#error "host/interpreter_exit.hpp must be included before any pybind11 header"
#endif

namespace qv {

// Whether the interpreter is finalizing. Safe without the lock.
bool interpreter_ending();

// Whether this is the thread that runs signal handlers (the main thread of
// the main interpreter). Call with the lock held.
bool is_signal_thread();

// Blocks this thread for good, holding no lock and touching nothing.
[[noreturn]] void park_thread();

// Runs `call`, a call of the host's C API alone that may run Python code or
// take the interpreter lock: if the interpreter ends this thread inside it,
// the thread is parked right here, before any frame of the module unwinds.
// No C++ exception comes out of the host's C code, so whatever arrives at the
// handler is that unwinding. (Caught as such, it would bind the handler's
// reference to null, as the C++ runtime does for an unwinding that carries
// no C++ object; sanitizers take that for a fault.)
template <class Call>
[[gnu::always_inline]] inline auto host_code(Call&& call) -> decltype(call()) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        park_thread();  // never leaves the handler, so the unwinding goes no further
    }
}

// Where the unwinding is caught beside C++ exceptions, by its own type: the
// handler's reference is bound to null by design, which UBSan's null check
// would stop on, so these functions are neither checked nor inlined into
// checked ones.
#define QV_CATCHES_THREAD_END [[gnu::no_sanitize("null"), gnu::noinline]]

// Takes the interpreter lock back for `state` after PyEval_SaveThread
// (`signal_thread` is what is_signal_thread said before). Any other thread
// parks instead once the interpreter is finalizing, as its thread state may
// be gone; a thread the host would end on the way in parks too. The signal
// thread is the one that finalizes, and it always gets the lock.
void take_interpreter_lock(PyThreadState* state, bool signal_thread);

// Releasing a reference runs Python code when it is the last one: a
// finalizer (__del__), a weakref callback, or those of what the object held.
// That code may give the lock up, and the host may end the thread when it
// takes it back. Releases happen in destructors, which are noexcept, where
// that unwinding would end the process. So every release of the module (its
// own and pybind11's, through the macros below) counts down as the host
// does and hands an object whose count reaches 0 to `deallocate_released`,
// which parks the thread as host_code does.
namespace detail {
inline void host_decref(PyObject* op) { Py_DECREF(op); }  // the host's own, defined before the macros change
}  // namespace detail

// The host's own release of the last reference (from a count of 1), or its
// deallocation of an object whose count has reached 0, as host code.
void release_last_reference(PyObject* op) noexcept;
void deallocate_released(PyObject* op) noexcept;

inline void release_reference(PyObject* op) noexcept {
#if defined(Py_REF_DEBUG) || defined(Py_GIL_DISABLED)
    if (Py_REFCNT(op) == 1) release_last_reference(op);
    else detail::host_decref(op);
#else
    // The host's own count-down, the deallocation sent on.
#if PY_VERSION_HEX >= 0x030C0000
    if (_Py_IsImmortal(op)) return;
#endif
    if (--op->ob_refcnt == 0) deallocate_released(op);
#endif
}

inline void release_reference_if_any(PyObject* op) noexcept {
    if (op) release_reference(op);
}

// Clearing an error releases the exception, which may be the last reference
// to an object of the program's own (an exception a node's code raised): the
// error is taken from the host and released as above.
inline void clear_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    release_reference_if_any(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    release_reference_if_any(traceback);
    release_reference_if_any(value);
    release_reference_if_any(type);
#endif
}

}  // namespace qv

#define PyErr_Clear() ::qv::clear_error()
// Py_CLEAR, Py_SETREF and Py_XSETREF expand to these too.
#undef Py_DECREF
#define Py_DECREF(op) ::qv::release_reference(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::qv::release_reference_if_any(_PyObject_CAST(op))
