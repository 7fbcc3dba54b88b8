// Analysis of type texts (annotation texts and inferred type texts) without
// parsing them into trees: exact, case-sensitive byte tests. No Python objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool is_optional_type(std::string_view t);
bool is_generic_type(std::string_view t);
bool is_callable_type(std::string_view t);

std::string optional_base_type(std::string_view t);

std::int32_t bracket_nesting_depth(std::string_view t);
std::int32_t count_type_parameters(std::string_view t);

// Expected (annotation) first, actual (inferred) second.
bool types_compatible(std::string_view expected, std::string_view actual);

// Everything a TypeAnalysis record holds, computed natively.
struct TypeFacts {
    bool is_generic = false;
    bool is_union = false;
    bool is_optional = false;
    bool is_literal = false;
    bool is_protocol = false;
    bool is_callable = false;
    std::int32_t nesting_depth = 0;
    std::int32_t parameter_count = 0;
    std::vector<std::string> union_types;        // when is_union
    std::string base_type;                       // when is_generic
    std::vector<std::string> type_parameters;    // when is_generic
};
TypeFacts type_facts(std::string_view t);

}  // namespace qv
