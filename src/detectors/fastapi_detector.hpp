// FastAPI path operations, WebSocket endpoints, middleware, event and
// exception handlers of a module-level function.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// Writes "fastapi_info" and "is_fastapi" True when a decorator marks the
// function as FastAPI code, else only "is_fastapi" False.
void detect_fastapi_route(const FunctionFacts& facts, py::handle record);

}  // namespace qv
