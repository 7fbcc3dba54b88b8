// Test-only module `_quorvel_testhooks_http`: reaches the job request, the
// payload's compression and the reply decoding without building a job
// payload, so that tests can drive them against local servers. Built only with QUORVEL_TEST_HOOKS=ON.
#include "services/job_reply.hpp"
#include "services/job_request.hpp"
#include "services/job_result.hpp"

#include "hook_module_setup.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zlib.h>

#include <functional>
#include <stdexcept>

PYBIND11_MODULE(_quorvel_testhooks_http, m) {
    prepare_hook_module();
    m.doc() = "Test hooks for the job request of quorvel_utils";
    m.def(
        "post_job",
        [](const std::string& url, const std::optional<qv::jobs::HeaderList>& headers, const std::string& body) {
            // run_job_request takes the body first; a Python None for headers arrives as an empty
            // optional.
            return qv::jobs::run_job_request(body, url, headers);
        },
        py::arg("url"), py::arg("headers"), py::arg("body"),
        "Posts `body` as the job payload; returns the result dict of send_async_job_request.");
    m.def(
        "decode_reply",
        [](const std::optional<std::string>& content_type, const py::bytes& body) {
            // The body is read through a view of the bytes object without copying; a None content
            // type arrives as nullopt.
            std::string text = qv::jobs::decode_reply_text(content_type, std::string_view(body));
            return py::str(text);
        },
        py::arg("content_type"), py::arg("body"),
        "The text a reply body with this Content-Type value decodes to.");
    m.def(
        "compress_payload",
        [](const py::bytes& data, std::size_t piece, int stop_at_ask) {
            std::string out, error;
            int asks = 0;
            // The check answers true only on the ask whose number equals `stop_at_ask`. With
            // stop_at_ask = 3, asks 1 and 2 get false and ask 3 gets true. With the default 0, the
            // count starts at 1, so the check never says stop.
            std::function<bool()> interrupted = [&] { return ++asks == stop_at_ask; };
            qv::jobs::Compression done =
                qv::jobs::compress_payload(std::string_view(data), out, error, interrupted, piece);
            // Only a failure raises, carrying the compressor's error text; an interrupted run
            // returns None with the ask count so far.
            if (done == qv::jobs::Compression::failed) throw std::runtime_error(error);
            py::object body = done == qv::jobs::Compression::done ? py::object(py::bytes(out)) : py::object(py::none());
            return py::make_tuple(body, asks);
        },
        py::arg("data"), py::arg("piece"), py::arg("stop_at_ask") = 0,
        "(the body as it is sent, or None when interrupted; how often the interrupt check was asked), "
        "compressing `piece` bytes at a time; the check says stop on its ask numbered `stop_at_ask`.");
    m.def(
        "compress2",
        [](const py::bytes& data) {
            std::string_view in(data);
            // compressBound gives the worst-case output size, so the buffer is always large
            // enough. compress2 then writes the real length back into `size`, and the resize trims
            // the buffer to it.
            uLongf size = compressBound(static_cast<uLong>(in.size()));
            std::string out(size, '\0');
            int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                               static_cast<uLong>(in.size()), 6);
            // zError maps the zlib return code to its message text.
            if (rc != Z_OK) throw std::runtime_error(zError(rc));
            out.resize(size);
            return py::bytes(out);
        },
        py::arg("data"), "zlib's compress2 of `data` at level 6, in one go.");
}
