/*
 * The docstring, decorator-name and base-class helpers each raise NotImplementedError naming
 * themselves through qv::raise, and analyze_function returns without touching its arguments.
 */
#include "function_analysis.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
py::object extract_docstring(py::handle) { todo("extract_docstring"); }
py::object decorator_names(py::handle) { todo("decorator_names"); }
std::string decorator_name(py::handle) { todo("decorator_name"); }
py::object base_class_names(py::handle) { todo("base_class_names"); }
std::string base_class_name(py::handle) { todo("base_class_name"); }
void analyze_function(py::handle, py::handle) {}
}
