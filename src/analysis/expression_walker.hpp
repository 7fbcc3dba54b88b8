// The body-metrics rules of expressions: calls, literals, comprehensions,
// awaits, branches inside expressions. The body walk visits each expression
// node once and runs these before it walks the node's sub-expressions.
#pragma once

#include "analysis/statement_walker.hpp"
#include "analysis/walk_shape.hpp"

namespace qv {

// A call's CallRecord and what its name tells; `func` is the call's "func"
// as read (null when it could not be read: then nothing is recorded). A
// statement's own value brings its dotted name, worked out once for every
// rule that reads it.
void metrics_call(const Node& call, py::handle func, BodyAccumulators& acc, StatementValue* value = nullptr);
// A comprehension's ComprehensionRecord; `generators` as read (may be null).
void metrics_comprehension(const Node& comprehension, py::handle generators, BodyAccumulators& acc);
// A large string or integer literal.
void metrics_constant(const Node& constant, BodyAccumulators& acc);

// Each operator joining two operands of a boolean operation is a branch.
inline void metrics_bool_op(BodyAccumulators& acc, py::handle values) {
    if (is_list(values) && list_size(values) >= 2) acc.cyclomatic += list_size(values) - 1;
}
inline void metrics_if_exp(BodyAccumulators& acc) { ++acc.cyclomatic; }
inline void metrics_await(BodyAccumulators& acc) { ++acc.await_count; }
inline void metrics_walrus(BodyAccumulators& acc) { ++acc.walrus_count; }
inline void metrics_fstring(BodyAccumulators& acc) { acc.has_fstring = true; }

}  // namespace qv
