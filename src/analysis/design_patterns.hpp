// Design-pattern evidence in a body: the pattern rules the one body walk calls.
#pragma once

#include "analysis/walk_shape.hpp"
#include "host/host.hpp"

namespace qv {

struct PatternFlags {
    bool singleton = false;
    bool factory = false;
    bool observer = false;
    bool strategy = false;
    bool decorator = false;
    bool generator = false;
    bool builder = false;
};

// What a return statement returns (read, and not None).
void patterns_return(PatternFlags& flags, StatementValue& value);

// The value of an assignment or expression statement (`stmt_kind` tells which).
void patterns_value(PatternFlags& flags, Kind stmt_kind, StatementValue& value);

}  // namespace qv
