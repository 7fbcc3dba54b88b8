// Test-only module `_quorvel_testhooks_http`: reaches the job request and the
// reply decoding without building a job payload, so that tests can drive
// them against local servers. Built only with QUORVEL_TEST_HOOKS=ON.
#include "services/job_reply.hpp"
#include "services/job_result.hpp"

#include "hook_module_setup.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

PYBIND11_MODULE(_quorvel_testhooks_http, m) {
    prepare_hook_module();
    m.doc() = "Test hooks for the job request of quorvel_utils";
    m.def(
        "post_job",
        [](const std::string& url, const std::optional<qv::jobs::HeaderList>& headers, const std::string& body) {
            return qv::jobs::run_job_request(body, url, headers);
        },
        py::arg("url"), py::arg("headers"), py::arg("body"),
        "Posts `body` as the job payload; returns the result dict of send_async_job_request.");
    m.def(
        "decode_reply",
        [](const std::optional<std::string>& content_type, const py::bytes& body) {
            std::string text = qv::jobs::decode_reply_text(content_type, std::string_view(body));
            return py::str(text);
        },
        py::arg("content_type"), py::arg("body"),
        "The text a reply body with this Content-Type value decodes to.");
}
