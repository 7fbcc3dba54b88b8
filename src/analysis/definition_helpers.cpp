// What function, method and class records share about a definition: its
// docstring, and the names of its decorators and base classes.
#include "analysis/definition_helpers.hpp"

namespace qv {

namespace {

// The rendering of an expression that has no name: its node kind, "<Call>".
std::string angle_kind(py::handle node) {
    std::string kind = kind_name(node.ptr());
    std::string out;
    out.reserve(kind.size() + 2);
    out.push_back('<');
    out.append(kind);
    out.push_back('>');
    return out;
}

// The dotted name of a base class expression; other expressions give their
// node kind in angle brackets.
std::string base_class_name(py::handle expr) {
    // Attribute chains are walked down to their root, then joined outward.
    std::vector<py::object> attrs;
    py::object cur = borrow(expr.ptr());
    Kind k = kind_of(cur);
    ChainWalk chain;
    while (k == Kind::Attribute) {
        chain.step(cur);
        py::object a = attr(cur, key<"attr">());
        text_of(a);
        attrs.push_back(std::move(a));
        cur = attr(cur, key<"value">());
        k = kind_of(cur);
    }
    std::string out;
    if (k == Kind::Name) {
        py::object keep;
        out = attr_text(cur, key<"id">(), keep);
    } else {
        out = angle_kind(cur);
    }
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        out += '.';
        out += text_of(*it);
    }
    return out;
}

}  // namespace

py::object extract_docstring(py::handle def_node) {
    py::object body = attr(def_node, key<"body">());
    if (!is_list(body) || list_size(body) == 0) return none();
    py::object first = list_item(body, 0);
    if (kind_of(first) != Kind::Expr) return none();
    py::object value = attr(first, key<"value">());
    switch (kind_of(value)) {
        case Kind::Str: return attr(value, key<"s">());
        case Kind::Constant: return attr(value, key<"value">());
        default: return none();
    }
}

std::string decorator_name(py::handle expr) {
    // A call names what it calls: @outer()() is `outer`.
    py::object cur = borrow(expr.ptr());
    Kind k = kind_of(cur);
    ChainWalk chain;
    while (k == Kind::Call) {
        chain.step(cur);
        cur = attr(cur, key<"func">());
        k = kind_of(cur);
    }
    py::object keep;
    if (k == Kind::Name) return std::string(attr_text(cur, key<"id">(), keep));
    if (k == Kind::Attribute) return std::string(attr_text(cur, key<"attr">(), keep));
    return angle_kind(cur);
}

py::object base_class_names(py::handle bases, std::vector<std::string>* names) {
    py::object list = new_list();
    for (py::object base : items(bases)) {
        std::string name = base_class_name(base);
        append(list, text(name));
        if (names) names->push_back(std::move(name));
    }
    return list;
}

}  // namespace qv
