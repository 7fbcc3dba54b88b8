// The ParameterMap of a function record, with the facts its summaries read.
#pragma once

#include "analysis/insertion_map.hpp"
#include "host/host.hpp"
#include "text/type_texts.hpp"

#include <optional>
#include <string>

namespace qv {

// What the function record's summaries read of one parameter record.
struct ParameterFact {
    std::optional<std::string> type;  // the annotation text, when annotated
    // The annotation's analysis, for positional-only and regular parameters.
    std::optional<TypeFacts> analysis;
    bool default_mismatch = false;  // a default the annotation may not allow
    bool default_mutable = false;
};

struct Parameters {
    py::object map;                     // the ParameterMap dict
    InsertionMap<ParameterFact> facts;  // under the map's keys
};

Parameters analyze_parameters(py::handle func_node);

// For an annotated parameter (an "arg" node): writes its "type" and, when
// `analysis` is given, the keys that describe the annotation
// (write_annotation_analysis), whose facts it receives. Gives the text.
std::optional<std::string> write_parameter_type(py::handle record, py::handle param,
                                                std::optional<TypeFacts>* analysis);

}  // namespace qv
