// What every detector shares: its outcome in the record, the decorator-name
// gate, and the statement cursors of the body scans.
#pragma once

#include "detectors/function_facts.hpp"
#include "text/matching.hpp"

#include <span>
#include <string_view>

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
            } catch (py::error_already_set& e) {
                if (!is_discardable(e)) throw;
            }
        }
    }
}

// A new list of the texts of an info record (names found in a body, and the like).
template <class Text>
py::object text_list(const std::vector<Text>& items) {
    py::object list = new_list();
    for (const Text& s : items) append(list, text(s));
    return list;
}

}  // namespace qv
