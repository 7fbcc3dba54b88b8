// The dotted text of an expression, the call name every walker and detector
// reads.
#pragma once

#include "host/host.hpp"

#include <string>

namespace qv {

// An expression as dotted text: names and attribute chains, "unknown" otherwise.
std::string dotted_name(py::handle node);

}  // namespace qv
