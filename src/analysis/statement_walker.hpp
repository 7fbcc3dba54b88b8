// The body-metrics rules of the statements of a body: what the one body walk
// (body_walk) hands each statement to, with the fields it has already read.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Everything the statement and expression rules gather over one body.
// Counters and flags stay native; the containers are the host objects that
// end up in the record as they are, each created when something first goes
// in (the record writer makes the ones still missing).
struct BodyAccumulators {
    py::object exceptions;        // dict: "raises_X", "catches_X", "binds_v", ...
    py::object control_flow;      // dict: "has_if", "has_for", "has_while"
    py::object comprehensions;    // list of ComprehensionRecord
    py::object context_managers;  // list of ContextManagerRecord
    bool has_raises = false;      // a "raises_X" entry is in `exceptions`
    bool has_yield = false;
    std::int64_t num_returns = 0;
    std::int64_t num_returns_with_value = 0;
    std::int64_t num_returns_without_value = 0;
    std::int64_t await_count = 0;
    bool has_async_for = false;
    bool has_async_with = false;
    std::int64_t cyclomatic = 1;
    std::int64_t max_nesting = 0;
    bool has_match = false;
    std::int64_t match_count = 0;
    bool has_for_else = false;
    bool has_while_else = false;
    bool has_break = false;
    bool has_continue = false;
    py::object function_calls;    // list of CallRecord
    std::int64_t walrus_count = 0;
    bool has_global = false;
    bool has_nonlocal = false;
    py::object self_mutations;    // list of SelfMutationRecord
    py::object local_variables;   // dict: name -> "assigned" / "global" / "nonlocal"
    bool has_fstring = false;
    py::object large_literals;    // list of LargeLiteralRecord
    bool has_eval = false;
    bool has_exec = false;
    bool has_subprocess = false;
    py::object io_operations;     // list of IoOperationRecord
    std::int64_t isinstance_count = 0;
    std::int64_t assert_count = 0;
    std::int64_t typing_cast_count = 0;
    py::object logging_calls;     // list of CallRecord (shared with function_calls)
    bool has_recursion = false;
    std::int64_t sloc = 0;

    // Which "control_flow" keys are already in place, so each is stored once.
    bool seen_if = false;
    bool seen_for = false;
    bool seen_while = false;

    std::string_view function_name;  // a call of this name is recursion
    // When set, every call name the walk meets is appended here.
    std::vector<std::string>* call_names = nullptr;
};

// The container `slot` of the accumulators, created on first use.
py::handle dict_slot(py::object& slot);
py::handle list_slot(py::object& slot);

// Statement rules. Each takes the statement and the fields the walk read of
// it; reads these rules make themselves follow the statement walker's rules
// (a strict read ends the walk with its error).

// A statement list entered at `depth` (the body is depth 0).
inline void metrics_block(BodyAccumulators& acc, std::int64_t depth) {
    if (depth > acc.max_nesting) acc.max_nesting = depth;
}

// A try statement's exception facts and its branches (its blocks are the walk's).
void metrics_try(BodyAccumulators& acc, py::handle orelse, py::handle finalbody, py::handle handlers);
void metrics_raise(BodyAccumulators& acc, const Node& stmt);
// The control-flow key of if, for and while, once each, and the branch.
void metrics_branch(BodyAccumulators& acc, Kind kind);
// Async for and async with: their flag and the branch.
void metrics_async_block(BodyAccumulators& acc, Kind kind);
// One ContextManagerRecord per item of a with statement, and the branch.
void metrics_with(BodyAccumulators& acc, const Node& stmt, py::handle with_items);
// A return statement's counts (its value, unless None, is walked next).
void metrics_return(BodyAccumulators& acc, py::handle value);
// An expression statement's value that yields (the value is walked next).
void metrics_expr(BodyAccumulators& acc, py::handle value);
// Break and continue.
void metrics_jump(BodyAccumulators& acc, Kind kind);
// An assert statement (its test is walked next).
void metrics_assert(BodyAccumulators& acc);
// Global and nonlocal declarations.
void metrics_declaration(BodyAccumulators& acc, const Node& stmt, bool global);
// Names and self attributes bound by one assignment target.
void metrics_target(BodyAccumulators& acc, py::handle target);
// A match statement (its subject is walked next), then its cases, counted
// (their bodies are the walk's).
void metrics_match(BodyAccumulators& acc);
void metrics_match_cases(BodyAccumulators& acc, py::handle cases);

}  // namespace qv
