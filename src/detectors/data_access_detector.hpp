// Data-access use of a module-level function: ORMs, document and key-value
// stores, raw SQL.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// Writes "is_database" False, or "database_info" and then "is_database" True.
void detect_data_access(const FunctionFacts& facts, py::handle record);

}  // namespace qv
