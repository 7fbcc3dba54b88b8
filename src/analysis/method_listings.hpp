// The method listings of a file: names of functions and methods, and the
// number of test functions.
#pragma once

#include "host/host.hpp"

#include <string_view>

namespace qv {

py::object get_method_names(std::string_view file_path);
py::object count_test_methods(std::string_view file_path);

}  // namespace qv
