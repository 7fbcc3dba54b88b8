/*
 * Builds per-definition facts from a function or class node by reading its fields through the attr
 * helpers. decorator_facts turns "decorator_list" into one fact per decorator, holding its name,
 * whether it is a call, and the expression itself. top_level_calls looks only at the direct
 * statements of "body". branch_values lets each_branch_statement reach nested statements and keeps
 * the call and attribute values of Expr and Assign statements.
 */
#include "analysis/definition_facts.hpp"

#include "analysis/definition_helpers.hpp"
#include "analysis/type_inference.hpp"
#include "detectors/detector_shape.hpp"

namespace qv {

std::vector<DecoratorFact> decorator_facts(py::handle def_node) {
    std::vector<DecoratorFact> out;
    for (py::object expr : items(attr(def_node, key<"decorator_list">()))) {
        DecoratorFact d;
        d.name = decorator_name(expr);
        d.is_call = kind_of(expr) == Kind::Call;
        // The expression is moved only after its name and kind have been read from it.
        d.expr = std::move(expr);
        out.push_back(std::move(d));
    }
    return out;
}

py::object decorator_name_list(const std::vector<DecoratorFact>& decorators) {
    return list_of(decorators, [](const DecoratorFact& d) { return text(d.name); });
}

std::vector<std::string> top_level_calls(py::handle func_node) {
    std::vector<std::string> out;
    for (py::object stmt : items(attr_opt(func_node, key<"body">()))) {
        // Kind::Other is let through because a statement of an unlisted kind may still carry a
        // "value"; attr_opt returns nothing when it has none.
        switch (kind_of(stmt)) {
            // Statements of these kinds carry a "value".
            case Kind::Expr:
            case Kind::Assign:
            case Kind::AugAssign:
            case Kind::AnnAssign:
            case Kind::Return:
            case Kind::Other:
                break;
            default:
                continue;
        }
        py::object value = attr_opt(stmt, key<"value">());
        // A missing value or a non-call value is skipped, so `x = 1` adds nothing, while `x = f()`
        // and `return a.b()` each add the dotted name of "func".
        if (!value || kind_of(value) != Kind::Call) continue;
        out.push_back(dotted_name(attr(value, key<"func">())));
    }
    return out;
}

std::vector<StatementValueName> branch_values(py::handle func_node) {
    std::vector<StatementValueName> out;
    each_branch_statement(attr(func_node, key<"body">()), [&](py::handle stmt) {
        Kind kind = kind_of(stmt);
        // Unlike top_level_calls, this leaves out AugAssign, AnnAssign and Return statements.
        if (kind != Kind::Expr && kind != Kind::Assign) return;
        py::object value = attr(stmt, key<"value">());
        switch (kind_of(value)) {
            case Kind::Call:
                // The body walk passes over a call whose "func" cannot be read; so do the gates.
                if (py::object func = attr_opt(value, key<"func">())) out.push_back({dotted_name(func), true});
                break;
            // The flag tells the two cases apart: true for a call's "func" name, false for a bare
            // attribute such as `obj.attr`.
            case Kind::Attribute: out.push_back({dotted_name(value), false}); break;
            default: break;
        }
    });
    return out;
}

}  // namespace qv
