// Running native work with the interpreter lock released, so that other
// Python threads go on while this one waits (on the network, for example).
#pragma once

#include <Python.h>

#include <utility>

namespace qv {

// Runs `work` without the interpreter lock and takes the lock back however
// `work` ends. `work` must not touch any Python object.
template <class Work>
auto without_interpreter_lock(Work&& work) -> decltype(work()) {
    struct Relock {
        PyThreadState* state;
        ~Relock() { PyEval_RestoreThread(state); }
    } relock{PyEval_SaveThread()};
    return std::forward<Work>(work)();
}

}  // namespace qv
