// The compact text form of a JSON value, as the job service receives it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace qv {

// No whitespace; object members in ascending byte order of their keys at
// every level; only the escapes JSON requires ("/" and non-ASCII stay as
// they are); integers in decimal; doubles with the fewest digits that read
// back, in plain notation from 1e-5 up to 1e16 (0.00001, 2.5, and 3.0 with
// ".0" kept when integral) and in exponent notation without "+" or leading
// zeros otherwise (1e16, 1.5e-7). Values that JSON cannot hold (non-finite
// doubles, binary) are written as null.
std::string json_text(const nlohmann::json& value);

}  // namespace qv
