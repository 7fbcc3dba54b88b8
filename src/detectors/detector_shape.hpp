// What every detector shares: its outcome in the record, the decorator-name
// gate, and the statement cursors of the body scans.
#pragma once

#include "detectors/function_facts.hpp"
#include "text/matching.hpp"
#include "text/text_match.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// Writes the flag False, or the info record and then the flag True. A key
// already in the record keeps its place and takes the new value.
inline void write_outcome(py::handle record, PyObject* info_key, PyObject* flag_key, const py::object& info) {
    if (!info) {
        set_bool(record, flag_key, false);
        return;
    }
    set(record, info_key, info);
    set_bool(record, flag_key, true);
}

// The decorator-name gate: the first decorator whose name equals an entry of
// `exact`, or else contains an entry of `markers`, opens it.
inline bool decorator_gate(const std::vector<DecoratorFact>& decorators, std::span<const std::string_view> exact,
                           std::span<const std::string_view> markers) {
    for (const DecoratorFact& d : decorators)
        if (any_hit(d.name, exact, Match::Exact) || any_hit(d.name, markers, Match::Contains)) return true;
    return false;
}

// Cursor over a statement list that enters only the "body" and then the
// "orelse" of If, For, While and Try statements (no handlers, finally, with
// or async blocks). `visit` sees every other statement; a "body" or "orelse"
// that is missing or not a list is skipped.
template <class Visit>
void each_branch_statement(py::handle statements, Visit&& visit) {
    DepthGuard guard;
    if (!is_list(statements)) return;
    for (Py_ssize_t i = 0; i < list_size(statements); ++i) {
        py::object stmt = list_item(statements, i);
        switch (kind_of(stmt)) {
            case Kind::If:
            case Kind::For:
            case Kind::While:
            case Kind::Try:
                if (py::object body = attr_opt(stmt, key<"body">())) each_branch_statement(body, visit);
                if (py::object orelse = attr_opt(stmt, key<"orelse">())) each_branch_statement(orelse, visit);
                break;
            default:
                visit(stmt);
        }
    }
}

// Cursor over one node that descends through "body", "orelse", "finalbody"
// and "handlers" of every node `visit` does not claim (it returns true for a
// node it has handled): compound statements, except handlers and nested
// definitions are all entered. A failure inside one nested item is passed over and the walk goes on with the next item; errors that must
// never be swallowed still propagate.
template <class Visit>
void each_block_node(py::handle node, Visit&& visit) {
    DepthGuard guard;
    if (visit(node)) return;
    for (PyObject* field : {key<"body">(), key<"orelse">(), key<"finalbody">(), key<"handlers">()}) {
        py::object items = attr_opt(node, field);
        if (!is_list(items)) continue;
        for (Py_ssize_t i = 0; i < list_size(items); ++i) {
            py::object item = list_item(items, i);
            try {
                each_block_node(item, visit);
            } catch (HostError& e) {
                if (!is_discardable(e)) throw;
            }
        }
    }
}

// A host list of texts, in order, from findings kept as native text.
template <class Texts>
py::object text_list(const Texts& texts) {
    py::object list = new_list();
    for (std::string_view t : texts) append(list, text(t));
    return list;
}


// Cursor over a statement list that enters the "body" and then the "orelse"
// of If, For and While statements, but only the "body" of a Try, which
// `visit` sees before its body (its handlers, "orelse" and "finalbody" are
// not entered). `visit` sees every other statement; a "body" or "orelse"
// that is missing or not a list is skipped.
template <class Visit>
void each_try_body_statement(py::handle statements, Visit&& visit) {
    DepthGuard guard;
    if (!is_list(statements)) return;
    for (Py_ssize_t i = 0; i < list_size(statements); ++i) {
        py::object stmt = list_item(statements, i);
        Kind kind = kind_of(stmt);
        if (kind == Kind::Try) visit(stmt);
        else if (kind != Kind::If && kind != Kind::For && kind != Kind::While) {
            visit(stmt);
            continue;
        }
        if (py::object body = attr_opt(stmt, key<"body">())) each_try_body_statement(body, visit);
        if (kind == Kind::Try) continue;
        if (py::object orelse = attr_opt(stmt, key<"orelse">())) each_try_body_statement(orelse, visit);
    }
}

// The names of a function's positional-or-keyword parameters (the "args" of
// its "args"), in order; none when that is not a list. A name that is not a
// text is a host error.
inline std::vector<std::string> positional_parameter_names(py::handle func_node) {
    std::vector<std::string> names;
    py::object params = attr(attr(func_node, key<"args">()), key<"args">());
    if (!is_list(params)) return names;
    for (Py_ssize_t i = 0; i < list_size(params); ++i) {
        py::object keep;
        names.emplace_back(attr_text(list_item(params, i), key<"arg">(), keep));
    }
    return names;
}


// Writes one flag per key: bit i of `flags` under keys[i], in key order.
inline void write_flag_bits(py::handle record, std::span<PyObject* const> keys, unsigned flags) {
    for (std::size_t i = 0; i < keys.size(); ++i) set_bool(record, keys[i], (flags >> i) & 1u);
}

// Writes one new list of texts per key: lists[i] under keys[i], in key order.
template <class Lists>
void write_text_lists(py::handle record, std::span<PyObject* const> keys, const Lists& lists) {
    for (std::size_t i = 0; i < keys.size(); ++i) set(record, keys[i], text_list(lists[i]));
}

// A row of a decorator table: it holds when the decorator name matches one
// of `names` by `how` and does not contain `unless`. An empty system or type
// is not written.
struct DecoratorRow {
    Match how;
    OneOf names;
    std::string_view system;
    std::string_view type;
    unsigned flags;
    std::string_view unless = {};
};

// The first row of `rows` that holds for `name`, or null.
inline const DecoratorRow* first_decorator_row(std::string_view name, std::span<const DecoratorRow> rows) {
    for (const DecoratorRow& row : rows)
        if (row.names.hit(name, row.how) && (row.unless.empty() || !contains(name, row.unless))) return &row;
    return nullptr;
}

// A system group of a call-signature table: the first group whose rules
// hold for a call name names the system, sets the flag and lists the name
// under list 0, then under `also_list` when there is one.
struct CallGroup {
    std::span<const Rule> when;
    std::string_view system;
    unsigned flag;
    int also_list = -1;
};

// A pattern test of body calls, independent of the groups and of the other
// tests: a hit lists the name under `list` (when there is one) and sets `flag`.
struct PatternTest {
    std::span<const Rule> when;
    int list;
    unsigned flag = 0;
};

// What the body calls of one function found: the last system named, the
// flags and the listed names.
template <class Name, std::size_t Lists>
struct CallFindings {
    std::string_view system = "unknown";
    unsigned flags = 0;
    std::array<std::vector<Name>, Lists> lists;

    // The first group that holds applies; then every pattern test runs.
    void classify(std::string_view name, std::span<const CallGroup> groups, std::span<const PatternTest> tests) {
        for (const CallGroup& group : groups) {
            if (!any_rule(name, group.when)) continue;
            system = group.system;
            flags |= group.flag;
            lists[0].emplace_back(name);
            if (group.also_list >= 0) lists[group.also_list].emplace_back(name);
            break;
        }
        for (const PatternTest& test : tests) {
            if (!any_rule(name, test.when)) continue;
            if (test.list >= 0) lists[test.list].emplace_back(name);
            flags |= test.flag;
        }
    }
};


// A text finding, or None when nothing set it (empty).
inline py::object text_or_none(std::string_view s) { return s.empty() ? none() : text(s); }

// Cursor over the ordinary (positional-or-keyword) parameters of a function
// node: the "args" list of its "args" object, in order. Both reads are
// strict; an "args" value that is not a list gives no parameters.
template <class Visit>
void each_plain_parameter(py::handle func_node, Visit&& visit) {
    py::object arguments = attr(func_node, key<"args">());
    py::object params = attr(arguments, key<"args">());
    if (!is_list(params)) return;
    for (Py_ssize_t i = 0; i < list_size(params); ++i) visit(list_item(params, i));
}

// One row of a per-decorator classification table: a decorator name that
// matches `needle` sets what the row names. Rows are tried in table order and
// the first that matches is the only one applied to that decorator.
struct DecoratorRule {
    std::string_view needle;
    Match how = Match::Contains;
    std::string_view kind;    // the route type it sets; empty leaves it
    std::string_view detail;  // a second text it sets (HTTP method, auth type); empty leaves it
    unsigned flags = 0;       // bits of the detector's flags it sets True
    bool route_steps = false; // the route-path and blueprint/router steps follow
};

// A route-word row: a name containing `needle` is an HTTP endpoint for `method`.
constexpr DecoratorRule http_endpoint_rule(std::string_view needle, std::string_view method) {
    return {needle, Match::Contains, "http_endpoint", method, 0, true};
}

constexpr const DecoratorRule* first_rule(std::string_view name, std::span<const DecoratorRule> rules) {
    for (const DecoratorRule& r : rules)
        if (matches(name, r.needle, r.how)) return &r;
    return nullptr;
}

// What the rules found over all decorators: the last decorator that sets a
// text wins; flags, once set, stay set.
struct RuleOutcome {
    std::string_view kind = "unknown";
    std::string_view detail;  // empty until a rule sets it
    unsigned flags = 0;

    void apply(const DecoratorRule& r) {
        if (!r.kind.empty()) kind = r.kind;
        if (!r.detail.empty()) detail = r.detail;
        flags |= r.flags;
    }
    bool has(unsigned flag) const { return (flags & flag) != 0; }
};

// Applies the first matching row of `rules` to each decorator in order;
// `route_step` sees the name of each decorator whose row has route steps.
template <class RouteStep>
RuleOutcome classify_decorators(const std::vector<DecoratorFact>& decorators, std::span<const DecoratorRule> rules,
                                RouteStep&& route_step) {
    RuleOutcome out;
    for (const DecoratorFact& d : decorators) {
        const DecoratorRule* rule = first_rule(d.name, rules);
        if (!rule) continue;
        out.apply(*rule);
        if (rule->route_steps) route_step(std::string_view(d.name));
    }
    return out;
}

}  // namespace qv
