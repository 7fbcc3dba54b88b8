// Body metrics of one function or method: the statement and expression
// walkers that fill BodyAccumulators, and the record built from them and from
// the quality, security, pattern and data-flow walkers.
//
// This runs over every function and method body of every analysed module, so
// it avoids building Python strings other than those the records keep, reads
// each attribute once, and keeps the recursive frames small (deep elif chains
// and long operator chains must fit on a thread's stack).
#include "analysis/body_metrics.hpp"
#include "text/text_match.hpp"

#include "analysis/code_quality_analyzer.hpp"
#include "analysis/data_flow_analyzer.hpp"
#include "analysis/design_patterns.hpp"
#include "analysis/security_analyzer.hpp"
#include "analysis/type_inference.hpp"
#include "text/type_texts.hpp"
#include "text/unicode_text.hpp"

#include <array>
#include <string>

namespace qv {

namespace {

inline bool non_empty_list(py::handle l) { return is_list(l) && PyList_GET_SIZE(l.ptr()) > 0; }

inline void set_true(py::handle d, PyObject* k) { set(d, k, py::handle(Py_True)); }

// d[prefix + name] = value; name is a str (concatenation keeps any code point).
void set_prefixed(py::handle d, PyObject* prefix, py::handle name, py::handle value) {
    py::object k = steal_or_throw(PyUnicode_Concat(prefix, name.ptr()));
    set(d, k, value);
}

// A value that must be a str, as a host error otherwise.
py::object require_text(py::object v) {
    if (!PyUnicode_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(v.ptr())->tp_name);
        throw_host_error();
    }
    return v;
}

}  // namespace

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

// ---------------------------------------------------------------------------
// Small statement helpers

py::object call_target_name(py::handle node) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Name: return require_text(attr(node, key<"id">()));
        case Kind::Attribute: return require_text(attr(node, key<"attr">()));
        case Kind::Call: return call_target_name(attr(node, key<"func">()));
        default: return borrow(key<"Unknown">());
    }
}

void analyze_try(py::handle try_node, py::handle exceptions) {
    if (non_empty_list(attr(try_node, key<"orelse">()))) set_true(exceptions, key<"has_try_else">());
    if (non_empty_list(attr(try_node, key<"finalbody">()))) set_true(exceptions, key<"has_finally">());
    py::object handlers = attr(try_node, key<"handlers">());
    if (!is_list(handlers)) return;
    for (Py_ssize_t i = 0; i < list_size(handlers); ++i) {
        py::object handler = list_item(handlers, i);
        py::object type = attr(handler, key<"type">());
        if (is_none(type)) {
            set_true(exceptions, key<"catches_all">());
            continue;
        }
        py::object name = call_target_name(type);
        set_prefixed(exceptions, key<"catches_">(), name, py::handle(Py_True));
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
            if (id.ptr() != key<"self">() && PyUnicode_CompareWithASCIIString(id.ptr(), "self") != 0) return;
            py::object record = new_dict();
            set(record, key<"attribute">(), name);
            py::object line = attr_opt(target, key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(self_mutations, record);
            return;
        }
        case Kind::Tuple:
        case Kind::List: {
            py::object elts = attr_opt(target, key<"elts">());
            if (!is_list(elts)) return;
            for (Py_ssize_t i = 0; i < list_size(elts); ++i)
                collect_assignment_targets(list_item(elts, i), local_variables, self_mutations);
            return;
        }
        default: return;
    }
}

// ---------------------------------------------------------------------------
// Expression walker

namespace {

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

inline void walk_attr(py::handle node, PyObject* name, BodyAccumulators& acc, std::string_view fn) {
    py::object child = attr_opt(node, name);
    if (child) walk_child(child, acc, fn);
}

void walk_each(py::handle node, PyObject* name, BodyAccumulators& acc, std::string_view fn) {
    py::object items = attr_opt(node, name);
    if (!is_list(items)) return;
    for (Py_ssize_t i = 0; i < list_size(items); ++i) walk_child(list_item(items, i), acc, fn);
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
            if (id && PyUnicode_CheckExact(id.ptr())) {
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
    walk_each(call, key<"args">(), acc, fn);
    py::object keywords = attr_opt(call, key<"keywords">());
    if (is_list(keywords)) {
        for (Py_ssize_t i = 0; i < list_size(keywords); ++i) {
            py::object kw = list_item(keywords, i);
            walk_attr(kw, key<"value">(), acc, fn);
        }
    }
}

// The host type name of a constant's value, narrowed to the two that matter.
enum class ConstantType { Str, Int, Other };

ConstantType constant_type(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return ConstantType::Str;
    if (PyLong_CheckExact(v)) return ConstantType::Int;
    if (PyBool_Check(v) || (!PyUnicode_Check(v) && !PyLong_Check(v))) return ConstantType::Other;
    // A subclass counts only when its type is also named so.
    std::string n = kind_name(v);
    if (n == "str" && PyUnicode_Check(v)) return ConstantType::Str;
    if (n == "int" && PyLong_Check(v)) return ConstantType::Int;
    return ConstantType::Other;
}

[[gnu::noinline]] void check_constant(py::handle node, BodyAccumulators& acc) {
    py::object value = attr_opt(node, key<"value">());
    if (!value) return;
    switch (constant_type(value.ptr())) {
        case ConstantType::Str: {
            // UTF-8 needs at most four bytes per character: short texts are never large.
            Py_ssize_t chars = PyUnicode_GET_LENGTH(value.ptr());
            if (chars <= 25) return;
            std::size_t bytes;
            if (PyUnicode_IS_ASCII(value.ptr())) {
                bytes = static_cast<std::size_t>(chars);
            } else {
                auto t = lossless_text(value);  // lone surrogates count as three bytes
                if (!t) return;
                bytes = t->view.size();
            }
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
            set(record, key<"value">(), PyLong_CheckExact(value.ptr()) ? value : integer(v));
            py::object line = attr_opt(node, key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(acc.large_literals, record);
            return;
        }
        case ConstantType::Other: return;
    }
}

}  // namespace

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
        for (Py_ssize_t i = 0; i < list_size(generators); ++i) {
            py::object gen = list_item(generators, i);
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
    switch (kind_of(node)) {
        case Kind::Await:
            ++acc.await_count;
            walk_attr(node, key<"value">(), acc, fn);
            return;
        case Kind::BoolOp: {
            py::object values = attr_opt(node, key<"values">());
            if (!is_list(values)) return;
            Py_ssize_t n = list_size(values);
            if (n >= 2) acc.cyclomatic += n - 1;
            for (Py_ssize_t i = 0; i < list_size(values); ++i) walk_child(list_item(values, i), acc, fn);
            return;
        }
        case Kind::IfExp:
            ++acc.cyclomatic;
            walk_attr(node, key<"test">(), acc, fn);
            walk_attr(node, key<"body">(), acc, fn);
            walk_attr(node, key<"orelse">(), acc, fn);
            return;
        case Kind::ListComp:
        case Kind::DictComp:
        case Kind::SetComp:
        case Kind::GeneratorExp:
            analyze_comprehension(node, acc.comprehensions);
            walk_attr(node, key<"elt">(), acc, fn);
            return;
        case Kind::UnaryOp: walk_attr(node, key<"operand">(), acc, fn); return;
        case Kind::BinOp:
            walk_attr(node, key<"left">(), acc, fn);
            walk_attr(node, key<"right">(), acc, fn);
            return;
        case Kind::Compare:
            walk_attr(node, key<"left">(), acc, fn);
            walk_each(node, key<"comparators">(), acc, fn);
            return;
        case Kind::Call: walk_call(node, acc, fn); return;
        case Kind::NamedExpr:
            ++acc.walrus_count;
            walk_attr(node, key<"value">(), acc, fn);
            return;
        case Kind::Attribute: walk_attr(node, key<"value">(), acc, fn); return;
        case Kind::Subscript:
            walk_attr(node, key<"value">(), acc, fn);
            walk_attr(node, key<"slice">(), acc, fn);
            return;
        case Kind::Tuple:
        case Kind::List:
        case Kind::Set: walk_each(node, key<"elts">(), acc, fn); return;
        case Kind::Dict: walk_each(node, key<"values">(), acc, fn); return;
        case Kind::JoinedStr:
            acc.has_fstring = true;
            walk_each(node, key<"values">(), acc, fn);
            return;
        case Kind::FormattedValue: walk_attr(node, key<"value">(), acc, fn); return;
        case Kind::Constant: check_constant(node, acc); return;
        default: return;
    }
}

// ---------------------------------------------------------------------------
// Statement walker

namespace {

inline void enter_block(py::handle block, BodyAccumulators& acc, std::string_view fn) {
    if (!is_list(block)) return;
    if (++acc.depth > acc.max_nesting) acc.max_nesting = acc.depth;
    walk_statements(block, acc, fn);
    --acc.depth;
}

inline void walk_opt(py::handle node, PyObject* name, BodyAccumulators& acc, std::string_view fn) {
    py::object value = attr_opt(node, name);
    if (value) walk_expression(value, acc, fn);
}

[[gnu::noinline]] void stmt_try(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    ++acc.cyclomatic;
    analyze_try(s, acc.exceptions);
    enter_block(attr(s, key<"body">()), acc, fn);
    py::object handlers = attr(s, key<"handlers">());
    if (!is_list(handlers)) return;
    acc.cyclomatic += list_size(handlers);
    for (Py_ssize_t i = 0; i < list_size(handlers); ++i)
        enter_block(attr(list_item(handlers, i), key<"body">()), acc, fn);
}

[[gnu::noinline]] void stmt_raise(py::handle s, BodyAccumulators& acc) {
    py::object exc = attr(s, key<"exc">());
    if (is_none(exc)) {
        set_true(acc.exceptions, key<"has_reraise">());
    } else {
        set_prefixed(acc.exceptions, key<"raises_">(), call_target_name(exc), py::handle(Py_True));
    }
    py::object cause = attr(s, key<"cause">());
    if (is_none(cause)) return;
    set_true(acc.exceptions, key<"has_chained_exception">());
    set_prefixed(acc.exceptions, key<"chains_from_">(), call_target_name(cause), py::handle(Py_True));
}

[[gnu::noinline]] void stmt_if(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    if (!acc.seen_if) {
        set_true(acc.control_flow, key<"has_if">());
        acc.seen_if = true;
    }
    ++acc.cyclomatic;
    {
        py::object body = attr(s, key<"body">());
        if (is_list(body)) {
            walk_opt(s, key<"test">(), acc, fn);
            enter_block(body, acc, fn);
        }
    }
    enter_block(attr(s, key<"orelse">()), acc, fn);
}

[[gnu::noinline]] void stmt_for(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    if (!acc.seen_for) {
        set_true(acc.control_flow, key<"has_for">());
        acc.seen_for = true;
    }
    ++acc.cyclomatic;
    enter_block(attr(s, key<"body">()), acc, fn);
    py::object orelse = attr(s, key<"orelse">());
    if (!non_empty_list(orelse)) return;
    acc.has_for_else = true;
    enter_block(orelse, acc, fn);
}

[[gnu::noinline]] void stmt_while(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    if (!acc.seen_while) {
        set_true(acc.control_flow, key<"has_while">());
        acc.seen_while = true;
    }
    ++acc.cyclomatic;
    {
        py::object body = attr(s, key<"body">());
        if (is_list(body)) {
            walk_opt(s, key<"test">(), acc, fn);
            enter_block(body, acc, fn);
        }
    }
    py::object orelse = attr(s, key<"orelse">());
    if (!non_empty_list(orelse)) return;
    acc.has_while_else = true;
    enter_block(orelse, acc, fn);
}

[[gnu::noinline]] void stmt_with(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    {
        py::object items = attr(s, key<"items">());
        if (is_list(items) && list_size(items) > 0) {
            py::object line = attr(s, key<"lineno">());
            for (Py_ssize_t i = 0; i < list_size(items); ++i) {
                py::object expr = attr(list_item(items, i), key<"context_expr">());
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
    for (Py_ssize_t i = 0; i < list_size(cases); ++i)
        enter_block(attr_opt(list_item(cases, i), key<"body">()), acc, fn);
}

[[gnu::noinline]] void stmt_declaration(py::handle s, BodyAccumulators& acc, PyObject* prefix,
                                        PyObject* value) {
    py::object names = attr_opt(s, key<"names">());
    if (!is_list(names)) return;
    for (Py_ssize_t i = 0; i < list_size(names); ++i) {
        py::object name = list_item(names, i);
        if (is_text(name)) set_prefixed(acc.local_variables, prefix, name, py::handle(value));
    }
}

[[gnu::noinline]] void stmt_assign(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    py::object targets = attr_opt(s, key<"targets">());
    if (is_list(targets)) {
        for (Py_ssize_t i = 0; i < list_size(targets); ++i)
            collect_assignment_targets(list_item(targets, i), acc.local_variables, acc.self_mutations);
    }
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

void walk_statement(py::handle s, BodyAccumulators& acc, std::string_view fn) {
    switch (kind_of(s)) {
        case Kind::Try: stmt_try(s, acc, fn); return;
        case Kind::Raise: stmt_raise(s, acc); return;
        case Kind::If: stmt_if(s, acc, fn); return;
        case Kind::For: stmt_for(s, acc, fn); return;
        case Kind::While: stmt_while(s, acc, fn); return;
        case Kind::AsyncFor:
            acc.has_async_for = true;
            ++acc.cyclomatic;
            enter_block(attr_opt(s, key<"body">()), acc, fn);
            return;
        case Kind::With: stmt_with(s, acc, fn); return;
        case Kind::AsyncWith:
            acc.has_async_with = true;
            ++acc.cyclomatic;
            enter_block(attr_opt(s, key<"body">()), acc, fn);
            return;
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

}  // namespace

void walk_statements(py::handle statements, BodyAccumulators& acc, std::string_view fn) {
    DepthGuard guard;
    for (Py_ssize_t i = 0; i < list_size(statements); ++i) {
        ++acc.sloc;
        walk_statement(list_item(statements, i), acc, fn);
    }
}

// ---------------------------------------------------------------------------
// The record

namespace {

inline void put_int(py::handle d, PyObject* k, long long v) { set_int(d, k, v); }

py::object build_returns(const BodyAccumulators& a) {
    py::object r = new_dict();
    put_int(r, key<"num_returns">(), a.num_returns);
    put_int(r, key<"num_returns_with_value">(), a.num_returns_with_value);
    put_int(r, key<"num_returns_without_value">(), a.num_returns_without_value);
    set_bool(r, key<"has_explicit_return">(), a.num_returns > 0);
    set_bool(r, key<"may_return_none_implicitly">(), a.num_returns == 0);
    return r;
}

void store_walk_entries(py::handle out, const BodyAccumulators& a) {
    set(out, key<"exceptions">(), a.exceptions);
    set(out, key<"control_flow">(), a.control_flow);
    set(out, key<"comprehensions">(), a.comprehensions);
    set(out, key<"context_managers">(), a.context_managers);
    set_bool(out, key<"has_yield">(), a.has_yield);
    set(out, key<"returns">(), build_returns(a));
    {
        py::object r = new_dict();
        put_int(r, key<"await_count">(), a.await_count);
        set_bool(r, key<"has_async_for">(), a.has_async_for);
        set_bool(r, key<"has_async_with">(), a.has_async_with);
        set(out, key<"async_info">(), r);
    }
    {
        py::object r = new_dict();
        put_int(r, key<"cyclomatic">(), a.cyclomatic);
        put_int(r, key<"max_nesting">(), a.max_nesting);
        set(out, key<"complexity">(), r);
    }
    {
        py::object r = new_dict();
        set_bool(r, key<"has_match">(), a.has_match);
        put_int(r, key<"match_count">(), a.match_count);
        set(out, key<"pattern_matching">(), r);
    }
    {
        py::object r = new_dict();
        set_bool(r, key<"has_for_else">(), a.has_for_else);
        set_bool(r, key<"has_while_else">(), a.has_while_else);
        set_bool(r, key<"has_break">(), a.has_break);
        set_bool(r, key<"has_continue">(), a.has_continue);
        set(out, key<"loop_traits">(), r);
    }
    set(out, key<"function_calls">(), a.function_calls);
    put_int(out, key<"walrus_count">(), a.walrus_count);
    {
        py::object r = new_dict();
        set_bool(r, key<"has_global">(), a.has_global);
        set_bool(r, key<"has_nonlocal">(), a.has_nonlocal);
        set(r, key<"self_mutations">(), a.self_mutations);
        set(out, key<"state_effects">(), r);
    }
    set(out, key<"local_variables">(), a.local_variables);
    {
        py::object r = new_dict();
        set_bool(r, key<"has_fstring">(), a.has_fstring);
        set(r, key<"large_literals">(), a.large_literals);
        set(out, key<"literals">(), r);
    }
    {
        py::object r = new_dict();
        set_bool(r, key<"has_eval">(), a.has_eval);
        set_bool(r, key<"has_exec">(), a.has_exec);
        set_bool(r, key<"has_subprocess">(), a.has_subprocess);
        set(r, key<"io_operations">(), a.io_operations);
        set(out, key<"safety_smells">(), r);
    }
    {
        py::object r = new_dict();
        put_int(r, key<"isinstance_count">(), a.isinstance_count);
        put_int(r, key<"assert_count">(), a.assert_count);
        put_int(r, key<"typing_cast_count">(), a.typing_cast_count);
        set(out, key<"type_checks">(), r);
    }
    set(out, key<"logging_calls">(), a.logging_calls);
    set_bool(out, key<"has_recursion">(), a.has_recursion);
    put_int(out, key<"sloc">(), a.sloc);
}

inline long long clamp_score(long long v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

py::object build_code_quality(py::handle node, py::handle body) {
    bool long_params = false;
    if (py::object args = attr_opt(node, key<"args">())) {
        py::object plain = attr(args, key<"args">());
        long_params = is_list(plain) && list_size(plain) >= 6;
    }
    QualityCounters qc;
    if (is_list(body)) analyze_code_quality(body, qc, 0);

    const long long sloc = qc.statement_count;
    const long long depth = qc.max_depth;
    const long long magic = static_cast<std::int32_t>(qc.magic_numbers.size());
    const long long envy = qc.attribute_uses;

    const long long base = sloc <= 50 ? 100 : 100 - 5 * ((sloc - 50) / 10);
    const long long nest = depth <= 3 ? 0 : 30 - 10 * depth;
    const long long magic_term = magic <= 2 ? 0 : 10 - 5 * magic;
    const long long envy_term = envy <= 10 ? 0 : (envy - 10) / 2;
    const long long score = clamp_score(base + nest + magic_term - envy_term - (long_params ? 15 : 0));
    const bool god = sloc >= 51 && depth >= 6;

    py::object smells = new_list();
    if (long_params) append(smells, key<"long_parameter_list">());
    if (depth >= 5) append(smells, key<"deep_nesting">());
    if (god) append(smells, key<"god_function">());
    if (magic >= 4) append(smells, key<"magic_numbers">());
    if (envy >= 6) append(smells, key<"feature_envy">());

    py::object numbers = new_list();
    for (std::int64_t n : qc.magic_numbers) append(numbers, integer(n));
    py::object strings = new_list();
    for (const py::object& s : qc.magic_strings) append(strings, s);

    py::object r = new_dict();
    set_bool(r, key<"has_long_parameter_list">(), long_params);
    put_int(r, key<"max_nesting_depth">(), depth);
    set(r, key<"magic_numbers">(), numbers);
    set(r, key<"magic_strings">(), strings);
    set_bool(r, key<"is_god_function">(), god);
    put_int(r, key<"feature_envy_score">(), envy);
    put_int(r, key<"function_sloc">(), sloc);
    put_int(r, key<"maintainability_score">(), score);
    set(r, key<"code_smells">(), smells);
    put_int(r, key<"code_smell_count">(), list_size(smells));
    return r;
}

// Messages may carry text taken from the source, lone surrogates included.
py::object message_list(const std::vector<std::string>& messages) {
    py::object list = new_list();
    for (const std::string& m : messages)
        append(list, text(m));
    return list;
}

py::object build_security(py::handle body) {
    SecurityFindings f;
    if (is_list(body)) scan_security_statements(body, f);
    using L = SecurityFindings;
    auto count = [&](L::List l) { return static_cast<long long>(f.lists[l].size()); };
    const long long sql = count(L::Sql), xss = count(L::Xss), path = count(L::PathTraversal),
                    pickle = count(L::Pickle), shell = count(L::Shell), hardcoded = count(L::Hardcoded),
                    random = count(L::Random), deser = count(L::Deserialization),
                    crypto = count(L::Crypto);
    const long long raw = 20 * (sql + shell) + 15 * deser + 10 * (xss + path + pickle) +
                          5 * (hardcoded + random + crypto);

    py::object vulns = new_list();
    if (sql > 0) append(vulns, key<"sql_injection">());
    if (xss > 0) append(vulns, key<"xss">());
    if (path > 0) append(vulns, key<"path_traversal">());
    if (pickle > 0) append(vulns, key<"unsafe_deserialization">());
    if (shell > 0) append(vulns, key<"shell_injection">());
    if (hardcoded > 0) append(vulns, key<"hardcoded_secrets">());
    if (crypto > 0) append(vulns, key<"weak_cryptography">());

    py::object r = new_dict();
    set(r, key<"sql_injection_risks">(), message_list(f.lists[L::Sql]));
    set(r, key<"xss_risks">(), message_list(f.lists[L::Xss]));
    set(r, key<"path_traversal_risks">(), message_list(f.lists[L::PathTraversal]));
    set(r, key<"pickle_usage">(), message_list(f.lists[L::Pickle]));
    set(r, key<"shell_injection_risks">(), message_list(f.lists[L::Shell]));
    set(r, key<"hardcoded_secrets">(), message_list(f.lists[L::Hardcoded]));
    set(r, key<"unsafe_random_usage">(), message_list(f.lists[L::Random]));
    set(r, key<"unsafe_deserialization">(), message_list(f.lists[L::Deserialization]));
    set(r, key<"weak_crypto_usage">(), message_list(f.lists[L::Crypto]));
    put_int(r, key<"security_risk_score">(), raw > 100 ? 100 : raw);
    set(r, key<"vulnerabilities">(), vulns);
    put_int(r, key<"vulnerability_count">(), list_size(vulns));
    set(r, key<"security_level">(),
        py::handle(raw < 20 ? key<"high">() : raw < 50 ? key<"medium">() : key<"low">()));
    return r;
}

py::object build_design_patterns(py::handle node, py::handle body) {
    PatternFlags flags;
    bool context_manager = false;
    bool iterator = false;
    if (py::object name_obj = attr_opt(node, key<"name">())) {
        std::string_view name = text_of(name_obj);
        std::string lower = unicode::to_lower(name);
        std::string_view l = lower;
        if (contains(l, "create") || contains(l, "make") || contains(l, "build") ||
            contains(l, "factory") || l.starts_with("get_") || l.starts_with("new_"))
            flags.factory = true;
        if (contains(l, "builder") || contains(l, "with_") || l.starts_with("set_") ||
            l.starts_with("add_"))
            flags.builder = true;
        if (contains(l, "notify") || contains(l, "update") || contains(l, "subscribe") ||
            contains(l, "unsubscribe") || contains(l, "observer") || contains(l, "listener"))
            flags.observer = true;
        context_manager = name == "__enter__" || name == "__exit__";
        iterator = name == "__iter__" || name == "__next__";
    }
    if (is_list(body)) detect_design_patterns(body, flags);

    py::object r = new_dict();
    write_flag_summary(r,
                       {{flags.singleton, key<"singleton_pattern">(), key<"singleton">()},
                        {flags.factory, key<"factory_pattern">(), key<"factory">()},
                        {flags.observer, key<"observer_pattern">(), key<"observer">()},
                        {flags.strategy, key<"strategy_pattern">(), key<"strategy">()},
                        {flags.decorator, key<"decorator_pattern">(), key<"decorator">()},
                        {context_manager, key<"context_manager_pattern">(), key<"context_manager">()},
                        {iterator, key<"iterator_pattern">(), key<"iterator">()},
                        {flags.generator, key<"generator_pattern">(), key<"generator">()},
                        {flags.builder, key<"builder_pattern">(), key<"builder">()}},
                       key<"detected_patterns">(), key<"pattern_count">());
    return r;
}

py::object build_data_flow(py::handle body) {
    DataFlowMaps maps;
    if (is_list(body)) analyze_data_flow(body, maps);

    py::object unused = new_list();
    py::object shadowed = new_list();
    for (const VariableLines::Entry& e : maps.definitions.entries()) {
        if (!maps.usages.contains(e.view)) append(unused, e.name);
    }
    for (const VariableLines::Entry& e : maps.definitions.entries()) {
        if (e.lines.size() >= 2) append(shadowed, e.name);
    }
    py::object captures = new_list();
    for (const py::object& c : maps.closure_captures) append(captures, c);

    const long long total = static_cast<long long>(maps.definitions.size());
    const long long unused_count = list_size(unused);
    const long long shadowed_count = list_size(shadowed);
    long long mutation_count = 0;
    for (const VariableLines::Entry& e : maps.mutations.entries())
        mutation_count += static_cast<long long>(e.lines.size());
    long long score = 100;
    if (total > 0) {
        const double t = static_cast<double>(total);
        const long long u = static_cast<long long>(static_cast<double>(unused_count) / t * 30.0);
        const long long s = static_cast<long long>(static_cast<double>(shadowed_count) / t * 20.0);
        score = clamp_score(100 - (u + s));
    }

    py::object r = new_dict();
    set(r, key<"variable_definitions">(), line_map_to_dict(maps.definitions));
    set(r, key<"variable_usages">(), line_map_to_dict(maps.usages));
    set(r, key<"variable_mutations">(), line_map_to_dict(maps.mutations));
    set(r, key<"unused_variables">(), unused);
    set(r, key<"shadowed_variables">(), shadowed);
    set(r, key<"scope_violations">(), new_list());
    set(r, key<"closure_captures">(), captures);
    put_int(r, key<"total_variables">(), total);
    put_int(r, key<"unused_count">(), unused_count);
    put_int(r, key<"shadowed_count">(), shadowed_count);
    put_int(r, key<"mutation_count">(), mutation_count);
    put_int(r, key<"data_flow_quality_score">(), score);
    return r;
}

// The body analysis never sees the framework detectors' results, so every
// definition gets the plain form.
py::object build_framework_security() {
    py::object r = new_dict();
    set(r, key<"framework_type">(), py::handle(key<"none">()));
    set_bool(r, key<"requires_authentication">(), false);
    set_bool(r, key<"has_rate_limiting">(), false);
    set_bool(r, key<"has_input_validation">(), false);
    set_bool(r, key<"has_output_sanitization">(), false);
    set_bool(r, key<"has_csrf_protection">(), false);
    set_bool(r, key<"has_cors_configuration">(), false);
    set_bool(r, key<"uses_https_only">(), false);
    set_bool(r, key<"has_request_size_limits">(), false);
    set_bool(r, key<"has_timeout_configuration">(), false);
    set(r, key<"security_headers_present">(), new_list());
    set(r, key<"authentication_methods">(), new_list());
    set(r, key<"authorization_levels">(), new_list());
    put_int(r, key<"api_security_score">(), 20);
    py::object recs = new_list();
    append(recs, key<"Use a web framework">());
    append(recs, key<"Implement authentication">());
    set(r, key<"security_recommendations">(), recs);
    return r;
}

}  // namespace

py::object analyze_body(py::handle func_node, std::string_view name,
                        std::vector<std::string>* call_names) {
    py::object result = new_dict();
    BodyAccumulators acc;
    acc.call_names = call_names;
    // Read once: every walker below looks at the same statement list.
    py::object body = attr(func_node, key<"body">());
    if (is_list(body)) walk_statements(body, acc, name);
    store_walk_entries(result, acc);
    set(result, key<"code_quality">(), build_code_quality(func_node, body));
    set(result, key<"security_analysis">(), build_security(body));
    set(result, key<"design_patterns">(), build_design_patterns(func_node, body));
    set(result, key<"data_flow">(), build_data_flow(body));
    set(result, key<"framework_security_analysis">(), build_framework_security());
    return result;
}

}  // namespace qv
