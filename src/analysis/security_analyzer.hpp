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

// The checks on one statement value.
void check_security_expression(py::handle node, SecurityFindings& findings);

// Appends at most one message for a literal that looks like an embedded secret.
void check_hardcoded_secret(std::string_view text, std::vector<std::string>& hardcoded_secrets);

}  // namespace qv
