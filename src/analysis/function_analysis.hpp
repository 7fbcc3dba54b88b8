// The FunctionRecord of a module-level function.
#pragma once

#include "host/host.hpp"

namespace qv {

// Builds the record of a function node and stores it in `functions` under its name.
void analyze_function(py::handle node, py::handle functions);

}  // namespace qv
