// Running native work with the interpreter lock released, so that other
// Python threads go on while this one waits (on the network, for example).
#pragma once

#include "host/host.hpp"
#include "host/interpreter_exit.hpp"

#include <functional>
#include <utility>

namespace qv {

// Asked by work that waits without the lock, every so often. On the thread
// that runs signal handlers it takes the lock back for a moment and runs
// them; true when they raised (KeyboardInterrupt from Ctrl-C, say): the work
// should stop, and the exception is raised once the lock is back for good.
// Without it, a wait that never ends could be ended only by killing the
// process. Handlers run on that thread alone, so on any other thread it
// neither takes nor needs the lock: it only parks the thread once the
// interpreter is finalizing, so that the work touches nothing more while the
// process ends.
using InterruptCheck = std::function<bool()>;

// Runs `work(check)` without the interpreter lock, `check` being the
// InterruptCheck above; raises what the signal handlers raised, if they did,
// after `work` has returned.
template <class Work>
auto without_interpreter_lock_interruptible(Work&& work) -> decltype(work(std::declval<const InterruptCheck&>())) {
    struct Released {
        PyThreadState* state;
        bool signal_thread;
        bool raised = false;
    } released{nullptr, is_signal_thread()};
    released.state = PyEval_SaveThread();
    const InterruptCheck check = [&released] {
        if (released.raised) return true;
        if (!released.signal_thread) {
            if (interpreter_ending()) park_thread();
            return false;
        }
        take_interpreter_lock(released.state, true);
        // The exception stays set in the thread's state while the lock is
        // released again; nothing runs Python code on it meanwhile.
        released.raised = host_code([] { return PyErr_CheckSignals(); }) < 0;
        released.state = PyEval_SaveThread();
        return released.raised;
    };
    auto result = [&] {
        struct Relock {
            Released& r;
            ~Relock() { take_interpreter_lock(r.state, r.signal_thread); }
        } relock{released};
        return std::forward<Work>(work)(check);
    }();
    if (released.raised) throw_host_error();
    return result;
}

// Runs `work` without the interpreter lock and takes the lock back however
// `work` ends. `work` must not touch any Python object.
template <class Work>
auto without_interpreter_lock(Work&& work) -> decltype(work()) {
    return without_interpreter_lock_interruptible([&](const InterruptCheck&) { return work(); });
}

}  // namespace qv
