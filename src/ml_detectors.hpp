// Machine-learning library use of a module-level function.
#pragma once

#include "host.hpp"

#include <string_view>

namespace qv {

// Each of these five, as defined, raises NotImplementedError naming itself and leaves the record
// untouched.
void detect_tensorflow_use(py::handle node, std::string_view name, py::handle record);
void detect_pytorch_use(py::handle node, std::string_view name, py::handle record);
void detect_sklearn_use(py::handle node, std::string_view name, py::handle record);
void detect_transformers_use(py::handle node, std::string_view name, py::handle record);
void detect_mltracking_use(py::handle node, std::string_view name, py::handle record);

}  // namespace qv
