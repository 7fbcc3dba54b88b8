// Security findings of a body: risky calls, SQL and HTML in strings, secrets.
#pragma once

#include "host/host.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Messages are UTF-8, except that a secret message quotes the start of a
// literal, which may hold a lone surrogate in its three-byte form: decode
// them with surrogatepass.
struct SecurityFindings {
    enum List {
        Sql, Xss, PathTraversal, Pickle, Shell, Hardcoded, Random, Deserialization, Crypto, Count
    };
    std::array<std::vector<std::string>, Count> lists;
};

void scan_security_statements(py::handle statements, SecurityFindings& findings);

}  // namespace qv
