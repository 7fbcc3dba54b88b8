/*
 * Reads Python source files as strict UTF-8, parses them with the host's ast module, and builds
 * analysis dicts from a module's top-level statements. analyze_file reads the file, then
 * analyze_module_source parses it, records metadata, sends each top-level statement to the class,
 * function, import or constant recorder, and derives the module summary from the imports and
 * constants dicts. Parse failures that are ordinary exceptions become error data, while others
 * such as KeyboardInterrupt are rethrown. The method listings, the test counter and the method
 * lookup build on the same reading and parsing.
 */
#include "analysis/python_analysis.hpp"

#include "analysis/class_analysis.hpp"
#include "analysis/function_analysis.hpp"
#include "text/import_classification.hpp"
#include "analysis/type_inference.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace qv {

// ---------------------------------------------------------------------------
// Reading and parsing

namespace {

// The char*-returning form of strerror_r may hand back its own string instead of filling buf, so
// the returned pointer is what gets used. The text reads "<message> (os error <code>)".
std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

ReadResult read_source_file(std::string_view path) {
    ReadResult out;
    std::string p(path);
    // open takes a C string, so an embedded NUL would silently cut the path short; such a name is
    // refused as an error instead.
    if (p.find('\0') != std::string::npos) {
        out.error = "file name contained an unexpected NUL byte";
        return out;
    }
    // O_CLOEXEC keeps the descriptor from leaking into any child process started while it is open.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = os_error_text(errno);
        return out;
    }
    std::string data;
    struct stat st;
    // The size from fstat is only a reservation hint. The loop reads until EOF, so a file that
    // changes size while it is read is still read whole.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            out.error = os_error_text(errno);
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Decoding is strict, so one invalid byte fails the whole read. Only a decode error becomes
    // the read's error text; any other host error is thrown.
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

// Returns null with the host exception still pending when ast.parse fails, so each caller must
// check the result and clear or rethrow the exception.
py::object parse_source(py::handle text) {
    py::object ast_module = steal_or_throw(PyImport_ImportModule("ast"));
    py::object parse = attr(ast_module, key<"parse">());
    py::object source = py::reinterpret_borrow<py::object>(text);
    // The parser rejects a leading byte-order mark that a file may carry.
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF)
        source = steal_or_throw(PyUnicode_Substring(text.ptr(), 1, PyUnicode_GET_LENGTH(text.ptr())));
    PyObject* tree = PyObject_CallOneArg(parse.ptr(), source.ptr());
    return py::reinterpret_steal<py::object>(tree);
}

namespace {

// Whether a pending parse failure is one the analyses answer as data:
// ordinary exceptions are; KeyboardInterrupt and SystemExit propagate.
bool parse_failure_is_data() { return PyErr_ExceptionMatches(PyExc_Exception); }

// Reads and parses a file for the listings: null when it cannot be read or parsed.
py::object parse_file_or_null(std::string_view file_path) {
    // A read failure returns null with no exception pending; a data parse failure is cleared, so
    // both cases look alike to the listings.
    ReadResult read = read_source_file(file_path);
    if (!read.text) return py::object();
    py::object tree = parse_source(read.text);
    if (!tree) {
        if (!parse_failure_is_data()) throw_host_error();
        PyErr_Clear();
    }
    return tree;
}

bool is_function_kind(Kind k) { return k == Kind::FunctionDef || k == Kind::AsyncFunctionDef; }

py::object module_body(py::handle tree) {
    py::object body = attr(tree, key<"body">());
    if (!is_list(body)) raise(PyExc_TypeError, "module body is not a list");
    return body;
}

// Recursion stops at every function definition, so functions nested inside functions are never
// counted. It descends only through "body" lists (module, classes, if, for, with and so on), not
// through else branches or exception handlers. A class holding test_a, test_b and helper counts 2.
void count_test_functions(py::handle node, unsigned long long& counter) {
    DepthGuard guard;
    Kind k = kind_of(node);
    if (is_function_kind(k)) {
        py::object keep;
        std::string_view name = attr_text(node, key<"name">(), keep);
        if (name.starts_with("test_")) ++counter;
        return;
    }
    py::object body = attr_opt(node, key<"body">());
    if (!is_list(body)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
        py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(body.ptr(), i));
        count_test_functions(child, counter);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Method listings

py::object get_method_names(std::string_view file_path) {
    GcPause gc_pause;
    py::object tree = parse_file_or_null(file_path);
    py::object result = new_list();
    if (!tree) return result;
    py::object body = module_body(tree);
    // Only top-level functions and methods defined directly in top-level classes are listed, in
    // source order, with duplicates kept.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
        py::object stmt = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(body.ptr(), i));
        Kind k = kind_of(stmt);
        if (k == Kind::ClassDef) {
            py::object class_body = attr(stmt, key<"body">());
            if (!is_list(class_body)) continue;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(class_body.ptr()); ++j) {
                py::object member = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(class_body.ptr(), j));
                if (!is_function_kind(kind_of(member))) continue;
                py::object name = attr(member, key<"name">());
                text_of(name);
                append(result, name);
            }
        } else if (is_function_kind(k)) {
            py::object name = attr(stmt, key<"name">());
            text_of(name);
            append(result, name);
        }
    }
    return result;
}

py::object count_test_methods(std::string_view file_path) {
    GcPause gc_pause;
    py::object tree = parse_file_or_null(file_path);
    unsigned long long counter = 0;
    if (tree) count_test_functions(tree, counter);
    return uinteger(counter);
}

// ---------------------------------------------------------------------------
// Module analysis

namespace {

py::object error_result(std::string_view message) {
    py::object result = new_dict();
    set_text(result, key<"error">(), message);
    set_bool(result, key<"success">(), false);
    return result;
}

// Counts a final line that has no newline: "a\nb" gives 2 and "a\nb\n" also gives 2; empty text
// gives 0.
long long count_lines(std::string_view code) {
    if (code.empty()) return 0;
    long long n = 0;
    for (char c : code)
        if (c == '\n') ++n;
    if (code.back() != '\n') ++n;
    return n;
}

// A plain str equal to `s` (the object itself when it is exactly a str).
py::object plain_text(py::handle s) {
    // A str subclass is converted, so "original_code" always holds an exact str.
    if (PyUnicode_CheckExact(s.ptr())) return py::reinterpret_borrow<py::object>(s);
    return steal_or_throw(PyUnicode_FromObject(s.ptr()));
}

py::object build_metadata(py::handle code, std::string_view code_utf8, std::optional<std::string_view> file_path) {
    py::object meta = new_dict();
    set_text(meta, key<"file_path">(), file_path ? *file_path : std::string_view("string"));
    // code_length is the UTF-8 byte count, not the character count: "é" counts 2.
    set_int(meta, key<"code_length">(), static_cast<long long>(code_utf8.size()));
    set_int(meta, key<"line_count">(), count_lines(code_utf8));
    set(meta, key<"original_code">(), plain_text(code));
    return meta;
}

// Builds "Parse error: <type qualname>: <message>". Each step that fails has its exception
// cleared, so building the text never leaves an error pending, and an unprintable exception still
// yields a message.
std::string parse_error_text(PyObject* type, PyObject* value) {
    std::string out = "Parse error: ";
    py::object qual = py::reinterpret_steal<py::object>(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    if (!qual) PyErr_Clear();
    if (auto v = text_view(qual)) out += *v;
    py::object message = py::reinterpret_steal<py::object>(value ? PyObject_Str(value) : nullptr);
    if (!message) PyErr_Clear();
    if (auto v = text_view(message)) {
        out += ": ";
        out += *v;
    } else {
        out += ": <exception str() failed>";
    }
    return out;
}

void classify_import(std::string_view import_key, py::handle record) {
    ImportLabels labels = classify_import_key(import_key);
    set_bool(record, key<"is_typing">(), labels.is_typing);
    if (labels.framework) set_text(record, key<"framework">(), *labels.framework);
    set_bool(record, key<"is_stdlib">(), labels.is_stdlib);
    if (labels.typing_category) set_text(record, key<"typing_category">(), *labels.typing_category);
}

// One record per alias of an import statement ("import a.b as c") or of a
// from-import ("from m import n as c"), stored under its import key.
void record_imports(py::handle stmt, py::handle imports, bool from_import) {
    py::object module;
    std::optional<std::string_view> module_text;
    if (from_import) {
        module = attr(stmt, key<"module">());
        // A relative "from . import x" has no module, so its records are keyed by the bare
        // imported name.
        if (!is_none(module)) module_text = text_of(module);
    }
    py::object names = attr(stmt, key<"names">());
    if (!is_list(names)) return;
    py::object lineno;
    std::string import_key;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::handle alias = PyList_GET_ITEM(names.ptr(), i);
        py::object name = attr(alias, key<"name">());
        std::string_view name_text = text_of(name);
        py::object asname = attr(alias, key<"asname">());
        // The line number is fetched once and shared by every alias of the statement.
        if (!lineno) lineno = attr(stmt, key<"lineno">());
        py::object record = new_dict();
        set_text(record, key<"type">(), from_import ? "from_import" : "import");
        set(record, from_import ? key<"name">() : key<"module">(), name);
        set(record, key<"line_number">(), lineno);
        if (module_text) set(record, key<"module">(), module);
        if (!is_none(asname)) set(record, key<"as">(), asname);
        // "from os import path as p" is keyed "os.path" with name "path", module "os" and as "p".
        // "import a.b as c" is keyed "a.b" with module "a.b". A repeated key replaces the earlier
        // record.
        if (module_text) {
            import_key.assign(*module_text).append(".").append(name_text);
            classify_import(import_key, record);
            set(imports, text(import_key), record);
        } else {
            classify_import(name_text, record);
            set(imports, name, record);
        }
    }
}

// Only targets with an "id" (plain names) are recorded; tuple, attribute and subscript targets are
// skipped. "a = b = 1" records both names with the same value, and a later assignment to a name
// replaces its record.
void record_assign(py::handle stmt, py::handle constants) {
    py::object targets = attr(stmt, key<"targets">());
    py::object value = attr(stmt, key<"value">());
    if (!is_list(targets)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.ptr()); ++i) {
        py::handle target = PyList_GET_ITEM(targets.ptr(), i);
        if (!has_attr(target, key<"id">())) continue;
        py::object id = attr(target, key<"id">());
        text_of(id);
        py::object record = new_dict();
        set(record, key<"name">(), id);
        set(record, key<"line_number">(), attr(stmt, key<"lineno">()));
        set_bool(record, key<"has_annotation">(), false);
        set(record, key<"value">(), literal_value(value));
        std::string t = infer_type(value);
        set_text(record, key<"type">(), t);
        write_type_analysis_and_flags(record, t);
        set(constants, id, record);
    }
}

void record_ann_assign(py::handle stmt, py::handle constants) {
    py::object target = attr(stmt, key<"target">());
    py::object annotation = attr(stmt, key<"annotation">());
    py::object value = attr(stmt, key<"value">());
    // Annotated attribute or subscript targets such as "self.x: int" are skipped.
    if (!has_attr(target, key<"id">())) return;
    py::object id = attr(target, key<"id">());
    text_of(id);
    py::object record = new_dict();
    set(record, key<"name">(), id);
    set(record, key<"line_number">(), attr(stmt, key<"lineno">()));
    set_bool(record, key<"has_annotation">(), true);
    std::string a = annotation_text(annotation);
    set_text(record, key<"annotation">(), a);
    write_annotation_analysis(record, a);
    // With a value, the annotation is checked against the value's inferred type. A bare "x: int"
    // instead stores None and is accepted only when is_optional_type accepts the annotation or the
    // annotation is exactly "None" or "Any".
    if (!is_none(value)) {
        set(record, key<"value">(), literal_value(value));
        std::string t = infer_type(value);
        set_text(record, key<"inferred_type">(), t);
        bool compatible = types_compatible(a, t);
        set_bool(record, key<"type_compatible">(), compatible);
        if (!compatible)
            set_text(record, key<"type_mismatch_warning">(),
                     "Annotation '" + a + "' may not match inferred type '" + t + "'");
        set(record, key<"inferred_type_analysis">(), build_type_analysis(t));
    } else {
        set(record, key<"value">(), Py_None);
        set_text(record, key<"inferred_type">(), "None");
        bool none_ok = is_optional_type(a) || a == "None" || a == "Any";
        set_bool(record, key<"none_compatible">(), none_ok);
        if (!none_ok)
            set_text(record, key<"type_mismatch_warning">(), "Annotation '" + a + "' does not allow None value");
    }
    set(constants, id, record);
}

// Counts over the finished imports and constants dicts. Frameworks are deduplicated by text in
// order of first appearance; the views in `seen` point into strings the import records hold, which
// stay alive for the whole loop.
py::object build_summary(py::handle imports, py::handle constants) {
    long long total_imports = 0, typing_imports = 0, stdlib_imports = 0, framework_imports = 0;
    std::vector<py::object> frameworks;
    std::unordered_set<std::string_view> seen;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(imports.ptr(), &pos, &k, &v)) {
        ++total_imports;
        if (get_flag(v, key<"is_typing">())) ++typing_imports;
        if (get_flag(v, key<"is_stdlib">())) ++stdlib_imports;
        PyObject* fw = get(v, key<"framework">());
        if (fw && PyUnicode_Check(fw) && PyUnicode_GET_LENGTH(fw) > 0) {
            ++framework_imports;
            if (auto view = text_view(fw); view && seen.insert(*view).second)
                frameworks.push_back(py::reinterpret_borrow<py::object>(fw));
        }
    }
    long long total_constants = 0, annotated = 0, mismatches = 0, generic = 0, unions = 0;
    pos = 0;
    while (PyDict_Next(constants.ptr(), &pos, &k, &v)) {
        ++total_constants;
        if (get_flag(v, key<"has_annotation">())) ++annotated;
        PyObject* compatible = get(v, key<"type_compatible">());
        // Only an explicit False counts, so unannotated constants and bare annotations without a
        // value never count as mismatches.
        if (compatible && compatible == Py_False) ++mismatches;
        if (get_flag(v, key<"is_generic">())) ++generic;
        if (get_flag(v, key<"is_union">())) ++unions;
    }
    const long long frameworks_used = static_cast<long long>(frameworks.size());
    const long long typing_pct = percentage(typing_imports, total_imports);
    const long long annotation_pct = percentage(annotated, total_constants);
    py::object summary = new_dict();
    set_int(summary, key<"total_imports">(), total_imports);
    set_int(summary, key<"typing_imports">(), typing_imports);
    set_int(summary, key<"stdlib_imports">(), stdlib_imports);
    set_int(summary, key<"framework_imports">(), framework_imports);
    set_int(summary, key<"frameworks_used">(), frameworks_used);
    py::object list = new_list();
    for (auto& f : frameworks) append(list, f);
    set(summary, key<"framework_list">(), list);
    set_int(summary, key<"total_constants">(), total_constants);
    set_int(summary, key<"annotated_constants">(), annotated);
    set_int(summary, key<"type_mismatches">(), mismatches);
    set_int(summary, key<"generic_constants">(), generic);
    set_int(summary, key<"union_constants">(), unions);
    set_int(summary, key<"typing_import_percentage">(), typing_pct);
    set_int(summary, key<"constant_annotation_percentage">(), annotation_pct);
    // Annotations weigh most: 2 annotated, 1 generic, 3 typing imports, 1 union and 1 framework
    // give 6 + 8 + 1 + 1 = 16.
    set_int(summary, key<"module_sophistication_score">(),
            3 * annotated + 2 * (generic + typing_imports) + unions + frameworks_used);
    // Each mismatch costs 10 points, and the score is floored at 0, so an annotation percentage of
    // 80 with 9 mismatches gives 0, not -10.
    set_int(summary, key<"module_type_quality_score">(), std::max(0LL, annotation_pct - 10 * mismatches));
    return summary;
}

}  // namespace

py::object analyze_module_source(py::handle code, std::optional<std::string_view> file_path, py::object* tree_out) {
    GcPause gc_pause;
    std::string_view code_utf8 = text_of(code);
    py::object result = new_dict();
    set(result, key<"metadata">(), build_metadata(code, code_utf8, file_path));

    py::object tree = parse_source(code);
    // A failed parse still returns the metadata, with "error" and success false but no class,
    // function, import or constant keys, and `tree_out` is left untouched.
    if (!tree) {
        if (!parse_failure_is_data()) throw_host_error();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Normalizing makes `value` an exception instance, so its str() gives the parser's
        // message.
        PyErr_NormalizeException(&type, &value, &tb);
        py::object t = py::reinterpret_steal<py::object>(type);
        py::object v = py::reinterpret_steal<py::object>(value);
        py::object b = py::reinterpret_steal<py::object>(tb);
        set_text(result, key<"error">(), parse_error_text(t.ptr(), v.ptr()));
        set_bool(result, key<"success">(), false);
        return result;
    }

    py::object classes = new_dict();
    py::object functions = new_dict();
    py::object imports = new_dict();
    py::object constants = new_dict();
    py::object body = module_body(tree);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
        py::object stmt = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(body.ptr(), i));
        // Only top-level statements are dispatched; anything inside if, try or with blocks at
        // module level is ignored.
        switch (kind_of(stmt)) {
            case Kind::ClassDef: analyze_class(stmt, classes); break;
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef: analyze_function(stmt, functions); break;
            case Kind::Import: record_imports(stmt, imports, false); break;
            case Kind::ImportFrom: record_imports(stmt, imports, true); break;
            case Kind::Assign: record_assign(stmt, constants); break;
            case Kind::AnnAssign: record_ann_assign(stmt, constants); break;
            default: break;
        }
    }
    set(result, key<"classes">(), classes);
    set(result, key<"functions">(), functions);
    set(result, key<"imports">(), imports);
    set(result, key<"constants">(), constants);
    set(result, key<"module_summary">(), build_summary(imports, constants));
    set_bool(result, key<"success">(), true);
    // The tree is handed out only after a successful analysis, so the caller does not need to
    // parse the source a second time.
    if (tree_out) *tree_out = std::move(tree);
    return result;
}

py::object analyze_file(std::string_view file_path) { return analyze_file(file_path, nullptr, nullptr); }

// `source` is set only when the read succeeds. A read failure returns the error result without
// metadata and leaves both outputs untouched.
py::object analyze_file(std::string_view file_path, py::object* source, py::object* tree) {
    ReadResult read = read_source_file(file_path);
    if (!read.text) return error_result("Failed to read file: " + read.error);
    if (source) *source = read.text;
    return analyze_module_source(read.text, file_path, tree);
}

// ---------------------------------------------------------------------------
// Method lookup

py::object find_method_analysis(std::string_view file_path, std::string_view method_name) {
    return pick_method_analysis(analyze_file(file_path), method_name);
}

// A top-level function wins over any method of the same name; otherwise the first class in the
// dict's order that has the method wins. An analysis that failed has neither key, so it gets the
// not-found error.
py::object pick_method_analysis(py::handle analysis, std::string_view method_name) {
    py::object name = text(method_name);
    py::object match;
    if (PyObject* functions = get(analysis, key<"functions">()); functions && PyDict_Check(functions)) {
        // The WithError lookup tells a missing key apart from a failing hash or comparison, which
        // is rethrown.
        PyObject* record = PyDict_GetItemWithError(functions, name.ptr());
        if (!record && PyErr_Occurred()) throw_host_error();
        if (record) {
            match = new_dict();
            set_text(match, key<"type">(), "function");
            set(match, key<"data">(), record);
        }
    }
    if (!match) {
        PyObject* classes = get(analysis, key<"classes">());
        if (classes && PyDict_Check(classes)) {
            Py_ssize_t pos = 0;
            PyObject *class_name, *class_record;
            while (PyDict_Next(classes, &pos, &class_name, &class_record)) {
                PyObject* methods = get(class_record, key<"methods">());
                if (!methods || !PyDict_Check(methods)) continue;
                PyObject* record = PyDict_GetItemWithError(methods, name.ptr());
                if (!record && PyErr_Occurred()) throw_host_error();
                if (!record) continue;
                match = new_dict();
                set_text(match, key<"type">(), "method");
                set(match, key<"class_name">(), class_name);
                set(match, key<"data">(), record);
                break;
            }
        }
    }
    if (!match) return error_result("Method '" + std::string(method_name) + "' not found in file");
    py::object result = new_dict();
    // Metadata becomes None when the analysis has none.
    PyObject* metadata = get(analysis, key<"metadata">());
    set(result, key<"metadata">(), metadata ? metadata : Py_None);
    set(result, key<"method_metadata">(), match);
    set_bool(result, key<"success">(), true);
    return result;
}

}  // namespace qv
