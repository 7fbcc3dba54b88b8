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
// Where the metrics rules read a field strictly (a failed read ends the
// walk) the one read is strict; elsewhere it is tolerant, as every other
// rule reads. Recursive frames stay small: deep elif chains must fit on a
// thread's stack.
#include "analysis/body_walk.hpp"

#include "analysis/code_quality_analyzer.hpp"
#include "analysis/data_flow_analyzer.hpp"
#include "analysis/design_patterns.hpp"
#include "analysis/expression_walker.hpp"
#include "analysis/security_analyzer.hpp"
#include "analysis/statement_walker.hpp"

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

// The value of an assignment or expression statement, at its top level.
void examine_value(py::handle value, Kind stmt_kind, unsigned mask, const BodyListeners& to) {
    if (!(mask & kValueRules)) return;
    StatementValue v(value);
    if (mask & kQuality) quality_value(*to.quality, v);
    if (mask & kSecurity) security_value(*to.security, v);
    if (mask & kPatterns) patterns_value(*to.patterns, stmt_kind, v);
}

// If, for and while.
[[gnu::noinline]] void visit_branch(const Node& s, unsigned mask, std::int32_t depth, const BodyListeners& to,
                                    std::int32_t line) {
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
                if (test) walk_expression(test, *to.metrics);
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
        if (!has_test) {
            flow_loop_header(*to.flow, s, line);
        } else {
            if (!test_read) test = s.field_opt(key<"test">());
            flow_read(*to.flow, test, line);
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
        for (py::object match_case : items(metrics_match(*to.metrics, s)))
            enter(attr_opt(match_case, key<"body">()), kMetrics, depth, to);
        return;
    }
    metrics_async_block(*to.metrics, s.kind);
    enter(s.field_opt(key<"body">()), kMetrics, depth, to);
}

[[gnu::noinline]] void visit_return(const Node& s, unsigned mask, const BodyListeners& to, std::int32_t line) {
    const bool metrics = mask & kMetrics;
    py::object value = read(s, key<"value">(), metrics);
    if (metrics) metrics_return(*to.metrics, value);
    if (!value || is_none(value)) return;
    if (mask & kPatterns) patterns_return(*to.patterns, value);
    if (mask & kFlow) flow_read(*to.flow, value, line);
}

[[gnu::noinline]] void visit_expr(const Node& s, unsigned mask, const BodyListeners& to, std::int32_t line) {
    const bool metrics = mask & kMetrics;
    py::object value = read(s, key<"value">(), metrics);
    if (metrics) metrics_expr(*to.metrics, value);
    if (!value) return;
    examine_value(value, Kind::Expr, mask, to);
    if (mask & kFlow) flow_read(*to.flow, value, line);
}

[[gnu::noinline]] void visit_assign(const Node& s, unsigned mask, const BodyListeners& to, std::int32_t line) {
    const bool metrics = mask & kMetrics;
    py::object targets = s.field_opt(key<"targets">());
    if (metrics)
        for (py::object target : items(targets)) metrics_target(*to.metrics, target);
    py::object value = s.field_opt(key<"value">());
    if (value) {
        if (metrics) walk_expression(value, *to.metrics);
        examine_value(value, Kind::Assign, mask, to);
    }
    if (mask & kFlow) flow_assign(*to.flow, targets, value, line);
}

// Annotated and augmented assignments.
[[gnu::noinline]] void visit_single_target(const Node& s, unsigned mask, const BodyListeners& to,
                                           std::int32_t line) {
    const bool metrics = mask & kMetrics;
    const bool annotated = s.kind == Kind::AnnAssign;
    py::object target = s.field_opt(key<"target">());
    if (metrics && target) metrics_target(*to.metrics, target);
    py::object value;
    // The data-flow rules do not read an annotated assignment's value.
    if (metrics || !annotated) value = s.field_opt(key<"value">());
    if (metrics && value && !(annotated && is_none(value))) walk_expression(value, *to.metrics);
    if (!(mask & kFlow)) return;
    if (annotated)
        flow_ann_assign(*to.flow, target, line);
    else
        flow_aug_assign(*to.flow, target, value, line);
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
    const std::int32_t line = (mask & kFlow) ? statement_line(s) : 0;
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
        case Kind::Assert: metrics_assert(*to.metrics, s); return;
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
