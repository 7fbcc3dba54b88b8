// The one walk of a function or method body: each statement is visited once,
// its fields read once, and handed to every body analysis that looks at it.
#pragma once

#include "host/host.hpp"

namespace qv {

struct BodyAccumulators;
struct QualityCounters;
struct SecurityFindings;
struct PatternFlags;
struct DataFlowMaps;

// The analyses that listen to the walk, each with its own state.
struct BodyListeners {
    BodyAccumulators* metrics;
    QualityCounters* quality;
    SecurityFindings* security;
    PatternFlags* patterns;
    DataFlowMaps* flow;
};

// Walks the statements of a body (a list) into every listener.
void walk_body(py::handle statements, const BodyListeners& listeners);

}  // namespace qv
