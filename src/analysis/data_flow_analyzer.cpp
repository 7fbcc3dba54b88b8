// Definitions, usages and mutations of variable names in a body, by the line
// of the statement that records them, and the names nested functions read.
#include "analysis/data_flow_analyzer.hpp"

#include "analysis/walk_shape.hpp"

#include <optional>

namespace qv {

void VariableLines::add(py::handle name, std::int32_t line) {
    std::string_view view;
    py::object keep;
    if (auto v = text_view(name)) {
        view = *v;  // lives in the str's own UTF-8 buffer
    } else {
        // Not viewable as strict UTF-8 (never the case for parsed identifiers).
        auto t = lossless_text(name);
        if (!t) return;  // not a text: not a variable name
        view = t->view;
        keep = std::move(t->keep);
    }
    if (auto it = index_.find(view); it != index_.end()) {
        entries_[it->second].lines.push_back(line);
        return;
    }
    Entry e;
    e.name = py::reinterpret_borrow<py::object>(name);
    e.view = view;
    e.keep = std::move(keep);
    e.lines.push_back(line);
    index_.emplace(view, static_cast<std::uint32_t>(entries_.size()));
    entries_.push_back(std::move(e));
}

namespace {

// Every name recorded while handling a statement gets its header line; a
// "lineno" that is not a 32-bit integer reads as 0.
std::int32_t statement_line(py::handle stmt) {
    py::object v = attr(stmt, key<"lineno">());
    std::optional<long long> n = to_int64(v);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return 0;
    return static_cast<std::int32_t>(*n);
}

void add_id(py::handle node, VariableLines& map, std::int32_t line) {
    each_field(node, key<"id">(), [&](py::handle id) { map.add(id, line); });
}

void collect_used_names(py::handle node, VariableLines& map, std::int32_t line);

void used_child(py::handle node, PyObject* name, VariableLines& map, std::int32_t line) {
    each_field(node, name, [&](py::handle child) { collect_used_names(child, map, line); });
}

void used_children(py::handle node, PyObject* name, VariableLines& map, std::int32_t line) {
    each_item(node, name, [&](py::handle child) { collect_used_names(child, map, line); });
}

// The names an assignment target binds.
void collect_assigned_names(py::handle node, VariableLines& map, std::int32_t line) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Name:
            add_id(node, map, line);
            return;
        case Kind::Tuple:
        case Kind::List:
            each_item(node, key<"elts">(), [&](py::handle e) { collect_assigned_names(e, map, line); });
            return;
        case Kind::Starred:
            each_field(node, key<"value">(), [&](py::handle value) { collect_assigned_names(value, map, line); });
            return;
        default:
            return;  // attributes and subscripts bind no variable
    }
}

// The names an expression reads. An attribute reads its owner (self.x reads
// self; the attribute name is no variable).
void collect_used_names(py::handle node, VariableLines& map, std::int32_t line) {
    DepthGuard guard;
    auto child = [&](py::handle c) { collect_used_names(c, map, line); };
    const Kind kind = kind_of(node);
    switch (kind) {
        case Kind::Name:
            add_id(node, map, line);
            return;
        case Kind::Call:
            each_field(node, key<"func">(), child);
            each_call_argument(node, child);
            return;
        case Kind::ListComp:
        case Kind::SetComp:
        case Kind::DictComp:
        case Kind::GeneratorExp: {
            // Loop variables are read through elt and the conditions but
            // never defined; a dict comprehension has no elt, and its key and
            // value are not read.
            if (kind != Kind::DictComp) used_child(node, key<"elt">(), map, line);
            each_item(node, key<"generators">(), [&](py::handle g) {
                used_child(g, key<"iter">(), map, line);
                used_children(g, key<"ifs">(), map, line);
            });
            return;
        }
        default:
            each_operand(node, kind, child);
            return;
    }
}

}  // namespace

void analyze_data_flow(py::handle statements, DataFlowMaps& maps) {
    each_statement(statements, [&](py::handle stmt) {
        const Kind kind = kind_of(stmt);
        const std::int32_t line = statement_line(stmt);
        switch (kind) {
            case Kind::Assign: {
                used_child(stmt, key<"value">(), maps.usages, line);
                each_item(stmt, key<"targets">(), [&](py::handle target) {
                    // Rebinding a plain name that already has a definition is
                    // a mutation; elements of tuple or list targets never are.
                    // Only a name node has an "id".
                    py::object id = kind_of(target) == Kind::Name ? attr_opt(target, key<"id">()) : py::object();
                    bool redefined = false;
                    if (id) {
                        if (auto v = lossless_text(id)) redefined = maps.definitions.contains(v->view);
                    }
                    collect_assigned_names(target, maps.definitions, line);
                    if (redefined) maps.mutations.add(id, line);
                });
                break;
            }
            case Kind::AnnAssign:
                // The value is not read here, so `total: int = a + b` records no use.
                if (py::object target = attr_opt(stmt, key<"target">()))
                    collect_assigned_names(target, maps.definitions, line);
                break;
            case Kind::AugAssign: {
                if (py::object target = attr_opt(stmt, key<"target">()); target && kind_of(target) == Kind::Name) {
                    if (py::object id = attr_opt(target, key<"id">())) {
                        maps.usages.add(id, line);
                        maps.mutations.add(id, line);
                    }
                }
                used_child(stmt, key<"value">(), maps.usages, line);
                break;
            }
            case Kind::Expr:
                used_child(stmt, key<"value">(), maps.usages, line);
                break;
            case Kind::Return: {
                py::object value = attr_opt(stmt, key<"value">());
                if (value && !is_none(value)) collect_used_names(value, maps.usages, line);
                break;
            }
            case Kind::If:
            case Kind::For:
            case Kind::While:
            case Kind::Try:
            case Kind::With: {
                // The body's lines come before the header's line in every list.
                each_block(stmt, kind, Blocks::body_and_orelse, [&](py::handle block) { analyze_data_flow(block, maps); });
                if (kind == Kind::If || kind == Kind::While) {
                    used_child(stmt, key<"test">(), maps.usages, line);
                } else if (kind == Kind::For) {
                    used_child(stmt, key<"iter">(), maps.usages, line);
                    if (py::object target = attr_opt(stmt, key<"target">()))
                        collect_assigned_names(target, maps.definitions, line);
                }
                break;
            }
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef: {
                py::object body = attr_opt(stmt, key<"body">());
                if (!is_list(body)) break;
                // A nested function reports only the names it reads; its own
                // maps and captures are dropped.
                DataFlowMaps inner;
                analyze_data_flow(body, inner);
                for (const VariableLines::Entry& e : inner.usages.entries()) {
                    if (e.view.starts_with('_') || e.view == "self") continue;
                    maps.closure_captures.push_back(e.name);
                }
                break;
            }
            default:
                break;
        }
    });
}

py::object line_map_to_dict(const VariableLines& map) {
    py::object d = new_dict();
    for (const VariableLines::Entry& e : map.entries())
        set(d, e.name, list_of(e.lines, [](std::int32_t line) { return integer(line); }));
    return d;
}

}  // namespace qv
