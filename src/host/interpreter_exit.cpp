#include "host/interpreter_exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if PY_VERSION_HEX >= 0x030D0000
// Exported by the host, but no longer declared in its public headers.
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
#endif

namespace qv {

bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool is_signal_thread() { return _PyOS_IsMainThread() != 0; }

void park_thread() {
    // Signals go to the threads that still run, where they can be answered.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

// The interpreter may end the thread in the object's own code (a finalizer
// that gives the lock up): it parks inside the release.
void release_last_reference(PyObject* op) noexcept {
    host_code([op] { detail::host_decref(op); });
}

void deallocate_released(PyObject* op) noexcept {
    host_code([op] { _Py_Dealloc(op); });
}

void take_interpreter_lock(PyThreadState* state, bool signal_thread) {
    if (!signal_thread && interpreter_ending()) park_thread();
    host_code([state] { PyEval_RestoreThread(state); });
}

}  // namespace qv
