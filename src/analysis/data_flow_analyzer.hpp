// Definitions, usages and mutations of variable names in a body, and the
// names nested functions read.
#pragma once

#include "analysis/walk_shape.hpp"
#include "host/host.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

// Names in first-seen order with the lines each was recorded on. Names are
// strs, told apart as the host compares strs, by their own hash; nothing
// else is a variable name and none is recorded.
class VariableLines {
public:
    struct Entry {
        py::object name;  // the first str object seen for the name
        Py_hash_t hash;
        std::uint32_t lines = 0;  // how many lines it has
        std::uint32_t first = 0;  // its first and last line in lines_
        std::uint32_t last = 0;
    };
    // `line` is the int to record (see statement_line).
    void add(py::handle name, PyObject* line);
    bool contains(py::handle name) const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    std::size_t line_count() const { return lines_.size(); }
    // {name: [line, ...]} in first-seen order.
    py::object to_dict() const;

private:
    // The entry of a str with this hash; -1 when absent.
    std::ptrdiff_t find(PyObject* name, Py_hash_t hash) const;
    void grow();

    std::vector<Entry> entries_;
    // Every line recorded, in recording order, each with the index of the
    // next line of the same name (its entry's lines form a chain).
    std::vector<std::pair<std::uint32_t, py::object>> lines_;
    // Open addressing over entries_: entry index + 1, 0 for a free slot.
    std::vector<std::uint32_t> slots_;
};

struct DataFlowMaps {
    VariableLines definitions;
    VariableLines usages;
    VariableLines mutations;
    std::vector<py::object> closure_captures;
};

// The data-flow rules the one body walk calls for each statement, with the
// fields it read. Every name recorded while handling a statement gets the
// statement's line.

// A statement's "lineno" (strict) as the int the maps record: 0 when it is
// no 32-bit integer. Names recorded while handling the statement get it.
py::object statement_line(const Node& stmt);
// A name the walk meets in an expression the rules read: a usage.
void flow_name(DataFlowMaps& maps, const Node& name, PyObject* line);
// The targets of an assignment, after its value was read.
void flow_assign_targets(DataFlowMaps& maps, py::handle targets, PyObject* line);
// A target that binds without mutating: an annotated assignment's (its
// value is not read) and, after its blocks and its iterable, a for loop's.
void flow_bind(DataFlowMaps& maps, py::handle target, PyObject* line);
// An augmented assignment's plain-name target is read and mutated, before
// its value is read.
void flow_aug_target(DataFlowMaps& maps, py::handle target, PyObject* line);
// A nested function's body, walked into `inner`: the names it reads are
// captures of the enclosing body, but for private names and self.
void flow_nested_function(DataFlowMaps& maps, const DataFlowMaps& inner);


}  // namespace qv
