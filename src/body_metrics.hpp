// The BodyMetrics record of one function or method body, built by the
// statement and expression walkers and the quality, security, pattern and
// data-flow walkers.
#pragma once

#include "host.hpp"

#include <string_view>

namespace qv {

py::object analyze_body(py::handle func_node, std::string_view name);

}  // namespace qv
