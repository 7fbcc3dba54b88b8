// Machine-learning library use of a module-level function.
#pragma once

#include "detectors/function_facts.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// These five take the same arguments as detect_pyramid_view and detect_sanic_route: one function's
// gathered facts, and the record their findings are written into.
void detect_tensorflow_use(const FunctionFacts& facts, py::handle record);
void detect_pytorch_use(const FunctionFacts& facts, py::handle record);
void detect_sklearn_use(const FunctionFacts& facts, py::handle record);
void detect_transformers_use(const FunctionFacts& facts, py::handle record);
void detect_mltracking_use(const FunctionFacts& facts, py::handle record);

}  // namespace qv
