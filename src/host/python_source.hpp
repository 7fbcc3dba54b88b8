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

// An OS error as the module words it: "<strerror text> (os error N)".
std::string os_error_text(int err);

// The read below, of `path` taken from the directory `dir` (a descriptor, or
// AT_FDCWD for the process's working directory).
ReadResult read_source_file_at(int dir, std::string_view path);

// Reads the file without the interpreter lock, so other threads run while
// it waits (a FIFO may block for ever); a signal that interrupts the wait is
// answered at once, and its handler's error (KeyboardInterrupt) propagates.
ReadResult read_source_file(std::string_view path);

// A parsed module, owned. Letting go of a tree frees its nodes one inside
// the other, as deep as the text nests, on the native stack, which no
// recursion bound holds: on a thread whose stack is small that is done on a
// helper thread with a roomy one, as the parse was.
class SyntaxTree {
public:
    SyntaxTree() = default;
    SyntaxTree(py::object tree) : tree_(std::move(tree)) {}
    SyntaxTree(SyntaxTree&&) = default;
    SyntaxTree& operator=(SyntaxTree&& other) noexcept {
        if (this != &other) {
            reset();
            tree_ = std::move(other.tree_);
        }
        return *this;
    }
    ~SyntaxTree() { reset(); }
    SyntaxTree(const SyntaxTree&) = delete;
    SyntaxTree& operator=(const SyntaxTree&) = delete;

    operator py::handle() const { return tree_; }
    explicit operator bool() const { return static_cast<bool>(tree_); }
    void reset() noexcept { release_with_stack_room(tree_); }

private:
    py::object tree_;
};

// The outcome of ast.parse: the module node, or the exception it raised.
struct ParsedModule {
    SyntaxTree tree;
    py::object error_type;
    py::object error_value;
    // "QualifiedType: message" of the parse failure.
    std::string error_text() const;
};

// ast.parse of the text, one leading byte-order mark removed. While ast.parse
// is the host's own, the module makes the compile it makes, and the outcome
// is what the host's parser says about the text alone (SyntaxError,
// ValueError, the MemoryError of too complex a text, the RecursionError of
// too deep a tree, raised with no Python code between), whatever the
// caller's depth; anything else is a host error, as is the exception of a
// signal handler answered right after the parse. A parse function of the
// program's own has every Exception it raises taken for its outcome, but for
// what a signal handler raised.
ParsedModule parse_module(py::handle text);

}  // namespace qv
