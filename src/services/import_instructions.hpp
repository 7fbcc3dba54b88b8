// The import instructions of a job: the exact import lines a test file of the
// target needs, the test-framework lines, and a ready-made template.
#pragma once

#include "host/host.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace qv {

// From the job's enhanced imports (its "file_package_path",
// "method_required_imports" and "external_modules") and, when the file has a
// package path, the module analysis of the file (to import a method through
// its class). Host errors other than those of the module analysis are thrown.
nlohmann::json build_import_instructions(std::string_view file_path, std::string_view method,
                                         const nlohmann::json& enhanced_imports);
// The same with the file's module analysis already made.
nlohmann::json import_instructions(py::handle analysis, std::string_view method,
                                   const nlohmann::json& enhanced_imports);

}  // namespace qv
