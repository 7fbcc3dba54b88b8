// Flask views, request hooks, template helpers and Flask-RESTful/RESTX
// resource methods of a module-level function.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// Writes "flask_info" and "is_flask" True when a decorator marks the function
// as Flask code, else only "is_flask" False.
void detect_flask_view(const FunctionFacts& facts, py::handle record);

}  // namespace qv
