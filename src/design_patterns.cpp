#include "design_patterns.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
void detect_design_patterns(py::handle, PatternFlags&) { todo("detect_design_patterns"); }
}
