// Import records of one source file, their resolution to files of the
// project, and the walks that find a target definition and the names its
// annotations mention.
#pragma once

#include "host/host.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One import analysis: paths as the caller wrote them (a relative path stays
// relative and is resolved against the working directory).
struct ImportAnalysisContext {
    std::string file_path;  // as passed
    std::string root;       // the nearest directory above the file holding a marker
    std::string package;    // the file's dotted package below the root
};

ImportAnalysisContext make_import_analysis_context(std::string_view file_path);

// The directories of the file's path below `root`, dotted; "" when `root` is
// not a leading part of the path.
std::string package_path_of_file(std::string_view file_path, std::string_view root);

// The file of a dotted module under `root` (root/a/b.py for a.b when root/a is
// no package, ...), or nullopt.
std::optional<std::string> resolve_module_path(std::string_view root, std::string_view module);
bool is_local_module(std::string_view root, std::string_view module);
bool is_stdlib_module(std::string_view module);

nlohmann::json build_import_record(std::string_view root, std::string_view module,
                                   std::optional<std::string_view> alias, unsigned long long line);
nlohmann::json build_from_import_record(std::string_view root, std::optional<std::string_view> module,
                                        std::string_view name, std::optional<std::string_view> alias,
                                        unsigned long long line, unsigned long long level);

// One name that an import statement of the module's bodies binds, as the
// syntax tree gives it: read with the interpreter lock held, and resolved to
// the project's files afterwards, without it.
struct ImportFact {
    bool from_import = false;
    std::optional<std::string> module;  // from-imports: the module as written (none in "from . import n")
    std::string name;                   // import a.b: "a.b"; from m import n: "n"
    std::optional<std::string> alias;
    unsigned long long line = 0;
    unsigned long long level = 0;  // from-imports: the leading dots
};

// The imports of the module's bodies, in walk order. Host errors are thrown.
std::vector<ImportFact> collect_import_facts(py::handle module);

// Their records, keyed by import key (import a.b: "a.b"; from m import n:
// "m.n"); a later import of the same key replaces the earlier one. Plain
// C++ over the file system.
nlohmann::json import_records(const ImportAnalysisContext& context, const std::vector<ImportFact>& imports);

// The first definition named `name` in a depth-first search of every "body"
// under `node`, with the name a test imports to reach it: the outermost
// definition around it (a method's class), or its own name at module level.
// A host error only when `node` itself cannot be read.
struct FoundDefinition {
    py::object node;
    std::string import_name;
};
std::optional<FoundDefinition> find_function_node(py::handle node, std::string_view name);

// The names an annotation mentions: names, attribute names and the values
// they hang on, subscripts and their parameters, and string annotations whole.
void collect_annotation_names(py::handle annotation, std::set<std::string>& names);

}  // namespace qv
