#include "body_metrics.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
py::object analyze_body(py::handle, std::string_view) { todo("analyze_body"); }
}
