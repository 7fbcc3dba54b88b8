/*
 * Finds the root of a Python project from a file path and describes that project as JSON.
 * find_project_root comes first in both build_import_context and build_project_directory, and
 * every other scan runs below the root it returns. build_import_context gives one file's package
 * path and a suggested import prefix. build_project_directory gives a shallow tree, the important
 * files present, the packages (directories holding __init__.py), the import paths and the test
 * layout. The fixed name lists at the top drive each decision. A name that is not UTF-8 is
 * dropped, renamed or treated as matching nothing, depending on the scan.
 */
#include "services/project_structure.hpp"

#include "services/file_system.hpp"
#include "text/path_text.hpp"
#include "text/text_match.hpp"
#include "text/unicode_text.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace qv {

using nlohmann::json;

namespace {

using Names = std::initializer_list<std::string_view>;

// A directory holding any of these markers is only a candidate. is_python_project_dir must still
// accept it.
const Names kProjectRootMarkers = {
    ".git",        ".hg",           ".svn",                 "pyproject.toml", "setup.py",   "setup.cfg", "Pipfile",
    "poetry.lock", "requirements.txt", "requirements-dev.txt", "tox.ini",     "pytest.ini", ".flake8",   "mypy.ini",
};

// If the path text contains any of these words, as contains_any decides, the upward search stops
// and the current directory is tried instead.
const Names kProjectRootStopWords = {
    "venv", "env",    ".venv", ".env",  "virtualenv", "site-packages", "dist-packages", "__pycache__", "node_modules",
    "target", "build", "dist", "usr",  "opt",        "var",           "etc",           "home",        "Users",
};

const Names kVenvPathWords = {
    "venv", "env", ".venv", ".env", "virtualenv", "site-packages", "dist-packages", "__pycache__",
};

const Names kProjectLayoutEntries = {"src", "lib", "app", "tests", "test", "pyproject.toml", "setup.py"};

// Names starting with "." are skipped separately, so the list only needs the visible names.
const Names kTreeSkipNames = {"__pycache__", "node_modules", ".git", "venv", ".venv", "target", "build", "dist"};

const Names kTreeFileExtensions = {"py", "toml", "txt", "cfg", "ini", "yaml", "yml", "json"};

const Names kPackageScanSkipNames = {"__pycache__", ".git", "venv", ".venv", "node_modules", "target", "build",
                                         "dist"};

const Names kPackagePrefixCandidates = {"app", "src", "backend", "api", "main", "lib"};

const Names kPrefixScanSkipNames = {"tests", "test", "docs", "scripts", "tools", "venv", ".venv", "__pycache__"};

const Names kImportantProjectFiles = {
    "pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "requirements-dev.txt", "Pipfile",
    "poetry.lock",    "pytest.ini", "tox.ini", ".flake8",          "mypy.ini",             "manage.py",
    "app.py",         "main.py",  "__init__.py", "conftest.py",
};

const Names kImportantFileSubdirs = {"src", "app", "lib", "tests", "test"};

const Names kImportPathCandidates = {"src", "lib", "app"};

const Names kTestDirectoryNames = {"tests", "test", "testing"};

bool is_one_of(std::string_view s, Names names) {
    for (std::string_view n : names)
        if (s == n) return true;
    return false;
}

// The path as text, or nullopt when its bytes are not UTF-8.
std::optional<std::string_view> path_text(std::string_view path) {
    if (!unicode::is_valid_utf8(path)) return std::nullopt;
    return path;
}

// This checks existence only, so a file and a directory of that name both count.
bool holds(const std::string& dir, std::string_view name) { return fs::exists(paths::join(dir, name)); }

// A directory with a name ending in ".py" directly in it, or in one of the
// first ten entries of one of its sub-directories.
bool has_python_files_nearby(const std::string& dir) {
    // The scan stops at the first ".py" name. Each subdirectory has at most ten entries examined:
    // looked_at reaches 10 on the tenth non-matching entry and ends that inner listing.
    bool found = false;
    fs::ListOutcome listed = fs::for_each_entry(dir, [&](std::string_view name) {
        if (paths::has_py_extension(name)) {
            found = true;
            return false;
        }
        std::string sub = paths::join(dir, name);
        if (!fs::is_directory(sub)) return true;
        int looked_at = 0;
        fs::for_each_entry(sub, [&](std::string_view inner) {
            if (paths::has_py_extension(inner)) {
                found = true;
                return false;
            }
            return ++looked_at < 10;
        });
        return !found;
    });
    // A directory that cannot be opened counts as having no Python files nearby.
    return listed.opened && found;
}

bool has_own_python_file(const std::string& dir) {
    bool found = false;
    fs::for_each_entry(dir, [&](std::string_view name) {
        // found is overwritten on each entry. The listing stops as soon as it becomes true, so it
        // ends true only when a ".py" name was seen.
        found = paths::has_py_extension(name);
        return !found;
    });
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Project root

bool is_python_project_dir(const std::string& dir) {
    if (!has_python_files_nearby(dir)) return false;
    // A path that is not UTF-8 skips the venv-word rejection.
    if (auto text = path_text(dir); text && contains_any(*text, kVenvPathWords)) return false;
    // Any one layout entry is enough, for example a "tests" directory.
    for (std::string_view entry : kProjectLayoutEntries)
        if (holds(dir, entry)) return true;
    return has_own_python_file(dir);
}

std::optional<std::string> find_project_root(std::string_view path) {
    std::optional<std::string> start = fs::canonical(std::string(path));
    if (!start) return std::nullopt;
    std::string dir = *start;
    // For a file, the search starts at its directory.
    if (fs::is_regular_file(dir)) {
        std::optional<std::string> up = paths::parent(dir);
        if (!up) return std::nullopt;
        dir = *up;
    }
    // Level 1 is the start directory and the break fires after level 10 is checked, so at most ten
    // directories are examined.
    constexpr int kMostLevels = 10;
    for (int level = 1;; ++level) {
        std::optional<std::string_view> text = path_text(dir);
        if (text && contains_any(*text, kProjectRootStopWords)) break;
        // is_python_project_dir runs at most once per level, and only when some marker is present.
        std::optional<bool> project;  // the same answer for every marker of one level
        for (std::string_view marker : kProjectRootMarkers) {
            if (!holds(dir, marker)) continue;
            if (!project) project = is_python_project_dir(dir);
            if (*project) {
                // A matching directory whose path is not UTF-8 ends the search with nullopt
                // instead of going further up.
                if (!text) return std::nullopt;
                return std::string(*text);
            }
        }
        std::optional<std::string> up = paths::parent(dir);
        // When there is no parent, the search ends with nullopt and the current directory is not
        // tried.
        if (!up) return std::nullopt;
        if (level == kMostLevels) break;
        dir = std::move(*up);
    }
    std::optional<std::string> cwd = fs::current_directory();
    // The fallback directory must itself pass the project check and be UTF-8.
    if (!cwd || !is_python_project_dir(*cwd) || !path_text(*cwd)) return std::nullopt;
    return cwd;
}

// ---------------------------------------------------------------------------
// Tree and package scans

std::optional<json> build_directory_tree(const std::string& dir, int depth) {
    // The root is depth 0. Directories at depth 3 appear as null, so listings reach down to depth
    // 2.
    if (depth >= 3) return json(nullptr);
    json tree = json::object();
    fs::ListOutcome listed = fs::for_each_entry(dir, [&](std::string_view raw) {
        // Names that are not UTF-8 all use the key "unknown", so such entries write to the same
        // key. The child path still uses the raw bytes.
        std::string name = unicode::is_valid_utf8(raw) ? std::string(raw) : std::string("unknown");
        if (name.starts_with('.') || is_one_of(name, kTreeSkipNames)) return true;
        std::string child = paths::join(dir, raw);
        if (fs::is_directory(child)) {
            // A subdirectory whose listing failed is left out entirely.
            if (std::optional<json> sub = build_directory_tree(child, depth + 1)) tree[name] = std::move(*sub);
            return true;
        }
        std::optional<std::string_view> ext = paths::extension(name);
        // Files appear only with a listed extension. Directories always appear, possibly as an
        // empty object.
        if (ext && is_one_of(*ext, kTreeFileExtensions)) tree[name] = "file";
        return true;
    });
    // Any listing failure gives nullopt, and build_project_directory then omits "structure".
    if (!listed.opened || listed.entry_failed) return std::nullopt;
    return tree;
}

namespace {

// The dotted name of a package directory below the root: its relative path
// with "/" and "\" as "."; the empty text when that path is not UTF-8.
std::optional<std::string> package_name(const std::string& dir, const std::string& root) {
    // nullopt when dir does not lie below root.
    std::optional<std::vector<std::string_view>> rest = paths::strip_prefix(dir, root);
    if (!rest) return std::nullopt;
    std::string name = paths::from_components(*rest);
    // A path that is not UTF-8 is still recorded, as the empty string.
    if (!unicode::is_valid_utf8(name)) return std::string();
    for (char& c : name)
        if (c == '/' || c == '\\') c = '.';
    return name;
}

bool scan_packages(const std::string& dir, const std::string& root, int max_depth, int depth,
                   const std::function<void(std::string)>& record) {
    // Starting at depth 0 with a limit of 3, directories from depth 0 to 3 are listed. Packages
    // are found from one to four levels below the root, and to five with a limit of 4.
    if (depth > max_depth) return true;
    fs::ListOutcome listed = fs::for_each_entry(dir, [&](std::string_view raw) {
        std::string child = paths::join(dir, raw);
        if (!fs::is_directory(child)) return true;
        // A name that is not UTF-8 becomes empty, matches no skip name, and is scanned.
        std::string_view name = unicode::is_valid_utf8(raw) ? raw : std::string_view();
        if (is_one_of(name, kPackageScanSkipNames)) return true;
        if (holds(child, "__init__.py"))
            if (std::optional<std::string> package = package_name(child, root)) record(std::move(*package));
        // Recursion continues whether or not the child is a package, so packages nested under
        // plain directories are found. The nested result is ignored, so only the top listing
        // decides the return value.
        scan_packages(child, root, max_depth, depth + 1, record);
        return true;
    });
    return listed.opened && !listed.entry_failed;
}

}  // namespace

bool collect_package_modules(const std::string& dir, const std::string& root, std::set<std::string>& names,
                             int depth) {
    // The set removes duplicates and sorts names. collect_package_roots keeps discovery order and
    // scans one level deeper.
    return scan_packages(dir, root, 3, depth, [&](std::string name) { names.insert(std::move(name)); });
}

bool collect_package_roots(const std::string& dir, const std::string& root, std::vector<std::string>& names,
                           int depth) {
    return scan_packages(dir, root, 4, depth, [&](std::string name) { names.push_back(std::move(name)); });
}

// ---------------------------------------------------------------------------
// Import context

namespace {

bool is_test_path(std::string_view path) {
    // Both separator styles are checked, so "a\tests\b.py" counts as well as "a/tests/b.py".
    return contains(path, "/tests/") || contains(path, "\\tests\\") || contains(path, "/test/") ||
           contains(path, "\\test\\") || path.starts_with("test_") || contains(path, "_test.py");
}

// The first candidate directory of the root that is a package.
std::optional<std::string_view> main_package(const std::string& root) {
    for (std::string_view candidate : kPackagePrefixCandidates) {
        std::string dir = paths::join(root, candidate);
        // The first candidate in list order wins, so "app" beats "src" when both are packages.
        if (fs::exists(dir) && holds(dir, "__init__.py")) return candidate;
    }
    return std::nullopt;
}

// Where the tests of a project import its code from: its main package, else
// the first package directory of the root that holds no tests or tooling.
std::string test_import_prefix(const std::string& root) {
    if (std::optional<std::string_view> candidate = main_package(root)) return std::string(*candidate);
    std::string prefix;
    fs::for_each_entry(root, [&](std::string_view raw) {
        std::string dir = paths::join(root, raw);
        // The first package in listing order wins. Returning false stops the scan.
        if (!fs::is_directory(dir) || is_one_of(raw, kPrefixScanSkipNames) || !holds(dir, "__init__.py")) return true;
        // A name that is not UTF-8 leaves the prefix empty but still ends the scan.
        if (unicode::is_valid_utf8(raw)) prefix = raw;
        return false;
    });
    return prefix;
}

}  // namespace

json build_import_context(std::string_view file_path) {
    json context = json::object();
    // is_test_file is set even when no root is found.
    const bool is_test_file = is_test_path(file_path);
    context["is_test_file"] = is_test_file;
    std::optional<std::string> root = find_project_root(file_path);
    if (!root) return context;
    context["project_root"] = *root;
    // The path as passed, not its canonical form, is matched against the root. When it does not
    // start with the root, the context keeps only is_test_file and project_root.
    std::optional<std::vector<std::string_view>> rest = paths::strip_prefix(file_path, *root);
    if (!rest) return context;
    json package_path = json::array();
    std::string dotted;
    if (!rest->empty()) {
        // The last component (the file name) is dropped. For root/pkg/sub/mod.py the package path
        // is ["pkg", "sub"] and the dotted name is "pkg.sub".
        rest->pop_back();
        std::string directory = paths::from_components(*rest);
        // A directory path that is not UTF-8 leaves both the list and the dotted name empty.
        if (unicode::is_valid_utf8(directory)) {
            for (std::string_view piece : *rest) {
                if (!dotted.empty()) dotted.push_back('.');
                dotted.append(piece);
                package_path.push_back(std::string(piece));
            }
        }
    }
    context["file_package_path"] = std::move(package_path);
    context["suggested_import_prefix"] = is_test_file ? test_import_prefix(*root) : dotted;
    return context;
}

// ---------------------------------------------------------------------------
// Project directory description

namespace {

json important_files(const std::string& root) {
    json found = json::array();
    // Files are listed at the root first, then inside each existing subdirectory as the joined
    // "sub/name".
    for (std::string_view name : kImportantProjectFiles)
        if (holds(root, name)) found.push_back(std::string(name));
    for (std::string_view sub : kImportantFileSubdirs) {
        std::string dir = paths::join(root, sub);
        if (!fs::exists(dir)) continue;
        for (std::string_view name : kImportantProjectFiles)
            if (holds(dir, name)) found.push_back(paths::join(sub, name));
    }
    return found;
}

json import_paths(const std::string& root) {
    json found = json::array();
    for (std::string_view name : kImportPathCandidates)
        if (holds(root, name)) found.push_back(std::string(name));
    // When any candidate directory exists, the ".py" fallback is skipped.
    if (!found.empty()) return found;
    fs::for_each_entry(root, [&](std::string_view name) {
        // A single "." is added only when a ".py" regular file sits directly in the root.
        if (!paths::has_py_extension(name) || !fs::is_regular_file(paths::join(root, name))) return true;
        found.push_back(".");
        return false;
    });
    return found;
}

json test_structure(const std::string& root) {
    json directories = json::array();
    bool has_conftest = holds(root, "conftest.py");
    for (std::string_view name : kTestDirectoryNames) {
        std::string dir = paths::join(root, name);
        if (!fs::is_directory(dir)) continue;
        directories.push_back(std::string(name));
        // A conftest.py in the root or in any test directory counts.
        if (!has_conftest) has_conftest = holds(dir, "conftest.py");
    }
    json structure = json::object();
    structure["test_directories"] = std::move(directories);
    structure["has_conftest"] = has_conftest;
    // pyproject.toml counts as pytest configuration whatever its contents.
    structure["has_pytest_config"] = holds(root, "pytest.ini") || holds(root, "pyproject.toml");
    return structure;
}

json python_import_info(const std::string& root) {
    std::vector<std::string> roots;
    // The success flag is ignored, so a partial list from a failed listing is still reported.
    collect_package_roots(root, root, roots, 0);
    json info = json::object();
    info["package_roots"] = roots;
    if (std::optional<std::string_view> main = main_package(root)) info["main_package"] = std::string(*main);
    info["import_style"] = "absolute";
    info["test_structure"] = test_structure(root);
    return info;
}

}  // namespace

json build_project_directory(std::string_view file_path, std::optional<std::string_view> dependency_content,
                             std::optional<std::string_view> dependency_filename) {
    std::optional<std::string> root = find_project_root(file_path);
    // Without a root, the whole description is JSON null.
    if (!root) return json(nullptr);
    json project = json::object();
    project["root_path"] = *root;
    if (std::optional<json> tree = build_directory_tree(*root, 0)) project["structure"] = std::move(*tree);
    project["important_files"] = important_files(*root);
    std::set<std::string> modules;
    collect_package_modules(*root, *root, modules, 0);
    project["python_modules"] = modules;
    project["import_paths"] = import_paths(*root);
    project["python_import_info"] = python_import_info(*root);
    // The filename is included only together with content. A filename on its own is dropped.
    if (dependency_content) {
        json dependencies = json::object();
        dependencies["content"] = std::string(*dependency_content);
        if (dependency_filename) dependencies["filename"] = std::string(*dependency_filename);
        project["dependencies"] = std::move(dependencies);
    }
    return project;
}

}  // namespace qv
