// Builds the fact sheets the detectors read, once per definition.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// The decorators of a definition, in source order; none when its
// "decorator_list" is not a list.
std::vector<DecoratorFact> decorator_facts(py::handle def_node);

// The record's "decorators": the decorator names as a list.
py::object decorator_name_list(const std::vector<DecoratorFact>& decorators);

// The call names of the calls that are the values of a body's top-level
// statements, in statement order.
std::vector<std::string> top_level_calls(py::handle func_node);

// The call and attribute values of the Expr and Assign statements of a
// function body, through the branches of If, For, While and Try statements.
std::vector<StatementValueName> branch_values(py::handle func_node);

}  // namespace qv
