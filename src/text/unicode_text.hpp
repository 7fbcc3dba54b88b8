// Unicode-aware text tests on UTF-8 text, free of Python objects.
#pragma once

#include <string>
#include <string_view>

namespace qv::unicode {

// Full Unicode lower- and upper-casing (ASCII text takes a fast path).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Removes leading and trailing Unicode White_Space (or only one side).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when the text holds only Unicode White_Space (or nothing).
bool is_blank(std::string_view s);

// Character classes of a text, as the secret test reads them.
struct CharClasses {
    bool special = false;  // some character neither alphabetic nor numeric
    bool upper = false;    // some upper-case character
    bool lower = false;    // some lower-case character
    bool digit = false;    // some numeric character
};
CharClasses char_classes(std::string_view s);

// First character is upper-case (an empty text counts as lower-case).
bool starts_upper(std::string_view s);

// Well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// The text with every ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace qv::unicode
