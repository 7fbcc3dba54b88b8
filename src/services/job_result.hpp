// The job request seen from Python: runs it with the interpreter lock
// released and turns its outcome into the result dict.
#pragma once

#include "host/host.hpp"
#include "services/job_request.hpp"

#include <optional>
#include <string_view>

namespace qv::jobs {

// {"success": True, "job_id": ...} or {"success": False, "error": ...}.
py::object job_result_dict(const JobOutcome& outcome);

// Posts the serialised payload to `submit_url` with the caller's headers
// (nullopt when the caller passed none) and returns the result dict. Reads
// the environment with the lock held, then releases the lock for the whole
// exchange. Raises only a host error of building the dict.
py::object run_job_request(std::string_view payload_json, std::string_view submit_url,
                           const std::optional<HeaderList>& headers);

}  // namespace qv::jobs
