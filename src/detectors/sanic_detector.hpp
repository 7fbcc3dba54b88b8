// Sanic routes and handlers of a module-level function, found twice: by
// their decorators, and by other decorator tests or Sanic calls in the body.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// Decorator form: writes "sanic_info" (route, WebSocket, middleware,
// listener, exception and static-file decorators) and "is_sanic" True, else
// only "is_sanic" False.
void detect_sanic_route(const FunctionFacts& facts, py::handle record);

// Body form, run later: writes "sanic_info" (the handler description) and
// "is_sanic" True, else only "is_sanic" False. Keys already in the record keep
// their place, so it decides the final "is_sanic" and, when it finds
// something, what "sanic_info" holds.
void detect_sanic_handler(const FunctionFacts& facts, py::handle record);

}  // namespace qv
