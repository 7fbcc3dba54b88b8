// Definitions, usages and mutations of variable names in a body, and the
// names nested functions read.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

// Names in first-seen order with their line numbers, and a hash index.
class VariableLines {
public:
    struct Entry {
        py::object name;        // the str object; keeps `view` alive
        std::string_view view;  // UTF-8 of name
        py::object keep;        // holds `view` when name has no UTF-8 buffer of its own
        std::vector<std::int32_t> lines;
    };
    void add(py::handle name, std::int32_t line);
    bool contains(std::string_view name) const { return index_.count(name) != 0; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::uint32_t> index_;
};

struct DataFlowMaps {
    VariableLines definitions;
    VariableLines usages;
    VariableLines mutations;
    std::vector<py::object> closure_captures;
};

void analyze_data_flow(py::handle statements, DataFlowMaps& maps);
// {name: [line, ...]} in first-seen order.
py::object line_map_to_dict(const VariableLines& map);

}  // namespace qv
