#include "host/python_source.hpp"

#include "host/lock_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// Closes the descriptor however the read ends.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A system call made without the interpreter lock gives its result and its
// errno, taken before the lock is taken back.
struct CallResult {
    long long value;
    int error;
};

// Reads to the end of the file: 0, or the errno of the failed read (EINTR
// included, so that the caller answers the signal before going on). Reads
// straight into `data`: a thread may have too small a stack for a buffer.
int read_to_end(int fd, std::string& data) {
    constexpr std::size_t kChunk = 1 << 16;
    for (;;) {
        std::size_t have = data.size();
        data.resize(have + kChunk);
        ssize_t n = ::read(fd, data.data() + have, kChunk);
        int err = n < 0 ? errno : 0;
        data.resize(have + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n <= 0) return err;
    }
}

}  // namespace

ReadResult read_source_file(std::string_view path) {
    ReadResult out;
    std::string p(path);
    if (p.find('\0') != std::string::npos) {
        out.error = "file name contained an unexpected NUL byte";
        return out;
    }
    FileDescriptor file;
    for (;;) {
        // Opening a FIFO waits for a writer.
        CallResult r = without_interpreter_lock([&] {
            int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            return CallResult{fd, fd < 0 ? errno : 0};
        });
        if (r.value >= 0) {
            file.fd = static_cast<int>(r.value);
            break;
        }
        if (r.error != EINTR) {
            out.error = os_error_text(r.error);
            return out;
        }
        answer_signals();
    }
    std::string data;
    struct stat st;
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + (1 << 16));
    for (;;) {
        int err = without_interpreter_lock([&] { return read_to_end(file.fd, data); });
        if (err == 0) break;
        if (err != EINTR) {
            out.error = os_error_text(err);
            return out;
        }
        answer_signals();
    }
    PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw_host_error();
        PyErr_Clear();
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.text = py::reinterpret_steal<py::object>(text);
    return out;
}

namespace {

// The host's ast module, held from import, and its own parse function as it
// was then (null when the program had replaced it already): a parse through
// any other function is the program's own.
PyObject* ast_module = nullptr;
PyObject* host_parse = nullptr;
PyObject* host_parse_code = nullptr;

const ImportStep hold_ast([] {
    if (ast_module) return true;
    PyObject* module = PyImport_ImportModule("ast");
    if (!module) return false;
    PyObject* parse = PyObject_GetAttrString(module, "parse");
    if (!parse) {
        Py_DECREF(module);
        return false;
    }
    if (PyFunction_Check(parse) && PyFunction_GET_GLOBALS(parse) == PyModule_GetDict(module)) {
        host_parse = parse;
        host_parse_code = PyFunction_GET_CODE(parse);
    } else {
        Py_DECREF(parse);
    }
    ast_module = module;
    return true;
});

// What the host's parser says about a text: SyntaxError (IndentationError,
// TabError), ValueError (null bytes on 3.11, a lone surrogate's
// UnicodeEncodeError), MemoryError ("too complex") and RecursionError (too
// deep to compile), raised by the parse function's own frame alone. Anything
// else, or anything whose traceback passes through a frame of other code (a
// signal handler's, an audit hook's, a warning's display), came from code
// that ran during the parse and is no verdict on the text.
bool parser_verdict(PyObject* type, PyObject* traceback) {
    bool parser_type = false;
    for (PyObject* kind : {PyExc_SyntaxError, PyExc_ValueError, PyExc_MemoryError, PyExc_RecursionError})
        parser_type = parser_type || PyErr_GivenExceptionMatches(type, kind);
    if (!parser_type) return false;
    for (PyObject* tb = traceback; tb && PyTraceBack_Check(tb);
         tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
        PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb)->tb_frame;
        if (!frame) continue;
        PyCodeObject* code = PyFrame_GetCode(frame);
        const bool own = reinterpret_cast<PyObject*>(code) == host_parse_code;
        Py_DECREF(code);
        if (!own) return false;
    }
    return true;
}

ParsedModule parse_here(py::handle text, py::handle parse) {
    py::object source = borrow(text.ptr());
    // The parser rejects a leading byte-order mark that a file may carry.
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF)
        source = steal_or_throw(PyUnicode_Substring(text.ptr(), 1, PyUnicode_GET_LENGTH(text.ptr())));
    ParsedModule out;
    out.tree = py::reinterpret_steal<py::object>(host_code([&] { return PyObject_CallOneArg(parse.ptr(), source.ptr()); }));
    if (out.tree) return out;
    // A program's own parser keeps the parse path's rule: every Exception is
    // a parse failure (MemoryError too), unless a signal handler raised it
    // (a caller's deadline ends the call).
    const bool verdict = parse.ptr() == host_parse
                             ? test_pending_error(parser_verdict)
                             : PyErr_ExceptionMatches(PyExc_Exception) && !pending_error_from_signal_handler();
    if (!verdict) throw_host_error();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Making the exception object may run its class's own code.
    host_code([&] { PyErr_NormalizeException(&type, &value, &tb); });
    out.error_type = py::reinterpret_steal<py::object>(type);
    out.error_value = py::reinterpret_steal<py::object>(value);
    py::object traceback = py::reinterpret_steal<py::object>(tb);
    return out;
}

}  // namespace

ParsedModule parse_module(py::handle text) {
    py::object parse = attr(borrow(ast_module), key<"parse">());
    // The program's own parser, and the nodes it makes, run its code.
    if (parse.ptr() != host_parse) watch_signal_handlers();
    // The parser recurses once per nesting level of the text.
    return with_stack_room([&] { return parse_here(text, parse); });
}

std::string ParsedModule::error_text() const {
    std::string out;
    if (error_type) {
        py::object qual = py::reinterpret_steal<py::object>(
            PyType_GetQualName(reinterpret_cast<PyTypeObject*>(error_type.ptr())));
        if (!qual) clear_discardable_error();
        if (auto v = text_view(qual)) out += *v;
    }
    py::object message = py::reinterpret_steal<py::object>(
        error_value ? under_stack_budget([&] { return PyObject_Str(error_value.ptr()); }) : nullptr);
    if (!message && error_value) clear_discardable_error();
    if (auto v = text_view(message)) {
        out += ": ";
        out += *v;
    } else {
        out += ": <exception str() failed>";
    }
    return out;
}

}  // namespace qv
