// Test-only module: the project-context pieces of a job, each callable alone.
// JSON values come back as their JSON text. Paths may be str or bytes.
#include "analysis/method_source.hpp"
#include "analysis/module_summary.hpp"
#include "services/import_analysis.hpp"
#include "services/file_system.hpp"
#include "services/import_instructions.hpp"
#include "services/project_structure.hpp"

#include "hook_module_setup.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

namespace {

// With nlohmann's default arguments the text is compact, with no indentation or spaces, so tests
// can compare it as a string.
std::string dump(const nlohmann::json& value) { return value.dump(); }

// A piece of the project scan run as a job runs it: in a walk, its relative
// paths taken against the working directory of the call.
template <class Piece>
auto walked(Piece piece) {
    qv::fs::WorkingDirectory cwd = qv::fs::working_directory();
    // The result starts value-initialized (false, empty or nullopt) and is assigned inside the
    // callback, which returns nothing, so the value has to be carried out through this captured
    // variable.
    decltype(piece()) result{};
    qv::fs::walk_interruptibly(cwd, {}, [&] { result = piece(); });
    return result;
}

}  // namespace

// prepare_hook_module comes first: if the one-time setup fails, it throws and the import fails,
// and the HostError translator is registered before any function below can raise.
PYBIND11_MODULE(_quorvel_testhooks_ctx, m) {
    prepare_hook_module();
    m.def("split_source_lines", [](const std::string& text) {
        std::vector<std::string> out;
        // The views point into `text`, a temporary converted from the Python argument that dies
        // with the call, so each line is copied into its own string before returning.
        for (std::string_view line : qv::split_source_lines(text)) out.emplace_back(line);
        return out;
    });
    m.def("extract_method_source", [](py::handle tree, const std::string& name, const std::vector<std::string>& lines) {
        // The views borrow from `lines`, which lives until the lambda returns, so they stay valid
        // for the whole extraction.
        std::vector<std::string_view> views(lines.begin(), lines.end());
        return qv::extract_method_source(tree, name, views);
    });
    m.def("method_source", [](const std::string& path, const std::string& name) {
        return qv::read_method_source(path, name);
    });
    m.def("find_project_root", [](const std::string& path) {
        return walked([&] { return qv::find_project_root(path); });
    });
    m.def("is_python_project_dir", [](const std::string& dir) {
        return walked([&] { return qv::is_python_project_dir(dir); });
    });
    m.def("build_directory_tree", [](const std::string& dir, int depth) -> std::optional<std::string> {
        // A nullopt from the tree builder reaches Python as None; any other tree comes back as its
        // JSON text.
        std::optional<nlohmann::json> tree = walked([&] { return qv::build_directory_tree(dir, depth); });
        if (!tree) return std::nullopt;
        return dump(*tree);
    });
    m.def("collect_package_modules", [](const std::string& dir, const std::string& root, int depth) {
        // The std::set removes duplicate module names and orders them, so the returned list is
        // sorted and unique; the pair becomes a Python (ok, names) tuple.
        std::set<std::string> names;
        bool ok = walked([&] { return qv::collect_package_modules(dir, root, names, depth); });
        return std::make_pair(ok, std::vector<std::string>(names.begin(), names.end()));
    });
    m.def("collect_package_roots", [](const std::string& dir, const std::string& root, int depth) {
        std::vector<std::string> names;
        bool ok = walked([&] { return qv::collect_package_roots(dir, root, names, depth); });
        // Unlike the module names, the roots keep the order and any duplicates in which the
        // collector appended them.
        return std::make_pair(ok, names);
    });
    m.def("build_import_context", [](const std::string& path) {
        return dump(walked([&] { return qv::build_import_context(path); }));
    });
    m.def("build_project_directory", [](const std::string& path, std::optional<std::string> content,
                                        std::optional<std::string> filename) {
        // The optional views point into `content` and `filename`, which outlive the walked call,
        // and None stays nullopt.
        std::optional<std::string_view> c, f;
        if (content) c = *content;
        if (filename) f = *filename;
        return dump(walked([&] { return qv::build_project_directory(path, c, f); }));
    });
    // The job's read of a file: its text, or the read's error text.
    m.def("read_in_working_directory", [](const std::string& path) -> py::object {
        qv::fs::WorkingDirectory cwd = qv::fs::working_directory();
        qv::ReadResult read = qv::read_source_file(path, cwd);
        // The error comes back as a bytes object, so a caller can tell a failed read from file
        // text by its type.
        if (read.text) return read.text;
        return py::bytes(read.error);
    });
    m.def("analyze_file_imports", [](const std::string& path, const std::string& target) {
        // This call and the two import builders below run directly, with no walk and no working
        // directory captured first.
        return dump(qv::analyze_file_imports(path, target));
    });
    m.def("known_symbol_statements", [](const std::string& symbol) {
        std::vector<std::string> out;
        for (std::string_view s : qv::known_symbol_statements(symbol)) out.emplace_back(s);
        return out;
    });
    m.def("build_import_instructions", [](const std::string& path, const std::string& method,
                                          const std::string& enhanced_imports) {
        // A malformed `enhanced_imports` text makes nlohmann::json::parse throw before the builder
        // runs, and the error reaches Python as an exception.
        return dump(qv::build_import_instructions(path, method, nlohmann::json::parse(enhanced_imports)));
    });
    m.def("build_module_import_analysis", [](const std::string& path) {
        return dump(qv::build_module_import_analysis(path));
    });
}
