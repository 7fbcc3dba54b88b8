// Telling an exception raised by a signal handler from the ordinary
// failures that the analyses pass over or report as data.
//
// The host runs a handler on the signal thread, from whatever Python code is
// running when it checks for signals (the parser's own function, a node's
// property, an object's __repr__). An exception the handler raises leaves
// through the handler's own frame, so that frame is in its traceback; an
// error raised by the host's C code alone has no traceback at all.
//
// A frame is a handler's when the host called it for a signal, which its
// arguments show, or when its code is that of a handler installed now or
// when the call's watch noted the handlers. The first holds whatever the
// handler did to its signal's disposition before it raised (a one-shot
// deadline puts SIG_DFL, SIG_IGN or another handler back first), as long as
// it keeps its parameters; the last, whatever it did to both. Only an
// error's traceback is looked at, and the handlers are noted only where the
// program's own code is about to run.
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
        // The class is held while read: its metaclass's code may give `h` another.
        const py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
        PyObject* next = host_code([&] {
            return partial ? PyObject_GetAttrString(h.ptr(), "func") : PyObject_GetAttrString(type.ptr(), "__call__");
        });
        if (!next) PyErr_Clear();
        h = py::reinterpret_steal<py::object>(next);
    }
    return py::object();
}

// The host's own getsignal, held from import: looking for a handler runs no
// import and no code of the program's own.
PyObject* getsignal = nullptr;

const ImportStep hold_getsignal([] {
    if (getsignal) return true;
    PyObject* module = PyImport_ImportModule("_signal");
    if (!module) return false;
    getsignal = PyObject_GetAttrString(module, "getsignal");
    Py_DECREF(module);
    return getsignal != nullptr;
});

// The code objects of the handlers installed now, held while compared.
std::vector<py::object> installed_handler_codes() {
    std::vector<py::object> codes;
    for (int signum = 1; signum < NSIG; ++signum) {
        py::object handler = py::reinterpret_steal<py::object>(
            host_code([&] { return PyObject_CallFunction(getsignal, "i", signum); }));
        if (!handler) {
            PyErr_Clear();
            continue;
        }
        if (PyLong_Check(handler.ptr()) || handler.is_none() || PyCFunction_Check(handler.ptr())) continue;
        if (py::object code = handler_code(handler)) codes.push_back(std::move(code));
    }
    return codes;
}

// This thread's innermost watch; the signal thread's is the one that counts.
thread_local SignalHandlerWatch* innermost_watch = nullptr;

// The value of a frame's local variable `name`; null when it is unbound.
py::object frame_variable(PyFrameObject* frame, PyObject* name, [[maybe_unused]] py::object& locals) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* v = PyFrame_GetVar(frame, name);
    if (!v) PyErr_Clear();
    return py::reinterpret_steal<py::object>(v);
#else
    if (!locals) {
        // Filling the frame's locals dict may store over values, releasing them.
        locals = py::reinterpret_steal<py::object>(host_code([frame] { return PyFrame_GetLocals(frame); }));
        if (!locals) PyErr_Clear();
    }
    if (!locals || !PyDict_Check(locals.ptr())) return py::object();
    PyObject* v = PyDict_GetItemWithError(locals.ptr(), name);
    if (!v) PyErr_Clear();
    return borrow(v);
#endif
}

// Whether the host called the frame's function for a signal: it passes the
// signal's number and the frame it interrupted, which is the frame's own
// caller, as the last two positional arguments (after a bound method's self,
// a partial's own arguments), or in *args. Nothing else passes a function
// its caller's frame beside a signal number.
bool called_for_a_signal(PyFrameObject* frame) {
    py::object code_object = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const auto* code = reinterpret_cast<PyCodeObject*>(code_object.ptr());
    const int positional = code->co_argcount;
    const bool varargs = (code->co_flags & CO_VARARGS) != 0;
    if (positional < 2 && !varargs) return false;
    py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(const_cast<PyCodeObject*>(code)));
    if (!names) {
        PyErr_Clear();
        return false;
    }
    py::object locals;
    std::vector<py::object> arguments;
    for (int i = 0; i < positional && i < PyTuple_GET_SIZE(names.ptr()); ++i)
        arguments.push_back(frame_variable(frame, PyTuple_GET_ITEM(names.ptr(), i), locals));
    const Py_ssize_t rest = positional + code->co_kwonlyargcount;
    if (varargs && rest < PyTuple_GET_SIZE(names.ptr())) {
        py::object more = frame_variable(frame, PyTuple_GET_ITEM(names.ptr(), rest), locals);
        if (more && PyTuple_Check(more.ptr())) {
            for (py::object& item : sequence_snapshot(more)) arguments.push_back(std::move(item));
        }
    }
    py::object caller = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    PyObject* interrupted = caller ? caller.ptr() : Py_None;  // no Python frame was running
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        PyObject* number = arguments[i].ptr();
        // An int subclass too: signal.Signals, say, for a handler that
        // rebinds its number to print its name.
        if (!number || !PyLong_Check(number) || arguments[i + 1].ptr() != interrupted) continue;
        int overflow = 0;
        const long signum = PyLong_AsLongAndOverflow(number, &overflow);
        if (!overflow && signum >= 1 && signum < NSIG) return true;
    }
    return false;
}

}  // namespace

SignalHandlerWatch::SignalHandlerWatch() noexcept : outer_(innermost_watch) { innermost_watch = this; }

SignalHandlerWatch::~SignalHandlerWatch() { innermost_watch = outer_; }

void watch_signal_handlers() {
    SignalHandlerWatch* watch = innermost_watch;
    if (!watch || watch->noted_ || !is_signal_thread()) return;
    watch->noted_ = true;
    watch->codes_ = installed_handler_codes();
}

bool error_from_signal_handler(PyObject* traceback) {
    if (!traceback || !PyTraceBack_Check(traceback) || !is_signal_thread()) return false;
    // Run with no error set; whatever goes wrong while looking is passed over.
    std::vector<py::object> frames;
    for (PyObject* tb = traceback; tb && PyTraceBack_Check(tb);
         tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
        if (PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb)->tb_frame)
            frames.push_back(borrow(reinterpret_cast<PyObject*>(frame)));
    }
    for (const py::object& frame : frames)
        if (called_for_a_signal(reinterpret_cast<PyFrameObject*>(frame.ptr()))) return true;
    std::vector<py::object> codes = installed_handler_codes();
    for (const SignalHandlerWatch* watch = innermost_watch; watch; watch = watch->outer_)
        codes.insert(codes.end(), watch->codes_.begin(), watch->codes_.end());
    for (const py::object& frame : frames) {
        py::object code = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
        for (const py::object& c : codes)
            if (c.ptr() == code.ptr()) return true;
    }
    return false;
}

bool pending_error_from_signal_handler() {
    return test_pending_error([](PyObject*, PyObject* traceback) { return error_from_signal_handler(traceback); });
}

}  // namespace qv
