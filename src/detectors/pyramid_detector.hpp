// Pyramid views among module-level functions.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

void detect_pyramid_view(const FunctionFacts& facts, py::handle record);

}  // namespace qv
