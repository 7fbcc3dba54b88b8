// What the body walkers share: the statement loop with its block visitor, and
// the sub-expressions of the expressions they all descend through alike. Every
// read here is tolerant: a field that cannot be read, or a block that is not
// a list, is passed over.
#pragma once

#include "host/host.hpp"

namespace qv {

// Calls `visit(stmt)` for each statement of a list, holding each as a
// strong reference; one depth-guard level per list.
template <class Visit>
void each_statement(py::handle statements, Visit&& visit) {
    DepthGuard guard;
    for (py::object stmt : items(statements)) visit(stmt);
}

// The block statements the quality, security, pattern and data-flow walkers enter.
inline bool is_block_statement(Kind k) {
    return k == Kind::If || k == Kind::For || k == Kind::While || k == Kind::Try || k == Kind::With;
}

enum class Blocks { body, body_and_orelse };

// Calls `enter(list)` for the "body" of a block statement and, when asked,
// for its "orelse" (a with statement has none, so it is not read there).
template <class Enter>
void each_block(py::handle stmt, Kind kind, Blocks blocks, Enter&& enter) {
    if (py::object body = attr_opt(stmt, key<"body">()); is_list(body)) enter(body);
    if (blocks == Blocks::body || kind == Kind::With) return;
    if (py::object orelse = attr_opt(stmt, key<"orelse">()); is_list(orelse)) enter(orelse);
}

// `child(node.name)` when the field can be read.
template <class Child>
void each_field(py::handle node, PyObject* name, Child&& child) {
    if (py::object value = attr_opt(node, name)) child(value);
}

// `child(item)` for each item of the list field `name`.
template <class Child>
void each_item(py::handle node, PyObject* name, Child&& child) {
    for (py::object item : items(attr_opt(node, name))) child(item);
}

// The arguments of a call: its positional arguments, then each keyword's value.
template <class Child>
void each_call_argument(py::handle call, Child&& child) {
    each_item(call, key<"args">(), child);
    each_item(call, key<"keywords">(), [&](py::handle kw) { each_field(kw, key<"value">(), child); });
}

// The sub-expressions of operators, conditional expressions, attributes and
// subscripts, in field order; false for every other kind. Each kind is read
// only for the fields its node type has: a failed read costs a raised and
// cleared AttributeError.
template <class Child>
bool each_operand(py::handle node, Kind kind, Child&& child) {
    switch (kind) {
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

}  // namespace qv
