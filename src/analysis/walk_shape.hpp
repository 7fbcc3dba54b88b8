// What the body walk and its rules share: the sub-expressions of the
// operators every rule descends through alike, and the statement value that
// the quality, security and pattern rules all look at. Every read here is tolerant: a field that
// cannot be read, or a list field that is not a list, is passed over.
#pragma once

#include "host/dotted_name.hpp"
#include "host/host.hpp"

#include <optional>
#include <string>

namespace qv {

// `child(node.name)` when the field can be read.
template <class Child>
void each_field(const Node& node, PyObject* name, Child&& child) {
    if (py::object value = node.field_opt(name)) child(value);
}

// `child(item)` for each item of the list field `name`.
template <class Child>
void each_item(const Node& node, PyObject* name, Child&& child) {
    for (py::object item : items(node.field_opt(name))) child(item);
}

// The sub-expressions of operators, conditional expressions, attributes and
// subscripts, in field order; false for every other kind. Each kind is read
// only for the fields its node type has: a failed read costs a raised and
// cleared AttributeError.
template <class Child>
bool each_operand(const Node& node, Child&& child) {
    switch (node.kind) {
        case Kind::BoolOp:
            each_item(node, key<"values">(), child);
            return true;
        case Kind::BinOp:
            each_field(node, key<"left">(), child);
            each_field(node, key<"right">(), child);
            return true;
        case Kind::UnaryOp:
            each_field(node, key<"operand">(), child);
            return true;
        case Kind::IfExp:
            each_field(node, key<"test">(), child);
            each_field(node, key<"body">(), child);
            each_field(node, key<"orelse">(), child);
            return true;
        case Kind::Compare:
            each_field(node, key<"left">(), child);
            each_item(node, key<"comparators">(), child);
            return true;
        case Kind::Attribute:
            each_field(node, key<"value">(), child);
            return true;
        case Kind::Subscript:
            each_field(node, key<"value">(), child);
            each_field(node, key<"slice">(), child);
            return true;
        default:
            return false;
    }
}

// The value of an assignment or expression statement as the quality,
// security and pattern rules examine it, at its top level only. What more
// than one of them reads (a call's callee and its dotted name, a constant's
// value) is read once, when first asked for.
class StatementValue {
public:
    explicit StatementValue(py::handle value) : node_(value) {}
    const Node& node() const { return node_; }
    Kind kind() const { return node_.kind; }

    // A call's "func"; null when it cannot be read.
    py::handle callee() {
        if (!callee_read_) {
            callee_ = node_.field_opt(key<"func">());
            callee_read_ = true;
        }
        return callee_;
    }
    // The dotted name of a call's "func"; null when "func" cannot be read.
    const std::string* call_name() {
        if (!call_name_) {
            if (!callee()) return nullptr;
            call_name_ = dotted_name(callee_);
        }
        return &*call_name_;
    }
    // A constant's "value"; null when it cannot be read.
    py::handle constant() {
        if (!constant_read_) {
            constant_ = node_.field_opt(key<"value">());
            constant_read_ = true;
        }
        return constant_;
    }

private:
    Node node_;
    py::object callee_;
    py::object constant_;
    std::optional<std::string> call_name_;
    bool callee_read_ = false;
    bool constant_read_ = false;
};

}  // namespace qv
