// Placeholder until rendering and inference land.
#include "type_inference.hpp"
namespace qv {
// From here to infer_type, each text answer is "unknown" and literal_value answers None, whatever
// handle is passed.
std::string dotted_name(py::handle) { return "unknown"; }
std::string annotation_text(py::handle) { return "unknown"; }
std::string slice_text(py::handle) { return "unknown"; }
py::object literal_value(py::handle) { return py::none(); }
std::string infer_type(py::handle) { return "unknown"; }
// The result is the argument view itself, so it stays valid only as long as the caller's text
// does.
std::string_view normalize_type_name(std::string_view t) { return t; }
bool is_mutable_default(py::handle) { return false; }
// Both dict builders, this one and analyze_parameters, return whatever new_dict() gives for any
// input, and the write functions leave their target untouched.
py::object build_type_analysis(std::string_view) { return new_dict(); }
void write_type_flags(py::handle, std::string_view) {}
void write_type_analysis_and_flags(py::handle, std::string_view) {}
void write_annotation_analysis(py::handle, std::string_view) {}
void write_return_type(py::handle, py::handle) {}
py::object analyze_parameters(py::handle) { return new_dict(); }
}
