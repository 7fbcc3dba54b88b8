// Security findings of a body: risky calls, SQL and HTML in strings, secrets.
#pragma once

#include "host.hpp"

#include <array>
#include <string>
#include <vector>

namespace qv {

struct SecurityFindings {
    enum List {
        Sql, Xss, PathTraversal, Pickle, Shell, Hardcoded, Random, Deserialization, Crypto, Count
    };
    std::array<std::vector<std::string>, Count> lists;
};

void scan_security_statements(py::handle statements, SecurityFindings& findings);

}  // namespace qv
