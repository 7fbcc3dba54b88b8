// Statement count, nesting depth, magic numbers and attribute uses of a body.
#pragma once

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

void analyze_code_quality(py::handle statements, QualityCounters& counters, std::int32_t depth);

}  // namespace qv
