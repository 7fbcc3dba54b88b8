// The body-metrics rules of expressions: calls, literals, comprehensions,
// awaits, branches inside expressions.
#pragma once

#include "analysis/statement_walker.hpp"

namespace qv {

// Walks one expression a statement holds into the accumulators. A failure of
// the expression itself ends the walk; a failure inside one of its
// sub-expressions is dropped with that sub-expression (ordinary exceptions
// only).
void walk_expression(py::handle node, BodyAccumulators& acc);

}  // namespace qv
