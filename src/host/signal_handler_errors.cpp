// Telling an exception raised by a signal handler from the ordinary
// failures that the analyses pass over or report as data.
//
// The host runs a handler on the signal thread, from whatever Python code is
// running when it checks for signals (the parser's own function, a node's
// property, an object's __repr__). An exception the handler raises leaves
// through the handler's own frame, so that frame is in its traceback; an
// error raised by the host's C code alone has no traceback at all.
#include "host/host.hpp"

#include <csignal>
#include <vector>

namespace qv {

namespace {

// The code that runs when `handler` is called: a function's own, through a
// bound method, a functools.partial or a callable object's __call__.
py::object handler_code(py::handle handler) {
    py::object h = borrow(handler.ptr());
    for (int depth = 0; depth < 4 && h; ++depth) {
        if (PyFunction_Check(h.ptr())) return borrow(PyFunction_GET_CODE(h.ptr()));
        if (PyMethod_Check(h.ptr())) {
            h = borrow(PyMethod_GET_FUNCTION(h.ptr()));
            continue;
        }
        // A partial's func, or the __call__ of the callable's class.
        const bool partial = std::string_view(Py_TYPE(h.ptr())->tp_name) == "functools.partial";
        PyObject* next = host_code([&] {
            return partial ? PyObject_GetAttrString(h.ptr(), "func")
                           : PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())), "__call__");
        });
        if (!next) PyErr_Clear();
        h = py::reinterpret_steal<py::object>(next);
    }
    return py::object();
}

// The code objects of the handlers installed now, held while compared.
std::vector<py::object> installed_handler_codes() {
    std::vector<py::object> codes;
    py::object module = py::reinterpret_steal<py::object>(host_code([] { return PyImport_ImportModule("_signal"); }));
    py::object getsignal = module ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "getsignal"))
                                  : py::object();
    if (!getsignal) {
        PyErr_Clear();
        return codes;
    }
    for (int signum = 1; signum < NSIG; ++signum) {
        py::object handler = py::reinterpret_steal<py::object>(
            host_code([&] { return PyObject_CallFunction(getsignal.ptr(), "i", signum); }));
        if (!handler) {
            PyErr_Clear();
            continue;
        }
        if (PyLong_Check(handler.ptr()) || handler.is_none() || PyCFunction_Check(handler.ptr())) continue;
        if (py::object code = handler_code(handler)) codes.push_back(std::move(code));
    }
    return codes;
}

}  // namespace

bool error_from_signal_handler(PyObject* traceback) {
    if (!traceback || !PyTraceBack_Check(traceback) || !is_signal_thread()) return false;
    // Run with no error set; whatever goes wrong while looking is passed over.
    std::vector<py::object> codes = installed_handler_codes();
    if (codes.empty()) return false;
    for (PyObject* tb = traceback; tb && PyTraceBack_Check(tb);
         tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
        PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb)->tb_frame;
        if (!frame) continue;
        py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        for (const py::object& c : codes)
            if (c.ptr() == code.ptr()) return true;
    }
    return false;
}

bool pending_error_from_signal_handler() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* error = PyErr_GetRaisedException();
    PyObject* traceback = error ? PyException_GetTraceback(error) : nullptr;
    bool from_handler = error_from_signal_handler(traceback);
    Py_XDECREF(traceback);
    PyErr_SetRaisedException(error);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool from_handler = error_from_signal_handler(traceback);
    PyErr_Restore(type, value, traceback);
#endif
    return from_handler;
}

}  // namespace qv
