// Security findings of a body: risky calls, SQL and HTML in strings,
// secrets; the security rules the one body walk calls.
#pragma once

#include "analysis/walk_shape.hpp"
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

// The checks on the value of an assignment or expression statement, at its
// top level.
void security_value(SecurityFindings& findings, StatementValue& value);

}  // namespace qv
