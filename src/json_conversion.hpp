// Python values as JSON values, for everything the job service receives.
#pragma once

#include "host/host.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qv {

// Any object as a JSON value: plain JSON types map directly, bytes-like
// objects and numbers without a plain form become small tagged objects,
// anything else its repr() text. Failures of the object's own code only move
// it on to the next form; a container met again inside itself, or nested
// deeper than the conversion goes, is written as its repr() text. Only
// errors that are never discarded (MemoryError, KeyboardInterrupt,
// SystemExit) propagate.
nlohmann::json py_to_json(py::handle obj);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace qv
