// The method listings read a file and parse it like the module analysis, but
// answer an unreadable or unparsable file with an empty result.
#include "analysis/method_listings.hpp"

#include "analysis/module_record.hpp"
#include "host/python_source.hpp"

namespace qv {

namespace {

// The syntax tree of a file that was read; null when it could not be read
// or does not parse.
SyntaxTree tree_or_null(const ReadResult& read) {
    if (!read.text) return {};
    return parse_module(read.text).tree;
}

bool is_function_kind(Kind k) { return k == Kind::FunctionDef || k == Kind::AsyncFunctionDef; }

// A function's name must be text; it is listed as the str it is.
py::object function_name(py::handle node) {
    py::object name = attr(node, key<"name">());
    text_of(name);
    return name;
}

void count_test_functions(py::handle node, unsigned long long& counter) {
    DepthGuard guard;
    if (is_function_kind(kind_of(node))) {
        py::object keep;
        std::string_view name = attr_text(node, key<"name">(), keep);
        if (name.starts_with("test_")) ++counter;
        return;
    }
    for (py::object child : items(attr_opt(node, key<"body">()))) count_test_functions(child, counter);
}

}  // namespace

// The collector is held off only once the file is read: a read may wait
// for a long time, and other threads run meanwhile.
py::object get_method_names(std::string_view file_path) {
    ReadResult read = read_source_file(file_path);
    GcPause gc_pause;
    SyntaxTree tree = tree_or_null(read);
    py::object result = new_list();
    if (!tree) return result;
    for (py::object stmt : items(module_body(tree))) {
        Kind k = kind_of(stmt);
        if (k == Kind::ClassDef) {
            for (py::object member : items(attr(stmt, key<"body">()))) {
                if (is_function_kind(kind_of(member))) append(result, function_name(member));
            }
        } else if (is_function_kind(k)) {
            append(result, function_name(stmt));
        }
    }
    return result;
}

py::object count_test_methods(std::string_view file_path) {
    ReadResult read = read_source_file(file_path);
    GcPause gc_pause;
    SyntaxTree tree = tree_or_null(read);
    unsigned long long counter = 0;
    if (tree) count_test_functions(tree, counter);
    return uinteger(counter);
}

}  // namespace qv
