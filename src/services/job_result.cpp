#include "services/job_result.hpp"

#include "host/lock_release.hpp"

namespace qv::jobs {

namespace {

// A library that fails to start is no failure of the import: each job then
// says so.
const ImportStep ready_http([] {
    ready_http_library();
    return true;
});

}  // namespace

py::object job_result_dict(const JobOutcome& outcome) {
    py::object result = new_dict();
    set_bool(result, key<"success">(), outcome.success);
    if (outcome.success) set_text(result, key<"job_id">(), outcome.text);
    else set_text(result, key<"error">(), outcome.text);
    return result;
}

py::object run_job_request(std::string_view payload_json, std::string_view submit_url,
                           const std::optional<HeaderList>& headers) {
    RequestEnvironment env = capture_request_environment();
    // A signal that came while the payload was built is answered before
    // anything goes out: a handler's exception (a caller's deadline) ends
    // the call with nothing sent.
    answer_signals();
    // Ctrl-C ends a wait on a job service that does not answer.
    JobOutcome outcome = without_interpreter_lock_interruptible(
        [&](const InterruptCheck& interrupted) { return post_job_payload(payload_json, submit_url, headers, env, interrupted); });
    return job_result_dict(outcome);
}

}  // namespace qv::jobs
