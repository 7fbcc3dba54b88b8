// Definition helpers and the FunctionRecord of a module-level function.
#pragma once

#include "host/host.hpp"

#include <string>
#include <vector>

namespace qv {

py::object extract_docstring(py::handle def_node);
py::object decorator_names(py::handle def_node);
std::string decorator_name(py::handle expr);
py::object base_class_names(py::handle bases);
std::string base_class_name(py::handle expr);

// Like decorator_names, also handing the names back natively for callers
// that test them (method kind, property flag).
py::object decorator_names(py::handle def_node, std::vector<std::string>& names);

// Builds the record of a function node and stores it in `functions` under its name.
void analyze_function(py::handle node, py::handle functions);

}  // namespace qv
