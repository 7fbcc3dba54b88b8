// Placeholder until the body walkers land.
#include "body_metrics.hpp"
namespace qv {
py::object analyze_body(py::handle, std::string_view) { return new_dict(); }
}
