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
// parser, a node's property), stops it at once and parks the thread for
// good instead, as the host itself does from 3.14 on. The process then ends
// with its own exit status while the thread sleeps.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace qv {

// Whether the interpreter is finalizing. Safe without the lock.
bool interpreter_ending();

// Whether this is the thread that runs signal handlers (the main thread of
// the main interpreter). Call with the lock held.
bool is_signal_thread();

// Blocks this thread for good, holding no lock and touching nothing.
[[noreturn]] void park_thread();

// Runs `call`, code of the host's that may run Python code or take the
// interpreter lock: if the interpreter ends this thread inside it, the
// thread is parked right here, before any frame of the module unwinds.
//
// The unwinding carries no C++ object, so the handler's reference is bound
// to null, as the C++ runtime documents for catching it; UBSan's null check,
// which knows nothing of that, is off in the functions that catch it.
template <class Call>
[[gnu::no_sanitize("null")]] inline auto host_code(Call&& call) -> decltype(call()) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        park_thread();  // never leaves the handler, so the unwinding goes no further
    }
}

// Takes the interpreter lock back for `state` after PyEval_SaveThread
// (`signal_thread` is what is_signal_thread said before). Any other thread
// parks instead once the interpreter is finalizing, as its thread state may
// be gone; a thread the host would end on the way in parks too. The signal
// thread is the one that finalizes, and it always gets the lock.
void take_interpreter_lock(PyThreadState* state, bool signal_thread);

}  // namespace qv
