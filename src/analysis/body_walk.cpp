// The one walk of a body. Each statement is visited once and its fields are
// read once; every analysis that looks at the statement gets them through
// its own rule functions, in the order in which its own walk would have met
// them, so every list of the records keeps its order.
//
// The analyses do not all enter the same blocks: the main body of an if,
// for, while, try or with statement is entered by all; an else block by all
// but the pattern rules (the metrics rules skip a try's, and a loop's when it
// is empty); handlers, match cases and async blocks by the metrics rules
// only; a nested function's body by the data-flow rules only, into a state
// of its own. A block is walked with the set of analyses that enter it.
//
// Expressions are walked the same way: the values of assignments, expression
// statements and returns once for the metrics and data-flow rules together,
// each node read once, each of them descending where its own walk would.
//
// Where the metrics rules read a field strictly (a failed read ends the
// walk) the one read is strict; elsewhere it is tolerant, as every other
// rule reads. Recursive frames stay small: deep elif chains and long
// operator chains must fit on a thread's stack.
#include "analysis/body_walk.hpp"

#include "analysis/code_quality_analyzer.hpp"
#include "analysis/data_flow_analyzer.hpp"
#include "analysis/design_patterns.hpp"
#include "analysis/expression_walker.hpp"
#include "analysis/security_analyzer.hpp"
#include "analysis/statement_walker.hpp"
#include "analysis/walk_shape.hpp"

namespace qv {

namespace {

enum : unsigned {
    kMetrics = 1u << 0,
    kQuality = 1u << 1,
    kSecurity = 1u << 2,
    kPatterns = 1u << 3,
    kFlow = 1u << 4,
};
constexpr unsigned kAll = kMetrics | kQuality | kSecurity | kPatterns | kFlow;
constexpr unsigned kElse = kQuality | kSecurity | kFlow;  // and the metrics rules by their own test
constexpr unsigned kValueRules = kQuality | kSecurity | kPatterns;

void walk_block(py::handle block, unsigned mask, std::int32_t depth, const BodyListeners& to);

inline bool non_empty_list(py::handle l) { return is_list(l) && list_size(l) > 0; }

inline py::object read(const Node& n, PyObject* name, bool strict) {
    return strict ? n.field(name) : n.field_opt(name);
}

// A nested block, for the analyses in `mask`, when it is a list.
inline void enter(py::handle block, unsigned mask, std::int32_t depth, const BodyListeners& to) {
    if (mask && is_list(block)) walk_block(block, mask, depth + 1, to);
}

// The listeners of one expression: the metrics rules and the data-flow
// rules, which record the names read under the statement's line. When the
// expression is a statement's value that other rules examine too, what they
// share of it (a call's callee and its dotted name) comes from `value`.
struct ExprListeners {
    BodyAccumulators* metrics;
    DataFlowMaps* flow;
    PyObject* line;
    StatementValue* value = nullptr;
};

// Runs a metrics rule of an expression node. Below the statement's own
// expression an ordinary error drops the metrics rules for the rest of that
// node (and the walk goes on); at the top it ends the walk.
template <class Rule>
inline void metrics_rule(unsigned& mask, bool top, Rule&& rule) {
    if (top) {
        rule();
        return;
    }
    try {
        rule();
    } catch (HostError& e) {
        if (!is_discardable(e)) throw;
        mask &= ~kMetrics;
    }
}

void walk_expr(py::handle expr, unsigned mask, const ExprListeners& to, bool top = true);

inline void walk_sub(py::handle expr, unsigned mask, const ExprListeners& to) {
    if (mask) walk_expr(expr, mask, to, false);
}

inline void walk_field(const Node& n, PyObject* name, unsigned mask, const ExprListeners& to) {
    if (!mask) return;
    if (py::object v = n.field_opt(name)) walk_sub(v, mask, to);
}

inline void walk_items(py::handle list, unsigned mask, const ExprListeners& to) {
    if (!mask) return;
    for (py::object item : items(list)) walk_sub(item, mask, to);
}

// Comprehensions: the metrics rules walk the element (a dict comprehension
// has none); the data-flow rules the element of the others and then each
// generator's iterable and conditions.
[[gnu::noinline]] void walk_comprehension(const Node& n, unsigned mask, const ExprListeners& to, bool top) {
    py::object generators = n.field_opt(key<"generators">());
    if (mask & kMetrics) metrics_rule(mask, top, [&] { metrics_comprehension(n, generators, *to.metrics); });
    walk_field(n, key<"elt">(), mask & (n.kind == Kind::DictComp ? kMetrics : kMetrics | kFlow), to);
    if (!(mask & kFlow)) return;
    for (py::object g : items(generators)) {
        const Node gen(g);
        walk_field(gen, key<"iter">(), kFlow, to);
        walk_items(gen.field_opt(key<"ifs">()), kFlow, to);
    }
}

[[gnu::noinline]] void walk_call(const Node& n, unsigned mask, const ExprListeners& to, bool top) {
    StatementValue* shared = top ? to.value : nullptr;
    py::object func = shared ? borrow(shared->callee().ptr()) : n.field_opt(key<"func">());
    if (mask & kMetrics) metrics_rule(mask, top, [&] { metrics_call(n, func, *to.metrics, shared); });
    if (!mask) return;
    if (func) walk_sub(func, mask, to);
    walk_items(n.field_opt(key<"args">()), mask, to);
    for (py::object kw : items(n.field_opt(key<"keywords">()))) walk_field(Node(kw), key<"value">(), mask, to);
}

void walk_expr(py::handle expr, unsigned mask, const ExprListeners& to, bool top) {
    DepthGuard guard;
    const Node n(expr);
    const bool metrics = mask & kMetrics;
    switch (n.kind) {
        case Kind::Name:
            if (mask & kFlow) flow_name(*to.flow, n, to.line);
            return;
        case Kind::Call: walk_call(n, mask, to, top); return;
        case Kind::BoolOp: {
            py::object values = n.field_opt(key<"values">());
            if (metrics) metrics_bool_op(*to.metrics, values);
            walk_items(values, mask, to);
            return;
        }
        case Kind::IfExp:
            if (metrics) metrics_if_exp(*to.metrics);
            break;  // its operands below
        case Kind::ListComp:
        case Kind::SetComp:
        case Kind::DictComp:
        case Kind::GeneratorExp: walk_comprehension(n, mask, to, top); return;
        case Kind::Constant:
            if (metrics) metrics_rule(mask, top, [&] { metrics_constant(n, *to.metrics); });
            return;
        // What only the metrics rules descend into.
        case Kind::Await:
            if (metrics) metrics_await(*to.metrics);
            walk_field(n, key<"value">(), mask & kMetrics, to);
            return;
        case Kind::NamedExpr:
            if (metrics) metrics_walrus(*to.metrics);
            walk_field(n, key<"value">(), mask & kMetrics, to);
            return;
        case Kind::Tuple:
        case Kind::List:
        case Kind::Set:
            if (metrics) walk_items(n.field_opt(key<"elts">()), kMetrics, to);
            return;
        case Kind::Dict:
            if (metrics) walk_items(n.field_opt(key<"values">()), kMetrics, to);
            return;
        case Kind::JoinedStr:
            if (!metrics) return;
            metrics_fstring(*to.metrics);
            walk_items(n.field_opt(key<"values">()), kMetrics, to);
            return;
        case Kind::FormattedValue: walk_field(n, key<"value">(), mask & kMetrics, to); return;
        default: break;
    }
    // Operators, conditional expressions, attributes and subscripts: both descend.
    each_operand(n, [&](py::handle c) { walk_sub(c, mask, to); });
}

// The value of an assignment or expression statement, at its top level.
void examine_value(StatementValue& v, Kind stmt_kind, unsigned mask, const BodyListeners& to) {
    if (!(mask & kValueRules)) return;
    if (mask & kQuality) quality_value(*to.quality, v);
    if (mask & kSecurity) security_value(*to.security, v);
    if (mask & kPatterns) patterns_value(*to.patterns, stmt_kind, v);
}

// If, for and while.
[[gnu::noinline]] void visit_branch(const Node& s, unsigned mask, std::int32_t depth, const BodyListeners& to,
                                    PyObject* line) {
    const bool metrics = mask & kMetrics;
    const bool has_test = s.kind != Kind::For;
    if (metrics) metrics_branch(*to.metrics, s.kind);
    py::object test;
    bool test_read = false;
    {
        py::object body = read(s, key<"body">(), metrics);
        if (is_list(body)) {
            // The metrics rules walk the test first, and only of a statement with a body.
            if (metrics && has_test) {
                test = s.field_opt(key<"test">());
                test_read = true;
                if (test) walk_expr(test, kMetrics, {to.metrics, nullptr, nullptr});
            }
            enter(body, mask, depth, to);
        }
    }
    py::object orelse = read(s, key<"orelse">(), metrics);
    unsigned else_mask = mask & kElse;
    if (metrics) {
        // An if statement enters its else block even when it is empty; a loop
        // only when it is not, and then it has an else.
        if (s.kind == Kind::If) {
            else_mask |= kMetrics;
        } else if (non_empty_list(orelse)) {
            (s.kind == Kind::For ? to.metrics->has_for_else : to.metrics->has_while_else) = true;
            else_mask |= kMetrics;
        }
    }
    enter(orelse, else_mask, depth, to);
    if (mask & kFlow) {
        // The data-flow rules read the header after the blocks.
        const ExprListeners flow{nullptr, to.flow, line};
        if (!has_test) {
            if (py::object iter = s.field_opt(key<"iter">())) walk_expr(iter, kFlow, flow);
            flow_bind(*to.flow, s.field_opt(key<"target">()), line);
        } else {
            if (!test_read) test = s.field_opt(key<"test">());
            if (test) walk_expr(test, kFlow, flow);
        }
    }
}

[[gnu::noinline]] void visit_try(const Node& s, unsigned mask, std::int32_t depth, const BodyListeners& to) {
    const bool metrics = mask & kMetrics;
    py::object orelse = read(s, key<"orelse">(), metrics);
    py::object handlers;
    if (metrics) {
        py::object finalbody = s.field(key<"finalbody">());
        handlers = s.field(key<"handlers">());
        metrics_try(*to.metrics, orelse, finalbody, handlers);
    }
    enter(read(s, key<"body">(), metrics), mask, depth, to);
    enter(orelse, mask & kElse, depth, to);
    for (py::object handler : items(handlers)) enter(attr(handler, key<"body">()), kMetrics, depth, to);
}

[[gnu::noinline]] void visit_with(const Node& s, unsigned mask, std::int32_t depth, const BodyListeners& to) {
    const bool metrics = mask & kMetrics;
    if (metrics) metrics_with(*to.metrics, s, s.field(key<"items">()));
    enter(read(s, key<"body">(), metrics), mask, depth, to);
}

// Async for, async with and match: the metrics rules alone look at them.
[[gnu::noinline]] void visit_metrics_block(const Node& s, std::int32_t depth, const BodyListeners& to) {
    if (s.kind == Kind::Match) {
        metrics_match(*to.metrics);
        if (py::object subject = s.field_opt(key<"subject">())) walk_expr(subject, kMetrics, {to.metrics, nullptr, nullptr});
        py::object cases = s.field_opt(key<"cases">());
        metrics_match_cases(*to.metrics, cases);
        for (py::object match_case : items(cases)) enter(attr_opt(match_case, key<"body">()), kMetrics, depth, to);
        return;
    }
    metrics_async_block(*to.metrics, s.kind);
    enter(s.field_opt(key<"body">()), kMetrics, depth, to);
}

// The expression a statement holds, for the metrics and data-flow rules in `mask`.
inline void walk_value(py::handle value, unsigned mask, const BodyListeners& to, PyObject* line,
                       StatementValue* shared = nullptr) {
    mask &= kMetrics | kFlow;
    if (mask) walk_expr(value, mask, {to.metrics, to.flow, line, shared});
}

[[gnu::noinline]] void visit_return(const Node& s, unsigned mask, const BodyListeners& to, PyObject* line) {
    const bool metrics = mask & kMetrics;
    py::object value = read(s, key<"value">(), metrics);
    if (metrics) metrics_return(*to.metrics, value);
    if (!value || is_none(value)) return;
    StatementValue v(value);
    walk_value(value, mask, to, line, &v);
    if (mask & kPatterns) patterns_return(*to.patterns, v);
}

[[gnu::noinline]] void visit_expr(const Node& s, unsigned mask, const BodyListeners& to, PyObject* line) {
    const bool metrics = mask & kMetrics;
    py::object value = read(s, key<"value">(), metrics);
    if (!value) return;
    if (metrics) metrics_expr(*to.metrics, value);
    StatementValue v(value);
    walk_value(value, mask, to, line, &v);
    examine_value(v, Kind::Expr, mask, to);
}

[[gnu::noinline]] void visit_assign(const Node& s, unsigned mask, const BodyListeners& to, PyObject* line) {
    const bool metrics = mask & kMetrics;
    py::object targets = s.field_opt(key<"targets">());
    if (metrics)
        for (py::object target : items(targets)) metrics_target(*to.metrics, target);
    py::object value = s.field_opt(key<"value">());
    if (value) {
        StatementValue v(value);
        walk_value(value, mask, to, line, &v);
        examine_value(v, Kind::Assign, mask, to);
    }
    if (mask & kFlow) flow_assign_targets(*to.flow, targets, line);
}

// Annotated and augmented assignments.
[[gnu::noinline]] void visit_single_target(const Node& s, unsigned mask, const BodyListeners& to,
                                           PyObject* line) {
    const bool metrics = mask & kMetrics;
    const bool annotated = s.kind == Kind::AnnAssign;
    py::object target = s.field_opt(key<"target">());
    if (metrics && target) metrics_target(*to.metrics, target);
    if (annotated) {
        // The data-flow rules do not read an annotated assignment's value.
        if (metrics) {
            py::object value = s.field_opt(key<"value">());
            if (value && !is_none(value)) walk_value(value, kMetrics, to, line);
        }
        if (mask & kFlow) flow_bind(*to.flow, target, line);
        return;
    }
    if (mask & kFlow) flow_aug_target(*to.flow, target, line);
    if (py::object value = s.field_opt(key<"value">())) walk_value(value, mask, to, line);
}

[[gnu::noinline]] void visit_nested_function(const Node& s, std::int32_t depth, const BodyListeners& to) {
    py::object body = s.field_opt(key<"body">());
    if (!is_list(body)) return;
    DataFlowMaps inner;
    const BodyListeners inner_to{nullptr, nullptr, nullptr, nullptr, &inner};
    walk_block(body, kFlow, depth + 1, inner_to);
    flow_nested_function(*to.flow, inner);
}

void visit_statement(py::handle stmt, unsigned mask, std::int32_t depth, const BodyListeners& to) {
    const Node s(stmt);
    if (mask & kMetrics) ++to.metrics->sloc;
    if (mask & kQuality) quality_statement(*to.quality);
    const py::object line_number = (mask & kFlow) ? statement_line(s) : py::object();
    PyObject* const line = line_number.ptr();
    switch (s.kind) {
        case Kind::If:
        case Kind::For:
        case Kind::While: visit_branch(s, mask, depth, to, line); return;
        case Kind::Try: visit_try(s, mask, depth, to); return;
        case Kind::With: visit_with(s, mask, depth, to); return;
        case Kind::AsyncFor:
        case Kind::AsyncWith:
        case Kind::Match:
            if (mask & kMetrics) visit_metrics_block(s, depth, to);
            return;
        case Kind::Return: visit_return(s, mask, to, line); return;
        case Kind::Expr: visit_expr(s, mask, to, line); return;
        case Kind::Assign: visit_assign(s, mask, to, line); return;
        case Kind::AnnAssign:
        case Kind::AugAssign: visit_single_target(s, mask, to, line); return;
        case Kind::FunctionDef:
        case Kind::AsyncFunctionDef:
            if (mask & kFlow) visit_nested_function(s, depth, to);
            return;
        default: break;
    }
    if (!(mask & kMetrics)) return;
    switch (s.kind) {
        case Kind::Raise: metrics_raise(*to.metrics, s); return;
        case Kind::Break:
        case Kind::Continue: metrics_jump(*to.metrics, s.kind); return;
        case Kind::Global: metrics_declaration(*to.metrics, s, true); return;
        case Kind::Nonlocal: metrics_declaration(*to.metrics, s, false); return;
        case Kind::Assert:
            metrics_assert(*to.metrics);
            if (py::object test = s.field_opt(key<"test">())) walk_expr(test, kMetrics, {to.metrics, nullptr, nullptr});
            return;
        default: return;  // the rest only count as statements
    }
}

void walk_block(py::handle block, unsigned mask, std::int32_t depth, const BodyListeners& to) {
    DepthGuard guard;
    if (mask & kMetrics) metrics_block(*to.metrics, depth);
    if (mask & kQuality) quality_block(*to.quality, depth);
    for (py::object stmt : items(block)) visit_statement(stmt, mask, depth, to);
}

}  // namespace

void walk_body(py::handle statements, const BodyListeners& listeners) {
    walk_block(statements, kAll, 0, listeners);
}

}  // namespace qv
