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

ParsedModule parse_here(py::handle text) {
    py::object ast_module = steal_or_throw(host_code([] { return PyImport_ImportModule("ast"); }));
    py::object parse = attr(ast_module, key<"parse">());
    py::object source = borrow(text.ptr());
    // The parser rejects a leading byte-order mark that a file may carry.
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF)
        source = steal_or_throw(PyUnicode_Substring(text.ptr(), 1, PyUnicode_GET_LENGTH(text.ptr())));
    ParsedModule out;
    out.tree = py::reinterpret_steal<py::object>(host_code([&] { return PyObject_CallOneArg(parse.ptr(), source.ptr()); }));
    if (out.tree) return out;
    // The parse path's own rule: every Exception is a parse failure, even
    // MemoryError, which is how the parser reports too deep nesting; but
    // what a signal handler raised meanwhile (a caller's deadline) is no
    // verdict on the text and ends the call.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || pending_error_from_signal_handler()) throw_host_error();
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
    // The parser recurses once per nesting level of the text.
    return with_stack_room([&] { return parse_here(text); });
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
