/*
 * Design-pattern detection takes a node and flags, leaving the flags unchanged.
 */
#include "design_patterns.hpp"
namespace qv {
void detect_design_patterns(py::handle, PatternFlags&) {}
}
