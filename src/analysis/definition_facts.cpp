#include "analysis/definition_facts.hpp"

#include "analysis/function_analysis.hpp"
#include "analysis/type_inference.hpp"
#include "detectors/detector_shape.hpp"

namespace qv {

std::vector<DecoratorFact> decorator_facts(py::handle def_node) {
    std::vector<DecoratorFact> out;
    py::object decorators = attr(def_node, key<"decorator_list">());
    if (!is_list(decorators)) return out;
    for (Py_ssize_t i = 0; i < list_size(decorators); ++i) {
        py::object expr = list_item(decorators, i);
        DecoratorFact d;
        d.name = decorator_name(expr);
        d.is_call = kind_of(expr) == Kind::Call;
        d.expr = std::move(expr);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<std::string> top_level_calls(py::handle func_node) {
    std::vector<std::string> out;
    PyObject* raw = attr_new_ref(func_node.ptr(), key<"body">());
    if (!raw) {
        py::error_already_set e;
        if (!is_discardable(e)) throw e;
        return out;
    }
    py::object body = py::reinterpret_steal<py::object>(raw);
    if (!is_list(body)) return out;
    for (Py_ssize_t i = 0; i < list_size(body); ++i) {
        py::object stmt = list_item(body, i);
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
        PyObject* v = attr_new_ref(stmt.ptr(), key<"value">());
        if (!v) {
            py::error_already_set e;
            if (!is_discardable(e)) throw e;
            continue;
        }
        py::object value = py::reinterpret_steal<py::object>(v);
        if (kind_of(value) != Kind::Call) continue;
        out.push_back(dotted_name(attr(value, key<"func">())));
    }
    return out;
}

std::vector<StatementValueName> branch_values(py::handle func_node) {
    std::vector<StatementValueName> out;
    each_branch_statement(attr(func_node, key<"body">()), [&](py::handle stmt) {
        Kind kind = kind_of(stmt);
        if (kind != Kind::Expr && kind != Kind::Assign) return;
        py::object value = attr(stmt, key<"value">());
        switch (kind_of(value)) {
            case Kind::Call: out.push_back({dotted_name(attr(value, key<"func">())), true}); break;
            case Kind::Attribute: out.push_back({dotted_name(value), false}); break;
            default: break;
        }
    });
    return out;
}

}  // namespace qv
