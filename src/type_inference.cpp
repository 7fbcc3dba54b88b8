#include "type_inference.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
std::string dotted_name(py::handle) { todo("dotted_name"); }
std::string annotation_text(py::handle) { todo("annotation_text"); }
std::string slice_text(py::handle) { todo("slice_text"); }
py::object literal_value(py::handle) { todo("literal_value"); }
std::string infer_type(py::handle) { todo("infer_type"); }
std::string_view normalize_type_name(std::string_view t) { return t; }
bool is_mutable_default(py::handle) { todo("is_mutable_default"); }
py::object build_type_analysis(std::string_view) { todo("build_type_analysis"); }
void write_type_flags(py::handle, std::string_view) { todo("write_type_flags"); }
void write_type_analysis_and_flags(py::handle, std::string_view) { todo("write_type_analysis_and_flags"); }
void write_annotation_analysis(py::handle, std::string_view) { todo("write_annotation_analysis"); }
void write_return_type(py::handle, py::handle) { todo("write_return_type"); }
py::object analyze_parameters(py::handle) { todo("analyze_parameters"); }
}
