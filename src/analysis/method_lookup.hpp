// The analysis of one function or method of a file, found by name.
#pragma once

#include "host/host.hpp"

#include <string_view>

namespace qv {

py::object find_method_analysis(std::string_view file_path, std::string_view method_name);
// The same result picked out of a module analysis already made.
py::object pick_method_analysis(py::handle analysis, std::string_view method_name);

}  // namespace qv
