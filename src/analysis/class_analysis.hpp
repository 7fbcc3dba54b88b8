// The ClassRecord of a module-level class, its MethodRecords included.
#pragma once

#include "host/host.hpp"

namespace qv {

// Builds the record of a class node and stores it in `classes` under its name.
void analyze_class(py::handle node, py::handle classes);

}  // namespace qv
