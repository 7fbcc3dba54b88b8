// The job road: the payload describing one target function or method, its
// text form, and its submission to the job service.
#pragma once

#include "host/host.hpp"
#include "services/job_request.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct JobArguments {
    std::string_view submit_url;
    std::optional<jobs::HeaderList> headers;  // nullopt when the caller gave none
    std::string_view file_path;
    std::string_view method;
    py::handle user_config;  // None when absent
    std::optional<std::string_view> dependency_content;
    std::optional<std::string_view> dependency_filename;
};

// The payload of a job. Host errors of the analysis steps are thrown; what
// the optional steps cannot get is left out or empty.
nlohmann::json build_job_payload(const JobArguments& args);

// Builds the payload, sends it, and gives the result dict ("success" first,
// then "job_id" or "error").
py::object submit_job(const JobArguments& args);

}  // namespace qv
