// The body-metrics entries of a function or method record.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What a record's summaries read of its body, natively.
struct BodySummary {
    bool has_explicit_return = false;
    bool has_raises = false;  // some raise statement names what it raises
    std::int64_t sloc = 0;
    std::int64_t cyclomatic = 1;
};

// Writes the 25 body-metrics entries of the definition into `record`, in
// record order. A function record gives `is_async`: its "has_yield" is then
// followed by "is_async_generator". `call_names`, when given, receives every
// call name of the body in walk order.
BodySummary write_body_metrics(py::handle record, py::handle func_node, std::string_view name,
                               std::optional<bool> is_async, std::vector<std::string>* call_names = nullptr);

}  // namespace qv
