#include "ml_detectors.hpp"
[[noreturn]] static void todo(const char* what) { qv::raise(PyExc_NotImplementedError, what); }
namespace qv {
void detect_tensorflow_use(py::handle, std::string_view, py::handle) { todo("detect_tensorflow_use"); }
void detect_pytorch_use(py::handle, std::string_view, py::handle) { todo("detect_pytorch_use"); }
void detect_sklearn_use(py::handle, std::string_view, py::handle) { todo("detect_sklearn_use"); }
void detect_transformers_use(py::handle, std::string_view, py::handle) { todo("detect_transformers_use"); }
void detect_mltracking_use(py::handle, std::string_view, py::handle) { todo("detect_mltracking_use"); }
}
