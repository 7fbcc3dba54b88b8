// ClassRecord and MethodRecord of module-level classes, with class metrics.
#pragma once

#include "host/host.hpp"

namespace qv {

void analyze_method(py::handle node, py::handle methods, py::handle constructor_params,
                    py::handle instance_attributes);

// Builds the record of a class node and stores it in `classes` under its name.
void analyze_class(py::handle node, py::handle classes);

}  // namespace qv
