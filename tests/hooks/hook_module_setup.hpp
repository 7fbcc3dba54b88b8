// What each test hook module does at import, as the module itself does: the
// one-time setup of the compiled sources, and host errors raised as the
// Python exceptions they carry.
#pragma once

#include "host/host.hpp"

#include <pybind11/pybind11.h>

#include <exception>

inline void prepare_hook_module() {
    if (!qv::prepare_at_import()) throw py::error_already_set();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (qv::HostError& e) {
            e.restore();
        }
    });
}
