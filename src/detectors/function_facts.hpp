// What the detectors read about one definition, gathered once before any of
// them runs, so that no detector walks decorators or top-level calls again
// and none reads a finished record back.
#pragma once

#include "host/host.hpp"

#include <string>
#include <vector>

namespace qv {

// One entry of a definition's "decorator_list".
struct DecoratorFact {
    std::string name;     // the last name component, as in the record's "decorators"
    bool is_call = false;
    py::object expr;      // the decorator expression, for steps that read its arguments
};

// The value of an Expr or Assign statement that is a call (named by the
// dotted name of its "func") or an attribute (by its own dotted name).
struct StatementValueName {
    std::string name;
    bool is_call = false;
};

struct FunctionFacts {
    py::object node;      // the FunctionDef or AsyncFunctionDef
    std::string name;
    bool is_async = false;
    std::vector<DecoratorFact> decorators;
    // Call names (dotted_name of "func") of the calls that are the values of
    // the body's top-level statements, in statement order.
    std::vector<std::string> top_level_calls;
    // Every call name the body walk met, in walk order.
    std::vector<std::string> call_names;
    // The call and attribute values of the Expr and Assign statements of the
    // body, reached through the "body" and "orelse" of If, For, While and Try
    // statements, in walk order.
    std::vector<StatementValueName> branch_values;
};

struct ClassFacts {
    py::object node;      // the ClassDef
    std::string name;
    std::vector<DecoratorFact> decorators;
    std::vector<std::string> base_names;
};

// A detector step of the function record: it reads the facts and writes its
// flag False, or its info record and then its flag True.
using FunctionDetector = void (*)(const FunctionFacts&, py::handle record);

}  // namespace qv
