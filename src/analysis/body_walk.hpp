// The statement and expression walk of one function or method body: what
// the body-metrics entries of a record are built from.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Everything the statement and expression walkers gather over one body.
// Counters and flags stay native; the containers are the host objects that
// end up in the record as they are.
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
    std::int64_t depth = 0;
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

    // When set, every call name the walk meets is appended here.
    std::vector<std::string>* call_names = nullptr;

    // Which "control_flow" keys are already in place, so each is stored once.
    bool seen_if = false;
    bool seen_for = false;
    bool seen_while = false;

    BodyAccumulators();  // fresh host containers
};

// Walks the statements of a body (a list) into the accumulators.
void walk_body(py::handle statements, BodyAccumulators& acc, std::string_view function_name);

}  // namespace qv
