// Tornado request-handler code in a module-level function.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

void detect_tornado_handler(const FunctionFacts& facts, py::handle record);

}  // namespace qv
