/*
 * Method analysis raises NotImplementedError naming itself; class analysis returns at once,
 * writing nothing.
 */
#include "class_analysis.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
void analyze_method(py::handle, py::handle, py::handle, py::handle) { todo("analyze_method"); }
void analyze_class(py::handle, py::handle) {}
}
