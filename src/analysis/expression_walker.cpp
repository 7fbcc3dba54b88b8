// The body-metrics rules of expressions, which fill the call, literal,
// comprehension and safety accumulators.
//
// This runs over every expression statement, value, condition and return of
// every body, so it builds no Python strings other than those the records
// keep and keeps its recursive frames small (long operator chains must fit on
// a thread's stack).
#include "analysis/expression_walker.hpp"

#include "analysis/type_inference.hpp"
#include "analysis/walk_shape.hpp"
#include "text/text_match.hpp"
#include "text/type_texts.hpp"

#include <array>
#include <string>

namespace qv {

namespace {

inline void set_true(py::handle d, PyObject* k) { set_bool(d, k, true); }

// A child's own failure is dropped and the walk goes on; only ordinary
// exceptions are dropped, never MemoryError or the depth guard's error.
void walk_child(py::handle child, BodyAccumulators& acc) {
    if (!child) return;
    try {
        walk_expression(child, acc);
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

[[gnu::noinline]] void walk_call(const Node& call, BodyAccumulators& acc) {
    py::object func = call.field_opt(key<"func">());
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
        py::object line = call.field_opt(key<"lineno">());
        if (line) set(record, key<"line_number">(), line);
        set(record, key<"inferred_return_type">(), type_text_object(infer_type(call.ptr)));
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
            append(list_slot(acc.logging_calls), record);
        } else if (name.starts_with("typing.cast")) {
            ++acc.typing_cast_count;
            set_true(record, key<"is_type_cast">());
        } else if (name == acc.function_name) {
            acc.has_recursion = true;
            set_true(record, key<"is_recursive">());
        } else if (contains(name, "open") || contains(name, "read") || contains(name, "write")) {
            py::object io = new_dict();
            set(io, key<"operation">(), name_obj);
            if (line) set(io, key<"line_number">(), line);
            append(list_slot(acc.io_operations), io);
            set_true(record, key<"is_io_operation">());
        } else if (is_type_constructor_name(name)) {
            set_true(record, key<"is_type_constructor">());
            set(record, key<"constructs_type">(), name_obj);
        }
        append(list_slot(acc.function_calls), record);
        walk_child(func, acc);
    }
    auto child = [&](py::handle arg) { walk_child(arg, acc); };
    for (py::object arg : items(call.field_opt(key<"args">()))) child(arg);
    for (py::object kw : items(call.field_opt(key<"keywords">()))) each_field(Node(kw), key<"value">(), child);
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

[[gnu::noinline]] void check_constant(const Node& node, BodyAccumulators& acc) {
    py::object value = node.field_opt(key<"value">());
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
            py::object line = node.field_opt(key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(list_slot(acc.large_literals), record);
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
            py::object line = node.field_opt(key<"lineno">());
            if (line) set(record, key<"line_number">(), line);
            append(list_slot(acc.large_literals), record);
            return;
        }
        case ConstantType::Other: return;
    }
}

[[gnu::noinline]] void analyze_comprehension(const Node& node, BodyAccumulators& acc) {
    PyObject* type;
    switch (node.kind) {
        case Kind::ListComp: type = key<"list">(); break;
        case Kind::DictComp: type = key<"dict">(); break;
        case Kind::SetComp: type = key<"set">(); break;
        default: type = key<"generator">(); break;
    }
    py::object record = new_dict();
    set(record, key<"type">(), py::handle(type));
    set(record, key<"line_number">(), node.field(key<"lineno">()));
    py::object generators = node.field_opt(key<"generators">());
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
    append(list_slot(acc.comprehensions), record);
}

}  // namespace

void walk_expression(py::handle expr, BodyAccumulators& acc) {
    DepthGuard guard;
    auto child = [&](py::handle c) { walk_child(c, acc); };
    const Node node(expr);
    switch (node.kind) {
        case Kind::Await:
            ++acc.await_count;
            each_field(node, key<"value">(), child);
            return;
        case Kind::BoolOp: {
            // Each operator joining two operands is a branch.
            py::object values = node.field_opt(key<"values">());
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
            analyze_comprehension(node, acc);
            each_field(node, key<"elt">(), child);
            return;
        case Kind::Call: walk_call(node, acc); return;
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
    each_operand(node, child);
}

}  // namespace qv
