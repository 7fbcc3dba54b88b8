/*
 * Code-quality analysis takes its arguments and leaves the counters unchanged.
 */
#include "code_quality_analyzer.hpp"
namespace qv {
void analyze_code_quality(py::handle, QualityCounters&, std::int32_t) {}
}
