// The statement and expression walk of one function or method body, which
// fills BodyAccumulators.
//
// This runs over every function and method body of every analysed module, so
// it avoids building Python strings other than those the records keep, reads
// each attribute once, and keeps the recursive frames small (deep elif chains
// and long operator chains must fit on a thread's stack).
#include "analysis/body_walk.hpp"

#include "analysis/type_inference.hpp"
#include "analysis/walk_shape.hpp"
#include "text/text_match.hpp"
#include "text/type_texts.hpp"

#include <array>
#include <string>

namespace qv {

BodyAccumulators::BodyAccumulators()
    : exceptions(new_dict()),
      control_flow(new_dict()),
      comprehensions(new_list()),
      context_managers(new_list()),
      function_calls(new_list()),
      self_mutations(new_list()),
      local_variables(new_dict()),
      large_literals(new_list()),
      io_operations(new_list()),
      logging_calls(new_list()) {}

namespace {

inline bool non_empty_list(py::handle l) { return is_list(l) && list_size(l) > 0; }

inline void set_true(py::handle d, PyObject* k) { set_bool(d, k, true); }

// d[prefix + name] = value; name is a str (concatenation keeps any code point).
void set_prefixed(py::handle d, PyObject* prefix, py::handle name, py::handle value) {
    set(d, concat_text(prefix, name), value);
}

// A value that must be a str, as a host error otherwise.
py::object require_text(py::object v) {
    qv::require_text(v);
    return v;
}

// Declared ahead: expressions and statements nest in each other.
void walk_expression(py::handle node, BodyAccumulators& acc, std::string_view fn);
void walk_statements(py::handle statements, BodyAccumulators& acc, std::string_view fn);

// A new reference to the short name of a raised, caught or with-item expression.
py::object call_target_name(py::handle node) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Name: return require_text(attr(node, key<"id">()));
        case Kind::Attribute: return require_text(attr(node, key<"attr">()));
        case Kind::Call: return call_target_name(attr(node, key<"func">()));
        default: return borrow(key<"Unknown">());
    }
}

// ---------------------------------------------------------------------------
// Statement helpers

void analyze_try(py::handle try_node, py::handle exceptions) {
    if (non_empty_list(attr(try_node, key<"orelse">()))) set_true(exceptions, key<"has_try_else">());
    if (non_empty_list(attr(try_node, key<"finalbody">()))) set_true(exceptions, key<"has_finally">());
    for (py::object handler : items(attr(try_node, key<"handlers">()))) {
        py::object type = attr(handler, key<"type">());
        if (is_none(type)) {
            set_true(exceptions, key<"catches_all">());
            continue;
        }
        py::object name = call_target_name(type);
        set_prefixed(exceptions, key<"catches_">(), name, boolean(true));
        py::object var = attr(handler, key<"name">());
        if (is_text(var)) set_prefixed(exceptions, key<"binds_">(), var, name);
    }
}

void collect_assignment_targets(py::handle target, py::handle local_variables,
                                py::handle self_mutations) {
    DepthGuard guard;
    switch (kind_of(target)) {
        case Kind::Name: {
            py::object id = attr_opt(target, key<"id">());
            if (is_text(id)) set(local_variables, id, py::handle(key<"assigned">()));
            return;
        }
        case Kind::Attribute: {
            py::object value = attr_opt(target, key<"value">());
            py::object name = attr_opt(target, key<"attr">());
            if (!value || kind_of(value) != Kind::Name || !is_text(name)) return;
            py::object id = attr_opt(value, key<"id">());
            if (!is_text(id)) return;
            if (id.ptr() != key<"self">() && !equals_ascii(id, "self")) return;
            py::object record = new_dict();
            set(record, key<"attribute">(), name);
            py::object line = attr_opt(target, key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(self_mutations, record);
            return;
        }
        case Kind::Tuple:
        case Kind::List: {
            each_item(target, key<"elts">(),
                      [&](py::handle e) { collect_assignment_targets(e, local_variables, self_mutations); });
            return;
        }
        default: return;
    }
}

// ---------------------------------------------------------------------------
// Expression walker

// A child's own failure is dropped and the walk goes on; only ordinary
// exceptions are dropped, never MemoryError or the depth guard's error.
void walk_child(py::handle child, BodyAccumulators& acc, std::string_view fn) {
    if (!child) return;
    try {
        walk_expression(child, acc, fn);
    } catch (py::error_already_set& e) {
        if (!is_discardable(e)) throw;
    }
}

// The inferred type of a call is one of a handful of texts; reuse interned ones.
py::object type_text_object(const std::string& t) {
    std::string_view v = t;
    if (v == "unknown") return borrow(key<"unknown">());
    if (v == "int") return borrow(key<"int">());
    if (v == "str") return borrow(key<"str">());
    if (v == "list") return borrow(key<"list">());
    if (v == "dict") return borrow(key<"dict">());
    if (v == "set") return borrow(key<"set">());
    if (v == "tuple") return borrow(key<"tuple">());
    if (v == "float") return borrow(key<"float">());
    if (v == "bool") return borrow(key<"bool">());
    if (v == "bytes") return borrow(key<"bytes">());
    if (v == "frozenset") return borrow(key<"frozenset">());
    return text(v);
}

bool is_type_constructor_name(std::string_view n) {
    static constexpr std::array<std::string_view, 8> kNames = {"int", "float", "str", "bool",
                                                               "list", "dict", "set", "tuple"};
    for (std::string_view c : kNames)
        if (n == c) return true;
    return false;
}

[[gnu::noinline]] void walk_call(py::handle call, BodyAccumulators& acc, std::string_view fn) {
    py::object func = attr_opt(call, key<"func">());
    if (func) {
        py::object record = new_dict();
        // A plain name is its own call name: reuse the id object.
        py::object name_obj;
        std::string_view name;
        std::string name_buf;
        if (kind_of(func) == Kind::Name) {
            py::object id = attr_opt(func, key<"id">());
            if (is_exact_text(id)) {
                if (auto v = text_view(id)) {
                    name = *v;
                    name_obj = std::move(id);
                }
            }
        }
        if (!name_obj) {
            name_buf = dotted_name(func);
            name = name_buf;
            name_obj = text(name_buf);
        }
        set(record, key<"name">(), name_obj);
        if (acc.call_names) acc.call_names->emplace_back(name);
        py::object line = attr_opt(call, key<"lineno">());
        if (line) set(record, key<"line_number">(), line);
        set(record, key<"inferred_return_type">(), type_text_object(infer_type(call)));
        if (is_callable_type(name)) set_true(record, key<"is_higher_order">());

        if (name == "eval") {
            acc.has_eval = true;
        } else if (name == "exec") {
            acc.has_exec = true;
        } else if (name == "isinstance") {
            ++acc.isinstance_count;
            set_true(record, key<"is_type_check">());
        } else if (name.starts_with("subprocess.")) {
            acc.has_subprocess = true;
            set_true(record, key<"is_subprocess">());
        } else if (name.starts_with("logging.")) {
            set_true(record, key<"is_logging">());
            append(acc.logging_calls, record);
        } else if (name.starts_with("typing.cast")) {
            ++acc.typing_cast_count;
            set_true(record, key<"is_type_cast">());
        } else if (name == fn) {
            acc.has_recursion = true;
            set_true(record, key<"is_recursive">());
        } else if (contains(name, "open") || contains(name, "read") || contains(name, "write")) {
            py::object io = new_dict();
            set(io, key<"operation">(), name_obj);
            if (line) set(io, key<"line_number">(), line);
            append(acc.io_operations, io);
            set_true(record, key<"is_io_operation">());
        } else if (is_type_constructor_name(name)) {
            set_true(record, key<"is_type_constructor">());
            set(record, key<"constructs_type">(), name_obj);
        }
        append(acc.function_calls, record);
        walk_child(func, acc, fn);
    }
    each_call_argument(call, [&](py::handle arg) { walk_child(arg, acc, fn); });
}

// The host type name of a constant's value, narrowed to the two that matter.
enum class ConstantType { Str, Int, Other };

// A subclass counts only when its type is also named so; a bool is no int.
ConstantType constant_type(py::handle v) {
    const std::string n = value_type_name(v);
    if (n == "str" && is_text(v)) return ConstantType::Str;
    if (n == "int" && is_int(v)) return ConstantType::Int;
    return ConstantType::Other;
}

[[gnu::noinline]] void check_constant(py::handle node, BodyAccumulators& acc) {
    py::object value = attr_opt(node, key<"value">());
    if (!value) return;
    switch (constant_type(value)) {
        case ConstantType::Str: {
            // UTF-8 needs at most four bytes per character: short texts are never large.
            if (text_length(value) <= 25) return;
            std::optional<std::size_t> size = utf8_size(value);
            if (!size) return;
            const std::size_t bytes = *size;
            if (bytes <= 100) return;
            py::object record = new_dict();
            set(record, key<"type">(), py::handle(key<"string">()));
            set(record, key<"size">(), uinteger(bytes));
            py::object line = attr_opt(node, key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(acc.large_literals, record);
            return;
        }
        case ConstantType::Int: {
            std::optional<long long> parsed = to_int64(value);
            if (!parsed) return;  // wider than 64 bits: not recorded
            long long v = *parsed;
            unsigned long long magnitude =
                v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            if (magnitude <= 1000000ull) return;
            py::object record = new_dict();
            set(record, key<"type">(), py::handle(key<"int">()));
            set(record, key<"value">(), is_exact_int(value) ? value : integer(v));
            py::object line = attr_opt(node, key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(acc.large_literals, record);
            return;
        }
        case ConstantType::Other: return;
    }
}

void analyze_comprehension(py::handle node, py::handle comprehensions) {
    PyObject* type;
    switch (kind_of(node)) {
        case Kind::ListComp: type = key<"list">(); break;
        case Kind::DictComp: type = key<"dict">(); break;
        case Kind::SetComp: type = key<"set">(); break;
        case Kind::GeneratorExp: type = key<"generator">(); break;
        default: return;
    }
    py::object record = new_dict();
    set(record, key<"type">(), py::handle(type));
    set(record, key<"line_number">(), attr(node, key<"lineno">()));
    py::object generators = attr_opt(node, key<"generators">());
    if (is_list(generators)) {
        Py_ssize_t count = 0;
        Py_ssize_t last_ifs = 0;
        for (py::object gen : items(generators)) {
            ++count;
            py::object ifs = attr_opt(gen, key<"ifs">());
            if (is_list(ifs) && list_size(ifs) >= 1) last_ifs = list_size(ifs);
        }
        if (last_ifs > 0) set_int(record, key<"if_clauses">(), last_ifs);
        set_bool(record, key<"has_if_clause">(), last_ifs > 0);
        set_int(record, key<"nesting_depth">(), static_cast<std::int32_t>(count));
    }
    append(comprehensions, record);
}

void walk_expression(py::handle node, BodyAccumulators& acc, std::string_view fn) {
    DepthGuard guard;
    auto child = [&](py::handle c) { walk_child(c, acc, fn); };
    const Kind kind = kind_of(node);
    switch (kind) {
        case Kind::Await:
            ++acc.await_count;
            each_field(node, key<"value">(), child);
            return;
        case Kind::BoolOp: {
            // Each operator joining two operands is a branch.
            py::object values = attr_opt(node, key<"values">());
            if (!is_list(values)) return;
            Py_ssize_t n = list_size(values);
            if (n >= 2) acc.cyclomatic += n - 1;
            for (py::object value : items(values)) child(value);
            return;
        }
        case Kind::IfExp:
            ++acc.cyclomatic;
            break;  // its operands below
        case Kind::ListComp:
        case Kind::DictComp:
        case Kind::SetComp:
        case Kind::GeneratorExp:
            analyze_comprehension(node, acc.comprehensions);
            each_field(node, key<"elt">(), child);
            return;
        case Kind::Call: walk_call(node, acc, fn); return;
        case Kind::NamedExpr:
            ++acc.walrus_count;
            each_field(node, key<"value">(), child);
            return;
        case Kind::Tuple:
        case Kind::List:
        case Kind::Set: each_item(node, key<"elts">(), child); return;
        case Kind::Dict: each_item(node, key<"values">(), child); return;
        case Kind::JoinedStr:
            acc.has_fstring = true;
            each_item(node, key<"values">(), child);
            return;
        case Kind::FormattedValue: each_field(node, key<"value">(), child); return;
        case Kind::Constant: check_constant(node, acc); return;
        default: break;
    }
    each_operand(node, kind, child);
}

// ---------------------------------------------------------------------------
// Statement walker

inline void enter_block(py::handle block, BodyAccumulators& acc, std::string_view fn) {
    if (!is_list(block)) return;
    if (++acc.depth > acc.max_nesting) acc.max_nesting = acc.depth;
    walk_statements(block, acc, fn);
    --acc.depth;
}

inline void walk_opt(py::handle node, PyObject* name, BodyAccumulators& acc, std::string_view fn) {
    each_field(node, name, [&](py::handle value) { walk_expression(value, acc, fn); });
}

[[gnu::noinline]] void stmt_try(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    ++acc.cyclomatic;
    analyze_try(s, acc.exceptions);
    enter_block(attr(s, key<"body">()), acc, fn);
    py::object handlers = attr(s, key<"handlers">());
    if (!is_list(handlers)) return;
    acc.cyclomatic += list_size(handlers);
    for (py::object handler : items(handlers)) enter_block(attr(handler, key<"body">()), acc, fn);
}

[[gnu::noinline]] void stmt_raise(py::handle s, BodyAccumulators& acc) {
    py::object exc = attr(s, key<"exc">());
    if (is_none(exc)) {
        set_true(acc.exceptions, key<"has_reraise">());
    } else {
        set_prefixed(acc.exceptions, key<"raises_">(), call_target_name(exc), boolean(true));
        acc.has_raises = true;
    }
    py::object cause = attr(s, key<"cause">());
    if (is_none(cause)) return;
    set_true(acc.exceptions, key<"has_chained_exception">());
    set_prefixed(acc.exceptions, key<"chains_from_">(), call_target_name(cause), boolean(true));
}

// If, for and while: the control-flow key once, a branch, the test (when
// the statement has one, walked only when its body is a list) and the body,
// then the else block. An if statement enters its else block even when it
// is empty; a loop only when it is not, and then sets `else_flag`.
[[gnu::noinline]] void stmt_branch(py::handle s, BodyAccumulators& acc, std::string_view fn, PyObject* flow_key,
                                   bool& seen, bool has_test, bool* else_flag) {
    if (!seen) {
        set_true(acc.control_flow, flow_key);
        seen = true;
    }
    ++acc.cyclomatic;
    {
        py::object body = attr(s, key<"body">());
        if (is_list(body)) {
            if (has_test) walk_opt(s, key<"test">(), acc, fn);
            enter_block(body, acc, fn);
        }
    }
    py::object orelse = attr(s, key<"orelse">());
    if (else_flag) {
        if (!non_empty_list(orelse)) return;
        *else_flag = true;
    }
    enter_block(orelse, acc, fn);
}

[[gnu::noinline]] void stmt_with(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    {
        py::object with_items = attr(s, key<"items">());
        if (is_list(with_items) && list_size(with_items) > 0) {
            py::object line = attr(s, key<"lineno">());
            for (py::object item : items(with_items)) {
                py::object expr = attr(item, key<"context_expr">());
                py::object record = new_dict();
                set(record, key<"type">(), call_target_name(expr));
                set(record, key<"line_number">(), line);
                append(acc.context_managers, record);
            }
        }
    }
    ++acc.cyclomatic;
    enter_block(attr(s, key<"body">()), acc, fn);
}

[[gnu::noinline]] void stmt_return(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    ++acc.num_returns;
    py::object value = attr(s, key<"value">());
    if (is_none(value)) {
        ++acc.num_returns_without_value;
        return;
    }
    Kind k = kind_of(value);
    if (k == Kind::Constant || k == Kind::NameConstant) {
        py::object inner = attr_opt(value, key<"value">());
        if (inner && is_none(inner))
            ++acc.num_returns_without_value;
        else
            ++acc.num_returns_with_value;
    } else {
        ++acc.num_returns_with_value;
    }
    walk_expression(value, acc, fn);
}

[[gnu::noinline]] void stmt_match(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    ++acc.match_count;
    acc.has_match = true;
    ++acc.cyclomatic;
    walk_opt(s, key<"subject">(), acc, fn);
    py::object cases = attr_opt(s, key<"cases">());
    if (!is_list(cases)) return;
    acc.cyclomatic += list_size(cases);
    for (py::object match_case : items(cases)) enter_block(attr_opt(match_case, key<"body">()), acc, fn);
}

[[gnu::noinline]] void stmt_declaration(py::handle s, BodyAccumulators& acc, PyObject* prefix,
                                        PyObject* value) {
    each_item(s, key<"names">(), [&](py::handle name) {
        if (is_text(name)) set_prefixed(acc.local_variables, prefix, name, value);
    });
}

[[gnu::noinline]] void stmt_assign(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    each_item(s, key<"targets">(),
              [&](py::handle t) { collect_assignment_targets(t, acc.local_variables, acc.self_mutations); });
    walk_opt(s, key<"value">(), acc, fn);
}

[[gnu::noinline]] void stmt_single_target(py::handle s, BodyAccumulators& acc, std::string_view fn,
                                          bool skip_none_value) {
    py::object target = attr_opt(s, key<"target">());
    if (target) collect_assignment_targets(target, acc.local_variables, acc.self_mutations);
    py::object value = attr_opt(s, key<"value">());
    if (!value || (skip_none_value && is_none(value))) return;
    walk_expression(value, acc, fn);
}

[[gnu::noinline]] void stmt_expr(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    py::object value = attr(s, key<"value">());
    Kind k = kind_of(value);
    if (k == Kind::Yield || k == Kind::YieldFrom) acc.has_yield = true;
    walk_expression(value, acc, fn);
}

// Async for and async with: a flag, a branch and the body only.
void stmt_async_block(py::handle s, BodyAccumulators& acc, std::string_view fn, bool& flag) {
    flag = true;
    ++acc.cyclomatic;
    enter_block(attr_opt(s, key<"body">()), acc, fn);
}

void walk_statement(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    switch (kind_of(s)) {
        case Kind::Try: stmt_try(s, acc, fn); return;
        case Kind::Raise: stmt_raise(s, acc); return;
        case Kind::If: stmt_branch(s, acc, fn, key<"has_if">(), acc.seen_if, true, nullptr); return;
        case Kind::For: stmt_branch(s, acc, fn, key<"has_for">(), acc.seen_for, false, &acc.has_for_else); return;
        case Kind::While:
            stmt_branch(s, acc, fn, key<"has_while">(), acc.seen_while, true, &acc.has_while_else);
            return;
        case Kind::AsyncFor: stmt_async_block(s, acc, fn, acc.has_async_for); return;
        case Kind::With: stmt_with(s, acc, fn); return;
        case Kind::AsyncWith: stmt_async_block(s, acc, fn, acc.has_async_with); return;
        case Kind::Return: stmt_return(s, acc, fn); return;
        case Kind::Expr: stmt_expr(s, acc, fn); return;
        case Kind::Match: stmt_match(s, acc, fn); return;
        case Kind::Break: acc.has_break = true; return;
        case Kind::Continue: acc.has_continue = true; return;
        case Kind::Global:
            acc.has_global = true;
            stmt_declaration(s, acc, key<"global_">(), key<"global">());
            return;
        case Kind::Nonlocal:
            acc.has_nonlocal = true;
            stmt_declaration(s, acc, key<"nonlocal_">(), key<"nonlocal">());
            return;
        case Kind::Assign: stmt_assign(s, acc, fn); return;
        case Kind::AnnAssign: stmt_single_target(s, acc, fn, true); return;
        case Kind::AugAssign: stmt_single_target(s, acc, fn, false); return;
        case Kind::Assert:
            ++acc.assert_count;
            walk_opt(s, key<"test">(), acc, fn);
            return;
        default: return;  // nested definitions and the rest only count as statements
    }
}

void walk_statements(py::handle statements, BodyAccumulators& acc, std::string_view fn) {
    each_statement(statements, [&](py::handle s) {
        ++acc.sloc;
        walk_statement(s, acc, fn);
    });
}

}  // namespace

void walk_body(py::handle statements, BodyAccumulators& acc, std::string_view function_name) {
    walk_statements(statements, acc, function_name);
}


}  // namespace qv
