// E-mail sending, validation, queueing and templating in a module-level
// function.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// Writes "email_info" and then "is_email" True, or "is_email" False alone.
void detect_email_use(const FunctionFacts& facts, py::handle record);

}  // namespace qv
