/*
 * Each helper passes text through almost untouched: the case mappings copy it as is, trim returns
 * the same view, is_blank is true only for an empty string, and utf8_prefix keeps the first n
 * bytes.
 */
#include "unicode_text.hpp"
namespace qv::unicode {
std::string to_lower(std::string_view s) { return std::string(s); }
std::string to_upper(std::string_view s) { return std::string(s); }
std::string_view trim(std::string_view s) { return s; }
bool is_blank(std::string_view s) { return s.empty(); }
CharClasses char_classes(std::string_view) { return {}; }
bool starts_upper(std::string_view) { return false; }
std::string_view utf8_prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }
}
