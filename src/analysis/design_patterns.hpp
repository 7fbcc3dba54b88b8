// Design-pattern evidence in a body.
#pragma once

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

void detect_design_patterns(py::handle statements, PatternFlags& flags);

}  // namespace qv
