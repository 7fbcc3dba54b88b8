// Placeholder until the data-flow walker lands.
#include "data_flow_analyzer.hpp"
namespace qv {
void VariableLines::add(py::handle, std::int32_t) {}
void analyze_data_flow(py::handle, DataFlowMaps&) {}
py::object line_map_to_dict(const VariableLines&) { return new_dict(); }
}
