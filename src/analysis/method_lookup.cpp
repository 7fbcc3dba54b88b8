// Looks the name up in the module analysis of the file: module-level
// functions first, then the methods of each class in record order.
#include "analysis/method_lookup.hpp"

#include "analysis/module_record.hpp"

#include <string>

namespace qv {

// Analyses the whole file on every call; looking up several names in one file is cheaper with one
// analyze_file and several pick_method_analysis calls.
py::object find_method_analysis(std::string_view file_path, std::string_view method_name) {
    return pick_method_analysis(analyze_file(file_path), method_name);
}

py::object pick_method_analysis(py::handle analysis, std::string_view method_name) {
    py::object name = text(method_name);
    py::object match;
    // A module-level function wins over a class method of the same name.
    if (py::object record = get_object(get_object(analysis, key<"functions">()), name.ptr())) {
        match = new_dict();
        set_text(match, key<"type">(), "function");
        set(match, key<"data">(), record);
    }
    if (!match) {
        // Classes are tried in the classes dict's order, and the first class whose methods hold
        // the name ends the search.
        for (const auto& [class_name, class_record] : dict_items(get_object(analysis, key<"classes">()))) {
            py::object record = get_object(get_object(class_record, key<"methods">()), name.ptr());
            if (!record) continue;
            match = new_dict();
            set_text(match, key<"type">(), "method");
            set(match, key<"class_name">(), class_name);
            set(match, key<"data">(), record);
            break;
        }
    }
    // A name found nowhere gives the failure dict, with no metadata.
    if (!match) return error_result("Method '" + std::string(method_name) + "' not found in file");
    py::object result = new_dict();
    // A missing metadata entry is stored as None.
    py::object metadata = get_object(analysis, key<"metadata">());
    set(result, key<"metadata">(), metadata ? metadata : none());
    set(result, key<"method_metadata">(), match);
    set_bool(result, key<"success">(), true);
    return result;
}

}  // namespace qv
