// The description of the machine the module runs on, with its fingerprint.
#pragma once

#include "host/host.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace qv {

// The native description; each member starts at the value that a missing
// source gives.
struct MachineInfo {
    std::string machine_name = "unknown";
    std::string machine_os = "unknown";
    std::string machine_os_version = "unknown";
    std::string machine_os_arch = "x86_64";
    std::string machine_ip = "127.0.0.1";
    std::string machine_mac = "00:00:00:00:00:00";
    std::uint32_t cpu_count = 0;
    std::string cpu_brand = "unknown";
    std::uint64_t total_memory = 0;
    std::uint64_t machine_fingerprint = 0;
};

// Reads every source afresh (nothing is cached) and fills in the fingerprint.
// Never fails: a missing or unreadable source leaves its default.
MachineInfo collect_machine_facts();

// SHA-256 over "name-mac-brand-memory-arch-os", first 8 bytes big-endian.
std::uint64_t machine_fingerprint(const MachineInfo& info);

// The MachineInfo dict: ten keys in their fixed order. Only a host error
// while the dict is built raises.
py::object machine_info_dict(const MachineInfo& info);

// What get_machine_info returns: a fresh collection as a dict.
py::object collect_machine_info();

// The dict as py_to_json converts it, built from the native form: the 64-bit
// figures above the signed range become doubles, as they do there.
nlohmann::json machine_info_json(const MachineInfo& info);

}  // namespace qv
