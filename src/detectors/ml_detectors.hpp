// Machine-learning library use of a module-level function.
#pragma once

#include "host/host.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The call names (dotted_name of "func") of the calls that are the values of
// a body's top-level statements, in statement order. Gathered once per
// function so that every detector reading them shares one scan.
struct TopLevelCalls {
    std::vector<std::string> names;
};
TopLevelCalls top_level_calls(py::handle func_node);

void detect_tensorflow_use(py::handle node, std::string_view name, py::handle record);
void detect_pytorch_use(py::handle node, std::string_view name, py::handle record);
void detect_sklearn_use(py::handle node, std::string_view name, py::handle record);
void detect_transformers_use(py::handle node, std::string_view name, py::handle record);
void detect_mltracking_use(py::handle node, std::string_view name, py::handle record);

// The same detectors over calls already gathered.
void detect_tensorflow_use(const TopLevelCalls& calls, std::string_view name, py::handle record);
void detect_pytorch_use(const TopLevelCalls& calls, std::string_view name, py::handle record);
void detect_sklearn_use(const TopLevelCalls& calls, std::string_view name, py::handle record);
void detect_transformers_use(const TopLevelCalls& calls, std::string_view name, py::handle record);
void detect_mltracking_use(const TopLevelCalls& calls, std::string_view name, py::handle record);

}  // namespace qv
