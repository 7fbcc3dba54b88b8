// The import analysis of a job: every import of the file as a record, its
// local, standard-library and external modules, and the import statements a
// test of the target needs.
#pragma once

#include "host/host.hpp"
#include "host/python_source.hpp"
#include "services/file_system.hpp"
#include "services/import_resolver.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What the import analysis of a file reads from its syntax tree, with the
// interpreter lock held; the rest of the analysis is plain C++ over it and
// over the file system, and runs without the lock.
struct FileImportFacts {
    bool walked = false;  // false: the parse or the walks failed
    std::vector<ImportFact> imports;
    // The target's definition, when found: the name a test imports to reach
    // it, and the names its parameter and return annotations mention.
    std::optional<std::string> definition_import_name;
    std::set<std::string> signature_names;
};

// From the file's source text and parsed module: `source` null for an
// unreadable file (which counts as empty source), `tree` null for a failed
// parse. A failed parse or an ordinary host error of the walks leaves
// `walked` false; interrupts, exits, memory errors and too deep nesting are
// thrown.
FileImportFacts read_file_import_facts(std::string_view target, py::handle source, py::handle tree);

// The enhanced imports of a job: every import of the file as a record, its
// local, standard-library and external modules, and the import statements a
// test of the target needs (sorted, without repeats: those of the names its
// annotations mention, from the file's own imports and from the known
// symbols, and the import of the target from the file's module). Facts that
// were not walked give the object with the root and empty values.
nlohmann::json resolve_file_imports(std::string_view file_path, std::string_view target,
                                    const FileImportFacts& facts);

// Both steps from the file itself, its relative paths taken against the
// working directory of the call. Never fails for the file's sake.
nlohmann::json analyze_file_imports(std::string_view file_path, std::string_view target);

// Reads the file at `file_path` taken against `cwd`, so that it is the file
// that a walk against `cwd` describes. A path that names nothing there names
// nothing in the walk either: its read fails, saying why.
ReadResult read_source_file(std::string_view file_path, fs::WorkingDirectory& cwd);

// The statements that import a well-known symbol, in table order (none for an
// unknown symbol; two for a symbol that several libraries export).
std::vector<std::string_view> known_symbol_statements(std::string_view symbol);

}  // namespace qv
