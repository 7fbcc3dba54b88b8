// Statement count, nesting depth, magic numbers and attribute uses of a body:
// the code-quality rules the one body walk calls.
#pragma once

#include "analysis/walk_shape.hpp"
#include "host/host.hpp"

#include <cstdint>
#include <vector>

namespace qv {

struct QualityCounters {
    std::int32_t max_depth = 0;
    std::vector<std::int64_t> magic_numbers;
    std::vector<py::object> magic_strings;
    std::int32_t attribute_uses = 0;
    std::int32_t statement_count = 0;
};

// A statement list entered at `depth` (the body is depth 0), empty or not.
inline void quality_block(QualityCounters& q, std::int32_t depth) {
    if (depth > q.max_depth) q.max_depth = depth;
}

// Each statement the rules see counts.
inline void quality_statement(QualityCounters& q) { ++q.statement_count; }

// The value of an assignment or expression statement, at its top level.
void quality_value(QualityCounters& q, StatementValue& value);

}  // namespace qv
