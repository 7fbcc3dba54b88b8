// The source text of one function or method, cut out of the file's own lines.
#pragma once

#include "host/host.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The lines of a source text as the host's parser counts them: "\r\n", a lone
// "\r" and "\n" each end a line, and a final line break opens no empty line.
// One leading byte-order mark is left out, as the parse leaves it out.
std::vector<std::string_view> split_source_lines(std::string_view text);

// The text of the first definition named `name` in a depth-first search of
// module, class and function bodies under `tree`, from its def line to the
// end of its indented block, lines joined with "\n"; "" when there is none.
// Host errors (a node's name or line number that cannot be read) are thrown.
std::string extract_method_source(py::handle tree, std::string_view name,
                                  const std::vector<std::string_view>& lines);

// The method source of a job: the file read and parsed, then the definition
// cut out. "" when the file cannot be read as UTF-8, does not parse or has no
// such definition; a failed import of the host's ast module and host errors
// of the extraction are thrown.
std::string read_method_source(std::string_view file_path, std::string_view name);
// The same from the source text and parsed module already at hand: "" when
// `source` (unreadable file) or `tree` (failed parse) is null.
std::string method_source_of(py::handle source, py::handle tree, std::string_view name);

}  // namespace qv
