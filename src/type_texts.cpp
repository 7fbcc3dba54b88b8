/*
 * Every type-text query here answers as if the text had no structure: the six is_ tests always
 * give false, the depth and parameter counts give zero, the member and parameter lists come back
 * empty, optional_base_type returns a copy of its input, types_compatible rejects any pair, and
 * type_facts gives a value-initialized TypeFacts.
 */
#include "type_texts.hpp"
namespace qv {
bool is_optional_type(std::string_view) { return false; }
bool is_generic_type(std::string_view) { return false; }
bool is_union_type(std::string_view) { return false; }
bool is_literal_type(std::string_view) { return false; }
bool is_protocol_type(std::string_view) { return false; }
bool is_callable_type(std::string_view) { return false; }
std::string optional_base_type(std::string_view t) { return std::string(t); }
std::vector<std::string> union_members(std::string_view) { return {}; }
std::vector<std::string> split_type_parameters(std::string_view) { return {}; }
std::int32_t bracket_nesting_depth(std::string_view) { return 0; }
std::int32_t count_type_parameters(std::string_view) { return 0; }
bool types_compatible(std::string_view, std::string_view) { return false; }
TypeFacts type_facts(std::string_view) { return {}; }
}
