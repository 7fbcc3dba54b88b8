// The module analysis record of a source text or file: metadata, classes,
// functions, imports, constants and the module summary.
#pragma once

#include "host/host.hpp"
#include "host/python_source.hpp"

#include <optional>
#include <string_view>

namespace qv {

// {"error": message, "success": False}
py::object error_result(std::string_view message);

// The statement list of a parsed module (TypeError when it is not a list).
py::object module_body(py::handle tree);

// `tree`, when given, receives the parsed module (left null when the source
// does not parse), so that a caller needing the tree too parses only once.
py::object analyze_module_source(py::handle code, std::optional<std::string_view> file_path,
                                 SyntaxTree* tree = nullptr);
py::object analyze_file(std::string_view file_path);
// The same for a file already read (its error result when the read failed),
// recorded under `file_path`, also handing back the file's text (null when
// unreadable) and its parsed module (null when unreadable or unparsable) for
// callers that need them too.
py::object analyze_read_file(ReadResult read, std::string_view file_path, py::object* source, SyntaxTree* tree);

}  // namespace qv
