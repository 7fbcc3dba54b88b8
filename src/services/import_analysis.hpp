// The import analysis of a job: every import of the file as a record, its
// local, standard-library and external modules, and the import statements a
// test of the target needs.
#pragma once

#include "host/host.hpp"
#include "services/import_resolver.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The enhanced imports of a job. Never fails for the file's sake: an
// unreadable file counts as empty source, and a failed parse or an ordinary
// host error of the walks gives the object with the root and empty values.
// Interrupts, exits, memory errors and too deep nesting are thrown.
nlohmann::json analyze_file_imports(std::string_view file_path, std::string_view target);
// The same from the file's source text and parsed module already at hand:
// `source` null for an unreadable file, `tree` null for a failed parse.
nlohmann::json analyze_file_imports(std::string_view file_path, std::string_view target, py::handle source,
                                    py::handle tree);

// The import statements of a test of `target`: those of the names its
// parameter and return annotations mention (from the file's own imports and
// from the known symbols), and the import of the target from the file's
// module, sorted without repeats. Host errors are thrown.
std::vector<std::string> required_import_statements(const ImportAnalysisContext& context, py::handle module,
                                                    std::string_view target, const nlohmann::json& file_imports);

// The statements that import a well-known symbol, in table order (none for an
// unknown symbol; two for a symbol that several libraries export).
std::vector<std::string_view> known_symbol_statements(std::string_view symbol);

}  // namespace qv
