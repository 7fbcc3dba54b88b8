// Reading the job service's reply: status texts, the body's text, its JSON
// and the job id in it. Plain C++, no network and no Python.
#pragma once

#include "services/job_request.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::jobs {

// The failure outcome: `prefix` (one of the fixed ones) and then `text`.
JobOutcome job_failure(std::string_view prefix, std::string_view text);

// "404 Not Found": the code and its registered reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(long code);

// The text a reply body decodes to: the charset of `content_type` (a
// missing, malformed or unknown one means UTF-8), overridden by a byte
// order mark.
std::string decode_reply_text(const std::optional<std::string>& content_type, std::string_view body);

// The outcome of a 2xx reply whose body was read whole: decodes it, parses
// one JSON value and takes its "job_id".
JobOutcome job_outcome_from_reply(const std::optional<std::string>& content_type, std::string_view body);

}  // namespace qv::jobs
