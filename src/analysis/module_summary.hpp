// The job's summary of a module's imports and constants.
#pragma once

#include "host/host.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace qv {

// "import_dependencies" when the module analysis of the file has its imports,
// and "module_quality" when it has its imports and constants; {} for a file
// that cannot be read or parsed. Host errors of the analysis are thrown.
nlohmann::json build_module_import_analysis(std::string_view file_path);
// The same from the file's module analysis already made.
nlohmann::json module_import_analysis(py::handle analysis);

}  // namespace qv
