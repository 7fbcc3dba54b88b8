// Internals that the test suite reaches directly: the JSON layer has no
// Python-visible function of its own. Built
// only with QUORVEL_TEST_HOOKS; never part of the released wheel.
#include "json_conversion.hpp"
#include "text/json_text.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>


PYBIND11_MODULE(_quorvel_testhooks, m) {
    m.def("py_to_json", [](py::handle obj) { return qv::json_text(qv::py_to_json(obj)); },
          "The JSON text of any object, as the job payload would carry it.");
    m.def("json_text", [](const std::string& text) { return qv::json_text(nlohmann::json::parse(text)); },
          "The compact text of a parsed JSON text.");
    m.def("base64_encode", [](py::bytes data) { return qv::base64_encode(std::string(data)); });
}
