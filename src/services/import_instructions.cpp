/*
 * Builds the JSON a test writer follows: the exact application imports of a target, the stock
 * test-framework imports and a ready-made import template. It reads the output of
 * resolve_file_imports (its package path, required imports and external modules) and, through a
 * module analysis, chooses how the target itself is imported. The two entry points differ only in
 * where that analysis comes from: build_import_instructions runs analyze_file on demand, while
 * import_instructions is handed an analysis object.
 */
#include "services/import_instructions.hpp"

#include "analysis/module_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace qv {

using nlohmann::json;

namespace {

// These lines always come first in the framework list and in the template, in this order.
constexpr std::string_view kTestFrameworkImportLines[] = {
    "import unittest",
    "from unittest.mock import Mock, patch, MagicMock",
    "import pytest",
};

// An external module gets its own "import" line only when its name is listed here. Other external
// modules are left out of the framework lines.
constexpr std::string_view kCommonExternalModules[] = {
    "requests", "json", "datetime", "os", "sys", "pathlib", "asyncio", "typing", "dataclasses", "enum", "collections",
};

// Takes the line by value so a new line can be moved in. Existing order is kept.
void add_unique(std::vector<std::string>& lines, std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
}

// The import of the target from its package: through the first top-level
// class that defines it, else as a top-level function, else the package.
// `analysis_of` gives the module analysis, or null when it failed.
//
// Every dict and key read here is held while it is in use: a membership test
// runs the __eq__ of a method name from the tree (a str subclass), and that
// code may empty or drop any of these records.
template <class AnalysisOf>
std::string primary_statement(AnalysisOf&& analysis_of, std::string_view method, const std::string& package) {
    // For example, with package "pkg.mod", a method "run" found in the methods of class "Worker"
    // gives "from pkg.mod import Worker". Classes are tried in dict order and the first match
    // wins.
    const std::string from = "from " + package + " import ";
    py::object analysis = analysis_of();
    // When the analysis failed, the target is assumed to be a top-level function of the package.
    if (!analysis) return from + std::string(method);
    if (!is_dict(analysis)) raise(PyExc_TypeError, "the module analysis is not a dict");
    py::object name = text(method);
    for (const auto& [class_name, record] : dict_items(get_object(analysis, key<"classes">()))) {
        py::object methods = get_object(record, key<"methods">());
        if (!is_dict(methods) || !dict_contains(methods, name)) continue;
        return from + std::string(text_of(class_name));
    }
    py::object functions = get_object(analysis, key<"functions">());
    if (is_dict(functions) && dict_contains(functions, name)) return from + std::string(method);
    // Found neither in a class nor among the functions. The caller's later add_unique of "import
    // package" then adds nothing.
    return "import " + package;
}

template <class AnalysisOf>
json instructions_with(AnalysisOf&& analysis_of, std::string_view method, const json& enhanced_imports) {
    // With no package string, analysis_of is never called, so analyze_file runs only when a
    // primary statement is actually needed.
    std::string package;
    std::vector<std::string> exact;
    std::vector<std::string> framework(std::begin(kTestFrameworkImportLines), std::end(kTestFrameworkImportLines));
    if (enhanced_imports.is_object()) {
        auto found = enhanced_imports.find("file_package_path");
        if (found != enhanced_imports.end() && found->is_string()) package = found->get<std::string>();
        if (!package.empty()) {
            // The primary statement is always first in `exact`, and "import package" follows
            // unless the primary statement already is that line.
            exact.push_back(primary_statement(analysis_of, method, package));
            add_unique(exact, "import " + package);
        }
        // Required imports keep their given order after the application lines. Values that are not
        // strings, empty strings and repeats are skipped.
        found = enhanced_imports.find("method_required_imports");
        if (found != enhanced_imports.end() && found->is_array())
            for (const json& line : *found)
                if (line.is_string() && !line.get_ref<const std::string&>().empty()) add_unique(exact, line.get<std::string>());
        found = enhanced_imports.find("external_modules");
        if (found != enhanced_imports.end() && found->is_array()) {
            for (const json& module : *found) {
                if (!module.is_string()) continue;
                const std::string& name = module.get_ref<const std::string&>();
                if (std::find(std::begin(kCommonExternalModules), std::end(kCommonExternalModules), name) !=
                    std::end(kCommonExternalModules))
                    add_unique(framework, "import " + name);
            }
        }
    }
    // Yields framework lines, a blank line, the application lines, a blank line, and a placeholder
    // comment. Every line ends in a newline.
    std::string import_template = "# Test framework imports\n";
    for (const std::string& line : framework) import_template.append(line).append("\n");
    import_template.append("\n# Application imports\n");
    for (const std::string& line : exact) import_template.append(line).append("\n");
    import_template.append("\n# Your test class goes here\n");

    json instructions = json::object();
    instructions["exact_imports"] = exact;
    instructions["test_framework_imports"] = framework;
    instructions["target_module"] = package;
    instructions["target_method"] = std::string(method);
    instructions["import_template"] = std::move(import_template);
    instructions["instructions"] = {
        {"primary", "Use EXACTLY these import statements at the top of your test file"},
        {"secondary", "Do not modify or guess import paths - copy these exactly"},
        {"template_usage", "Copy the import_template section directly into your test file"},
    };
    return instructions;
}

}  // namespace

// A discardable host error from analyze_file becomes an empty object, which makes
// primary_statement fall back to importing the target as a function. Other host errors propagate.
json build_import_instructions(std::string_view file_path, std::string_view method, const json& enhanced_imports) {
    auto analysis_of = [&]() -> py::object {
        try {
            return analyze_file(file_path);
        } catch (HostError& e) {
            if (!is_discardable(e)) throw;
            return py::object();
        }
    };
    return instructions_with(analysis_of, method, enhanced_imports);
}

// The caller's handle is borrowed into an owning object, so the analysis is only read here and its
// reference stays with the caller.
json import_instructions(py::handle analysis, std::string_view method, const json& enhanced_imports) {
    return instructions_with([&] { return py::reinterpret_borrow<py::object>(analysis); }, method, enhanced_imports);
}

}  // namespace qv
