// The body-metrics rules of statements: exception facts, control flow,
// context managers, returns, declarations, assignment targets and match
// statements. The body walk reads each statement's fields once and hands
// them here; the expressions go to the expression walker.
#include "analysis/statement_walker.hpp"


namespace qv {

// Creates the dict on first use, so an accumulator stays null until it has an entry; the handle
// refers to the object the slot now holds.
py::handle dict_slot(py::object& slot) {
    if (!slot) slot = new_dict();
    return slot;
}

py::handle list_slot(py::object& slot) {
    if (!slot) slot = new_list();
    return slot;
}

namespace {

// Only a real list with entries counts; None or a value of another type reads as empty.
inline bool non_empty_list(py::handle l) { return is_list(l) && list_size(l) > 0; }

inline void set_true(py::handle d, PyObject* k) { set_bool(d, k, true); }

// d[prefix + name] = value; name is a str (concatenation keeps any code point).
void set_prefixed(py::handle d, PyObject* prefix, py::handle name, py::handle value) {
    set(d, concat_text(prefix, name), value);
}

// A value that must be a str, as a host error otherwise.
py::object required_text(py::object v) {
    require_text(v);
    return v;
}

// A new reference to the short name of a raised, caught or with-item expression.
py::object call_target_name(py::handle node) {
    // Call nodes send the lookup on to their func, so a()() nests one level per call, each holding
    // its own guard. Example: raise errors.NotFound("x") passes the Call to the Attribute and
    // gives "NotFound"; a subscript or lambda gives "Unknown".
    DepthGuard guard;
    const Node n(node);
    switch (n.kind) {
        case Kind::Name: return required_text(n.field(key<"id">()));
        case Kind::Attribute: return required_text(n.field(key<"attr">()));
        case Kind::Call: return call_target_name(n.field(key<"func">()));
        default: return borrow(key<"Unknown">());
    }
}

// Example: a, self.b = ... recurses through the Tuple, so local_variables["a"] becomes "assigned"
// and a self_mutations record holds attribute "b". Starred and subscript targets add nothing. A
// repeated name overwrites its key, but each self attribute assignment adds its own record.
void collect_assignment_targets(py::handle target, BodyAccumulators& acc) {
    DepthGuard guard;
    const Node t(target);
    switch (t.kind) {
        case Kind::Name: {
            py::object id = t.field_opt(key<"id">());
            if (is_text(id)) set(dict_slot(acc.local_variables), id, py::handle(key<"assigned">()));
            return;
        }
        case Kind::Attribute: {
            py::object value = t.field_opt(key<"value">());
            py::object name = t.field_opt(key<"attr">());
            // Only an attribute set directly on a bare name is recorded, so self.a.b = ... (value
            // an Attribute) adds nothing.
            if (!value || kind_of(value) != Kind::Name || !is_text(name)) return;
            py::object id = attr_opt(value, key<"id">());
            if (!is_text(id)) return;
            // The pointer check catches the interned key cheaply; the content compare catches any
            // other str spelling "self".
            if (id.ptr() != key<"self">() && !equals_ascii(id, "self")) return;
            py::object record = new_dict();
            set(record, key<"attribute">(), name);
            py::object line = t.field_opt(key<"lineno">());
            // With no lineno the record is stored without a line_number.
            if (line) set(record, key<"line_number">(), line);
            append(list_slot(acc.self_mutations), record);
            return;
        }
        case Kind::Tuple:
        case Kind::List:
            for (py::object e : items(t.field_opt(key<"elts">()))) collect_assignment_targets(e, acc);
            return;
        default: return;
    }
}

}  // namespace

// Adds one for the try and one per handler, so a try with two except clauses adds 3. Example:
// except (ValueError, KeyError) as e has a Tuple type, so it gives catches_Unknown and binds_e =
// "Unknown".
void metrics_try(BodyAccumulators& acc, py::handle orelse, py::handle finalbody, py::handle handlers) {
    ++acc.cyclomatic;
    if (non_empty_list(orelse)) set_true(dict_slot(acc.exceptions), key<"has_try_else">());
    if (non_empty_list(finalbody)) set_true(dict_slot(acc.exceptions), key<"has_finally">());
    for (py::object handler : items(handlers)) {
        const Node h(handler);
        // A strict read: a handler without a type field ends the walk with that error.
        py::object type = h.field(key<"type">());
        if (is_none(type)) {
            set_true(dict_slot(acc.exceptions), key<"catches_all">());
            continue;
        }
        py::object name = call_target_name(type);
        set_prefixed(dict_slot(acc.exceptions), key<"catches_">(), name, boolean(true));
        py::object var = h.field(key<"name">());
        if (is_text(var)) set_prefixed(dict_slot(acc.exceptions), key<"binds_">(), var, name);
    }
    if (is_list(handlers)) acc.cyclomatic += list_size(handlers);
}

// Bare raise marks a re-raise; raise X from Y sets raises_X, has_chained_exception and
// chains_from_Y. In raise X from None the cause is a Constant node, not a None field, so it counts
// as chained, with chains_from_Unknown.
void metrics_raise(BodyAccumulators& acc, const Node& stmt) {
    py::object exc = stmt.field(key<"exc">());
    if (is_none(exc)) {
        set_true(dict_slot(acc.exceptions), key<"has_reraise">());
    } else {
        set_prefixed(dict_slot(acc.exceptions), key<"raises_">(), call_target_name(exc), boolean(true));
        acc.has_raises = true;
    }
    py::object cause = stmt.field(key<"cause">());
    if (is_none(cause)) return;
    set_true(dict_slot(acc.exceptions), key<"has_chained_exception">());
    set_prefixed(dict_slot(acc.exceptions), key<"chains_from_">(), call_target_name(cause), boolean(true));
}

// Any kind other than If or For is treated as While. An elif is a nested If, so each one adds its
// own branch.
void metrics_branch(BodyAccumulators& acc, Kind kind) {
    // Each key once, in the order first seen; async loops set none.
    bool& seen = kind == Kind::If ? acc.seen_if : kind == Kind::For ? acc.seen_for : acc.seen_while;
    if (!seen) {
        seen = true;
        set_true(dict_slot(acc.control_flow),
                 kind == Kind::If ? key<"has_if">() : kind == Kind::For ? key<"has_for">() : key<"has_while">());
    }
    ++acc.cyclomatic;
}

// Any kind other than AsyncFor is taken as async with.
void metrics_async_block(BodyAccumulators& acc, Kind kind) {
    (kind == Kind::AsyncFor ? acc.has_async_for : acc.has_async_with) = true;
    ++acc.cyclomatic;
}

// Every item records the statement's line, so with open(p) as f, lock: gives types "open" and
// "lock" on one line, while the statement adds a single branch whatever its item count.
void metrics_with(BodyAccumulators& acc, const Node& stmt, py::handle with_items) {
    if (non_empty_list(with_items)) {
        py::object line = stmt.field(key<"lineno">());
        for (py::object item : items(with_items)) {
            py::object expr = attr(item, key<"context_expr">());
            py::object record = new_dict();
            set(record, key<"type">(), call_target_name(expr));
            set(record, key<"line_number">(), line);
            append(list_slot(acc.context_managers), record);
        }
    }
    ++acc.cyclomatic;
}

// return and return None both count as without a value; return 0 counts as with one. A missing
// value field is a None field here, not a node.
void metrics_return(BodyAccumulators& acc, py::handle value) {
    ++acc.num_returns;
    if (is_none(value)) {
        ++acc.num_returns_without_value;
        return;
    }
    const Node v(value);
    // NameConstant is the older node for None, True and False; only a None inside it means no
    // value.
    if (v.kind == Kind::Constant || v.kind == Kind::NameConstant) {
        py::object inner = v.field_opt(key<"value">());
        if (inner && is_none(inner))
            ++acc.num_returns_without_value;
        else
            ++acc.num_returns_with_value;
    } else {
        ++acc.num_returns_with_value;
    }
}

// Only a yield that is the whole statement is seen here; x = yield is not.
void metrics_expr(BodyAccumulators& acc, py::handle value) {
    const Kind k = kind_of(value);
    if (k == Kind::Yield || k == Kind::YieldFrom) acc.has_yield = true;
}

void metrics_jump(BodyAccumulators& acc, Kind kind) { (kind == Kind::Break ? acc.has_break : acc.has_continue) = true; }

void metrics_assert(BodyAccumulators& acc) { ++acc.assert_count; }

// Example: global a, b stores global_a and global_b, each mapped to "global". The prefix keeps
// them apart from a plain "a": "assigned" of the same name.
void metrics_declaration(BodyAccumulators& acc, const Node& stmt, bool global) {
    PyObject* prefix = global ? key<"global_">() : key<"nonlocal_">();
    PyObject* value = global ? key<"global">() : key<"nonlocal">();
    (global ? acc.has_global : acc.has_nonlocal) = true;
    for (py::object name : items(stmt.field_opt(key<"names">())))
        if (is_text(name)) set_prefixed(dict_slot(acc.local_variables), prefix, name, value);
}

void metrics_target(BodyAccumulators& acc, py::handle target) { collect_assignment_targets(target, acc); }

void metrics_match(BodyAccumulators& acc) {
    ++acc.match_count;
    acc.has_match = true;
    ++acc.cyclomatic;
}

// With metrics_match, a match with three cases adds 4 in all; a cases field that is not a list
// adds nothing.
void metrics_match_cases(BodyAccumulators& acc, py::handle cases) {
    if (is_list(cases)) acc.cyclomatic += list_size(cases);
}

}  // namespace qv
