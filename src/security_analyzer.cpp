/*
 * Defines the security statement scan, which leaves the given findings unchanged.
 */
#include "security_analyzer.hpp"
namespace qv {
void scan_security_statements(py::handle, SecurityFindings&) {}
}
