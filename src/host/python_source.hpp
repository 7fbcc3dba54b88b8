// Python source as the analyses get it: a file read into a str, and the
// syntax tree the host's own ast module parses from it.
#pragma once

#include "host/host.hpp"

#include <string>
#include <string_view>

namespace qv {

// The whole file as a str, or the read error's text.
struct ReadResult {
    py::object text;    // set on success
    std::string error;  // set on failure
};

// Reads the file without the interpreter lock, so other threads run while
// it waits (a FIFO may block for ever); a signal that interrupts the wait is
// answered at once, and its handler's error (KeyboardInterrupt) propagates.
ReadResult read_source_file(std::string_view path);

// The outcome of ast.parse: the module node, or the exception it raised.
struct ParsedModule {
    py::object tree;
    py::object error_type;
    py::object error_value;
    // "QualifiedType: message" of the parse failure.
    std::string error_text() const;
};

// ast.parse of the text, one leading byte-order mark removed. Ordinary
// exceptions of the parser (SyntaxError, ValueError, and the MemoryError it
// raises for too deep nesting) are its outcome; anything else
// (KeyboardInterrupt, SystemExit) is a host error.
ParsedModule parse_module(py::handle text);

}  // namespace qv
