// Internals that the test suite reaches directly: the JSON layer and the
// machine fingerprint have no Python-visible function of their own. Built
// only with QUORVEL_TEST_HOOKS; never part of the released wheel.
#include "json_conversion.hpp"
#include "services/machine_info.hpp"
#include "text/json_text.hpp"

#include "hook_module_setup.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

#include <map>

PYBIND11_MODULE(_quorvel_testhooks, m) {
    prepare_hook_module();
    // The object goes through the payload's own conversion and then its text form, so tests see
    // exactly the bytes a payload would carry.
    m.def("py_to_json", [](py::handle obj) { return qv::json_text(qv::py_to_json(obj)); },
          "The JSON text of any object, as the job payload would carry it.");
    // The text is parsed and written out again, so spacing differences vanish; text that is not
    // JSON raises.
    m.def("json_text", [](const std::string& text) { return qv::json_text(nlohmann::json::parse(text)); },
          "The compact text of a parsed JSON text.");
    // The bytes are copied whole into a std::string, embedded zero bytes included.
    m.def("base64_encode", [](py::bytes data) { return qv::base64_encode(std::string(data)); });
    m.def(
        "machine_fingerprint",
        [](const std::map<std::string, py::object>& fields) {
            // Fields not named keep the defaults MachineInfo starts with; a value of the wrong
            // type fails its cast.
            qv::MachineInfo info;
            for (const auto& [name, value] : fields) {
                if (name == "machine_name") info.machine_name = value.cast<std::string>();
                else if (name == "machine_mac") info.machine_mac = value.cast<std::string>();
                else if (name == "cpu_brand") info.cpu_brand = value.cast<std::string>();
                else if (name == "total_memory") info.total_memory = value.cast<std::uint64_t>();
                else if (name == "machine_os_arch") info.machine_os_arch = value.cast<std::string>();
                else if (name == "machine_os") info.machine_os = value.cast<std::string>();
                else throw py::key_error(name);
            }
            return qv::machine_fingerprint(info);
        },
        "The fingerprint of the given fields over the defaults of missing sources.");
    // The machine is queried anew on each call, so the result reflects the machine the tests run
    // on.
    m.def("machine_info_json", [] { return qv::json_text(qv::machine_info_json(qv::collect_machine_facts())); },
          "The JSON text of a fresh machine description, built from its native form.");
}
