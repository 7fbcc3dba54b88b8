// File reading, parsing, module analysis, method lookup and method listings.
#pragma once

#include "host/host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The whole file as a str, or the read error's text.
struct ReadResult {
    py::object text;    // set on success
    std::string error;  // set on failure
};
ReadResult read_source_file(std::string_view path);

// ast.parse of the text (one leading byte-order mark removed). Returns the
// module node, or a null object with the parse exception left set.
py::object parse_source(py::handle text);

py::object get_method_names(std::string_view file_path);
py::object count_test_methods(std::string_view file_path);
py::object analyze_file(std::string_view file_path);
// The same, also handing back the file's text (null when unreadable) and its
// parsed module (null when unreadable or unparsable) for callers that need
// them too.
py::object analyze_file(std::string_view file_path, py::object* source, py::object* tree);
// `tree`, when given, receives the parsed module (left null when the source
// does not parse), so that a caller needing the tree too parses only once.
py::object analyze_module_source(py::handle code, std::optional<std::string_view> file_path,
                                 py::object* tree = nullptr);
py::object find_method_analysis(std::string_view file_path, std::string_view method_name);
// The specific-method result picked out of a module analysis already made.
py::object pick_method_analysis(py::handle analysis, std::string_view method_name);

}  // namespace qv
