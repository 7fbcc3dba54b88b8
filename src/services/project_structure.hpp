// A source file's place in its project: the project root, the project's tree
// and packages, the import context of the file and the project description
// sent with a job. Plain C++ over the file system; nothing here raises.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The canonical root directory of the Python project that `path` (a file or a
// directory) belongs to, found by climbing towards "/" looking for marker
// files, else the working directory when that is a project directory.
std::optional<std::string> find_project_root(std::string_view path);

// Python files directly in `dir` or one level below it, no virtual-environment
// word in its path, and a usual project layout.
bool is_python_project_dir(const std::string& dir);

// The directory's listed names (sub-directories as nested objects, null at
// depth 3, files with a known extension as "file"); nullopt when `dir` or one
// of its entries cannot be read.
std::optional<nlohmann::json> build_directory_tree(const std::string& dir, int depth);

// Dotted names of package directories below `root` (one to four levels down
// from a walk started with depth 0 at the root). False when `dir` itself or
// one of its entries cannot be read; what was added before stays added.
bool collect_package_modules(const std::string& dir, const std::string& root, std::set<std::string>& names,
                             int depth);

// The same walk one level deeper, in walk order (a package before what it holds).
bool collect_package_roots(const std::string& dir, const std::string& root, std::vector<std::string>& names,
                           int depth);

// The file's import context: "is_test_file", then "project_root",
// "file_package_path" and "suggested_import_prefix" as far as they are known.
nlohmann::json build_import_context(std::string_view file_path);

// The project description of a job, or null when the file lies in no project.
// "dependencies" is added only when `dependency_content` is given.
nlohmann::json build_project_directory(std::string_view file_path,
                                       std::optional<std::string_view> dependency_content,
                                       std::optional<std::string_view> dependency_filename);

}  // namespace qv
