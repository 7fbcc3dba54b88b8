#include "code_quality_analyzer.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
void analyze_code_quality(py::handle, QualityCounters&, std::int32_t) { todo("analyze_code_quality"); }
}
