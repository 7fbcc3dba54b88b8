#include "data_flow_analyzer.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
void VariableLines::add(py::handle, std::int32_t) { todo("VariableLines::add"); }
void analyze_data_flow(py::handle, DataFlowMaps&) { todo("analyze_data_flow"); }
py::object line_map_to_dict(const VariableLines&) { todo("line_map_to_dict"); }
}
