/*
 * Turns a finished module analysis dict into a JSON summary of its imports and constants.
 * "import_dependencies" is written only when the analysis holds an "imports" dict, and
 * "module_quality" only when it also holds a "constants" dict, so a failed analysis yields {}. The
 * dependency lists, the problem count and the import quality score are fixed values; only the
 * counts come from the analysis.
 */
#include "analysis/module_summary.hpp"

#include "analysis/module_record.hpp"

#include <nlohmann/json.hpp>

namespace qv {

using nlohmann::json;

json build_module_import_analysis(std::string_view file_path) {
    return module_import_analysis(analyze_file(file_path));
}

json module_import_analysis(py::handle analysis) {
    if (!is_dict(analysis)) raise(PyExc_TypeError, "the module analysis is not a dict");
    json summary = json::object();
    PyObject* imports = get(analysis, key<"imports">());
    if (!imports || !PyDict_Check(imports)) return summary;
    const Py_ssize_t total_imports = PyDict_Size(imports);
    summary["import_dependencies"] = {
        {"circular_imports", json::array()}, {"unused_imports", json::array()},
        {"conditional_imports", json::array()}, {"dynamic_imports", json::array()},
        {"total_imports", total_imports},    {"problematic_imports", 0},
        {"import_quality_score", 100},
    };
    PyObject* constants = get(analysis, key<"constants">());
    if (!constants || !PyDict_Check(constants)) return summary;
    const Py_ssize_t total_constants = PyDict_Size(constants);
    // Thresholds are inclusive: 31 imports and 51 constants score 100 - 20 - 10 = 70, while 30
    // imports and 50 constants keep 100.
    const bool excessive = total_imports >= 31;
    summary["module_quality"] = {
        {"total_imports", total_imports},
        {"total_constants", total_constants},
        {"excessive_imports", excessive},
        {"organization_score", 100 - (excessive ? 20 : 0) - (total_constants >= 51 ? 10 : 0)},
    };
    return summary;
}

}  // namespace qv
