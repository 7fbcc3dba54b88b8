#include "host/python_source.hpp"

#include "host/lock_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

namespace {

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

ReadResult read_source_file(std::string_view path) { return read_source_file_at(AT_FDCWD, path); }

ReadResult read_source_file_at(int dir, std::string_view path) {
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
            int fd = ::openat(dir, p.c_str(), O_RDONLY | O_CLOEXEC);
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

// The host's ast module, held from import.
PyObject* ast_module = nullptr;

// The host's own ast.parse as it was at import, and all that a call of it
// with the text alone reads: its code, its defaults and what each name its
// code looks up resolved to (the flag constants of the ast module, the
// `compile` builtin and the other builtins). While every one of them is the
// same object still, ast.parse(text) is the compile below, and the module
// makes that call itself: no Python frame then runs between the host's
// parser and the caller, so nothing the parse raises can be mistaken for
// what code run during it raised. Any other parse function, or this one
// with any of that changed (a program that swaps its __code__), is the
// program's own. Strong references, each taken the moment its object is
// found: a lookup may run a key's own __eq__, which may free what an
// earlier one found, and a freed object's address may be reused.
struct HostParse {
    PyObject* function = nullptr;
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;     // (filename, mode)
    PyObject* kwdefaults = nullptr;   // the dict, and each of its values as at import
    std::vector<std::pair<PyObject*, PyObject*>> kwdefault_values;
    PyObject* globals = nullptr;      // the ast module's dict
    PyObject* builtins = nullptr;     // the function's builtins
    std::vector<std::pair<PyObject*, PyObject*>> names;  // each name its code looks up, and what it found
    PyObject* compile = nullptr;      // the builtin
    PyObject* flags = nullptr;        // the AST flag and what compile would inherit from the function's code
};
HostParse host_parse;

// What `name` finds when the function's code looks it up: the module's
// dict, then its builtins; null when neither has it. Borrowed. A lookup may
// run the __eq__ of a key the program stored there.
PyObject* look_up(PyObject* globals, PyObject* builtins, PyObject* name) {
    if (PyObject* v = get(borrow(globals), name)) return v;
    return get(borrow(builtins), name);
}

// The builtins module's own function or type of that name, as the host made
// it: no function of the program's own that took its place.
bool is_host_builtin(PyObject* value, const char* name) {
    if (PyCFunction_Check(value)) {
        PyObject* self = PyCFunction_GET_SELF(value);
        const char* module = self && PyModule_Check(self) ? PyModule_GetName(self) : nullptr;
        if (!module) PyErr_Clear();
        return module && std::strcmp(module, "builtins") == 0 &&
               std::strcmp(reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name, name) == 0;
    }
    return PyType_Check(value) && !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_HEAPTYPE) &&
           std::strcmp(reinterpret_cast<PyTypeObject*>(value)->tp_name, name) == 0;
}

// The compiler flags the ast module takes from the host's C code, by name.
std::optional<long> host_flag(std::string_view name) {
    if (name == "PyCF_ONLY_AST") return PyCF_ONLY_AST;
    if (name == "PyCF_TYPE_COMMENTS") return PyCF_TYPE_COMMENTS;
#ifdef PyCF_OPTIMIZED_AST
    if (name == "PyCF_OPTIMIZED_AST") return PyCF_OPTIMIZED_AST;
#endif
    return std::nullopt;
}

bool is_exact_long(PyObject* value, long expected) {
    int overflow = 0;
    return PyLong_CheckExact(value) && PyLong_AsLongAndOverflow(value, &overflow) == expected && !overflow;
}

// The code object of the function `name` that the module's own code defines
// at its top level, as the module's loader (`__loader__`) gives it from its
// file; null when there is no single one. Runs the loader's code (it reads
// the cached bytecode or compiles the source).
py::object loader_function_code(PyObject* module, const char* name) {
    const py::object loader = steal_or_throw(PyObject_GetAttrString(module, "__loader__"));
    const py::object module_name = steal_or_throw(PyObject_GetAttrString(module, "__name__"));
    const py::object module_code =
        steal_or_throw(PyObject_CallMethod(loader.ptr(), "get_code", "O", module_name.ptr()));
    if (!PyCode_Check(module_code.ptr())) return {};
    PyObject* consts = reinterpret_cast<PyCodeObject*>(module_code.ptr())->co_consts;
    py::object found;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        if (!PyCode_Check(c) || PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCodeObject*>(c)->co_name, name) != 0)
            continue;
        if (found) return {};
        found = borrow(c);
    }
    return found;
}

// Whether `parse`, the ast module's parse function, is the host's own: its
// code is the code the ast module's loader gives for it (equal, not merely
// alike: a code of the program's own that looks up the same names with the
// same defaults is no such code), it is called with the text alone as the
// host's parse is (its default file name and mode, the AST flag and no
// other, no feature version, no optimisation), and every name its code looks
// up finds the host's own object: the builtins module's functions and types,
// and the ast module's flag constants with the host's values. Fills `h` as
// it goes; false on the first thing that differs. Host errors are thrown.
bool check_host_parse(PyObject* module, PyObject* parse, HostParse& h, std::vector<py::object>& held) {
    auto hold = [&held](PyObject* o) {
        held.push_back(borrow(o));
        return o;
    };
    if (!PyFunction_Check(parse) || PyFunction_GET_GLOBALS(parse) != PyModule_GetDict(module)) return false;
    h.function = hold(parse);
    h.code = hold(PyFunction_GET_CODE(parse));
    h.defaults = PyFunction_GET_DEFAULTS(parse);
    h.kwdefaults = PyFunction_GET_KW_DEFAULTS(parse);
    if (!h.defaults || !h.kwdefaults) return false;
    hold(h.defaults);
    hold(h.kwdefaults);
    h.globals = hold(PyFunction_GET_GLOBALS(parse));
    h.builtins = hold(steal_or_throw(PyObject_GetAttrString(parse, "__builtins__")).ptr());
    const py::object own_code = loader_function_code(module, "parse");
    if (!own_code || !PyCode_Check(h.code)) return false;
    const int same = PyObject_RichCompareBool(h.code, own_code.ptr(), Py_EQ);
    if (same < 0) throw_host_error();
    if (!same) return false;
    if (PyTuple_GET_SIZE(h.defaults) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(h.defaults, 0)) ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(h.defaults, 1)) || !PyDict_CheckExact(h.kwdefaults))
        return false;
    for (const auto& [k, v] : dict_items_snapshot(h.kwdefaults)) {
        auto named = [&k](const char* name) { return equals_ascii(k, name); };
        const bool plain = (named("type_comments") && v.ptr() == Py_False) ||
                           (named("feature_version") && v.ptr() == Py_None) ||
                           (named("optimize") && is_exact_long(v.ptr(), -1));
        if (!plain) return false;
        h.kwdefault_values.emplace_back(hold(k.ptr()), hold(v.ptr()));
    }
    PyObject* names = reinterpret_cast<PyCodeObject*>(h.code)->co_names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = hold(PyTuple_GET_ITEM(names, i));
        PyObject* value = look_up(h.globals, h.builtins, name);
        if (!value) return false;
        hold(value);
        std::optional<std::string_view> text = text_view(borrow(name));
        if (!text) return false;
        if (std::optional<long> flag = host_flag(*text)) {
            if (!is_exact_long(value, *flag)) return false;
        } else if (!is_host_builtin(value, std::string(*text).c_str()) || get(borrow(h.globals), name)) {
            return false;
        }
        h.names.emplace_back(name, value);
        if (*text == "compile") h.compile = value;
    }
    if (!h.compile) return false;
    const int inherited = reinterpret_cast<PyCodeObject*>(h.code)->co_flags & PyCF_MASK;
    h.flags = hold(steal_or_throw(PyLong_FromLong(PyCF_ONLY_AST | inherited)).ptr());
    return true;
}

// Holds `parse` as the host's own when it is; else holds nothing, and the
// program's parser is in charge. A check that fails with an ordinary error
// (a loader that cannot give the code, a lookup's own __eq__ that raises)
// leaves the program's parser in charge too, and the import goes on.
void hold_host_parse(PyObject* module, PyObject* parse) {
    HostParse h;
    std::vector<py::object> held;
    bool own = false;
    try {
        own = check_host_parse(module, parse, h, held);
    } catch (HostError& e) {
        e.restore();
        clear_discardable_error();
        return;
    }
    if (!own) return;
    // Kept for the life of the process: the references taken are handed over.
    for (py::object& o : held) o.release();
    host_parse = std::move(h);
}

const ImportStep hold_ast([] {
    if (ast_module) return true;
    py::object module = steal_or_throw(PyImport_ImportModule("ast"));
    const py::object parse = steal_or_throw(PyObject_GetAttrString(module.ptr(), "parse"));
    hold_host_parse(module.ptr(), parse.ptr());
    ast_module = module.release().ptr();  // held for the life of the process
    return true;
});

// Whether `parse` is the host's own with all it reads unchanged.
bool is_host_parse(PyObject* parse) {
    const HostParse& h = host_parse;
    if (!h.function || parse != h.function || PyFunction_GET_CODE(parse) != h.code ||
        PyFunction_GET_DEFAULTS(parse) != h.defaults || PyFunction_GET_KW_DEFAULTS(parse) != h.kwdefaults)
        return false;
    for (const auto& [key, value] : h.kwdefault_values)
        if (get(borrow(h.kwdefaults), key) != value) return false;
    for (const auto& [name, value] : h.names)
        if (look_up(h.globals, h.builtins, name) != value) return false;
    return true;
}

// What the host's parser says about the text: SyntaxError (IndentationError,
// TabError), ValueError (null bytes, in some releases), MemoryError ("too complex")
// and RecursionError (too deep to build), raised by the host's C code alone,
// so with no traceback. An exception with one came from Python code that ran
// during the compile (an audit hook's, a warning's display, a signal handler
// that ran in either) and is no verdict on the text.
bool parser_verdict(PyObject* type, PyObject* traceback) {
    if (traceback) return false;
    for (PyObject* kind : {PyExc_SyntaxError, PyExc_ValueError, PyExc_MemoryError, PyExc_RecursionError})
        if (PyErr_GivenExceptionMatches(type, kind)) return true;
    return false;
}

// The parse failure taken from the error indicator.
ParsedModule parse_failure() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Making the exception object may run its class's own code.
    host_code([&] { PyErr_NormalizeException(&type, &value, &tb); });
    ParsedModule out;
    out.error_type = py::reinterpret_steal<py::object>(type);
    out.error_value = py::reinterpret_steal<py::object>(value);
    py::object traceback = py::reinterpret_steal<py::object>(tb);
    return out;
}

// What the compile gave: the tree, or the exception it raised.
struct CompileOutcome {
    SyntaxTree tree;
    std::optional<HostError> error;
};

// compile(source, filename, mode, flags, dont_inherit=True): what the host's
// ast.parse passes it, the flags it would inherit from ast.parse's own code
// included, and none from the caller's code (a caller compiled with a
// __future__ import must not change what parses).
CompileOutcome host_compile(py::handle source) {
    const HostParse& h = host_parse;
    PyObject* args[] = {source.ptr(), PyTuple_GET_ITEM(h.defaults, 0), PyTuple_GET_ITEM(h.defaults, 1), h.flags,
                        Py_True};
    HostStackBudget top_level{HostStackBudget::TopLevel{}};
    CompileOutcome out;
    out.tree = py::reinterpret_steal<py::object>(
        host_code([&] { return PyObject_Vectorcall(h.compile, args, std::size(args), nullptr); }));
    if (!out.tree) out.error.emplace();
    // A recursion limit that code run during the compile set below the
    // caller's depth ends the call, whatever the compile gave.
    top_level.end();
    return out;
}

// A program's own parser keeps the parse path's rule: every Exception is a
// parse failure (MemoryError too), unless a signal handler raised it (a
// caller's deadline ends the call).
ParsedModule program_parse(py::handle source, py::handle parse) {
    ParsedModule out;
    out.tree = py::reinterpret_steal<py::object>(host_code([&] { return PyObject_CallOneArg(parse.ptr(), source.ptr()); }));
    if (out.tree) return out;
    if (!PyErr_ExceptionMatches(PyExc_Exception) || pending_error_from_signal_handler()) throw_host_error();
    return parse_failure();
}

}  // namespace

ParsedModule parse_module(py::handle text) {
    py::object source = borrow(text.ptr());
    // The parser rejects a leading byte-order mark that a file may carry.
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF)
        source = steal_or_throw(PyUnicode_Substring(text.ptr(), 1, PyUnicode_GET_LENGTH(text.ptr())));
    py::object parse = attr(borrow(ast_module), key<"parse">());
    if (is_host_parse(parse.ptr())) {
        // The parser recurses once per nesting level of the text, and its
        // count of calls is set as at a program's top level: the parse stays
        // on this thread only when its stack holds that count whole.
        CompileOutcome outcome =
            with_stack_room([&] { return host_compile(source); }, HostStackBudget::top_level_calls());
        // The parser itself answers no signal: handlers run inside the parse
        // only where Python code runs in it (an audit hook, a warning's
        // display), and only on the thread that runs them. A signal that came
        // while the parser worked is answered now, on this thread, whatever
        // the parse gave, and its handler's exception ends the call in place
        // of that outcome.
        answer_signals();
        if (outcome.tree) return ParsedModule{std::move(outcome.tree)};
        const bool verdict = parser_verdict(outcome.error->type(), outcome.error->traceback());
        outcome.error->restore();
        if (!verdict) throw_host_error();
        return parse_failure();
    }
    // The program's own parser, and the nodes it makes, run its code.
    watch_signal_handlers();
    return with_stack_room([&] { return program_parse(source, parse); });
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
