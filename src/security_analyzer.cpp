#include "security_analyzer.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
void scan_security_statements(py::handle, SecurityFindings&) { todo("scan_security_statements"); }
}
