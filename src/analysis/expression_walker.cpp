// The body-metrics rules of expressions, which fill the call, literal,
// comprehension and safety accumulators. They run for every expression node
// of every body, so they build no Python strings other than those the
// records keep.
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

// What a call gives: the builtin constructor a plain name calls, else
// "unknown" (as infer_type has it), as the interned text.
PyObject* inferred_call_type(std::optional<std::string_view> plain_name) {
    // Only a plain-name call can be matched to a builtin constructor; a dotted or computed callee
    // is always "unknown".
    const std::optional<std::string_view> t = plain_name ? constructed_type(*plain_name) : std::nullopt;
    if (!t) return key<"unknown">();
    if (*t == "int") return key<"int">();
    if (*t == "float") return key<"float">();
    if (*t == "str") return key<"str">();
    if (*t == "bool") return key<"bool">();
    if (*t == "list") return key<"list">();
    if (*t == "dict") return key<"dict">();
    if (*t == "set") return key<"set">();
    if (*t == "tuple") return key<"tuple">();
    if (*t == "bytes") return key<"bytes">();
    // Any result of constructed_type that is not matched above is returned as frozenset.
    return key<"frozenset">();
}

bool is_type_constructor_name(std::string_view n) {
    // This list is narrower than inferred_call_type's: bytes and frozenset calls still get an
    // inferred type but are not flagged as type constructors.
    static constexpr std::array<std::string_view, 8> kNames = {"int", "float", "str", "bool",
                                                               "list", "dict", "set", "tuple"};
    for (std::string_view c : kNames)
        if (n == c) return true;
    return false;
}

}  // namespace

// The default "unknown" lets metrics_call overwrite inferred_return_type only when a type is
// known.
const RecordTemplate call_shape([] {
    return RecordTemplate::Entries{{key<"name">()},
                                   {key<"line_number">()},
                                   {key<"inferred_return_type">(), key<"unknown">()}};
});

void metrics_call(const Node& call, py::handle func, BodyAccumulators& acc, StatementValue* value) {
    if (!func) return;
    {
        // A plain name is its own call name: reuse the id object.
        py::object id;
        std::optional<std::string_view> plain_name;
        if (kind_of(func) == Kind::Name) {
            id = attr_opt(func, key<"id">());
            if (id) plain_name = text_view(id);
        }
        py::object name_obj;
        std::string_view name;
        std::string name_buf;
        // Only an exact str id is reused as the record's name object; a str subclass id or a
        // non-name callee gets a new text.
        if (plain_name && is_exact_text(id)) {
            name = *plain_name;
            name_obj = id;
        } else {
            if (value) {
                // A statement's own value supplies its dotted name, worked out once, so
                // dotted_name is not run again.
                name = *value->call_name();
            } else {
                name_buf = dotted_name(func);
                name = name_buf;
            }
            name_obj = text(name);
        }
        if (acc.call_names) acc.call_names->emplace_back(name);
        py::object line = call.field_opt(key<"lineno">());
        PyObject* returns = inferred_call_type(plain_name);
        py::object record;
        // Without a "lineno" the record is a plain dict with no line_number key and an explicit
        // inferred_return_type.
        if (line) {
            // The usual record: a copy of its shape, the name and line stored over it.
            record = call_shape.make();
            set(record, key<"name">(), name_obj);
            set(record, key<"line_number">(), line);
            if (returns != key<"unknown">()) set(record, key<"inferred_return_type">(), returns);
        } else {
            record = new_dict();
            set(record, key<"name">(), name_obj);
            set(record, key<"inferred_return_type">(), returns);
        }
        if (is_callable_type(name)) set_true(record, key<"is_higher_order">());

        // The tests are exclusive and the first match wins: `logging.open` is logging, not I/O,
        // and a function `read_data` calling itself is recursive, not an I/O operation.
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
            // The same record object goes into logging_calls here and into function_calls below.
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
        // Every call with a readable "func" lands in function_calls, whichever branch above
        // matched.
        append(list_slot(acc.function_calls), record);
    }
}

namespace {

// The host type name of a constant's value, narrowed to the two that matter.
enum class ConstantType { Str, Int, Other };

// A subclass counts only when its type is also named so; a bool is no int.
ConstantType constant_type(py::handle v) {
    // Both the type name and the type check must agree; a bool has the type name "bool", so it is
    // Other and never counted as an int.
    const std::string n = value_type_name(v);
    if (n == "str" && is_text(v)) return ConstantType::Str;
    if (n == "int" && is_int(v)) return ConstantType::Int;
    return ConstantType::Other;
}

}  // namespace

void metrics_constant(const Node& node, BodyAccumulators& acc) {
    py::object value = node.field_opt(key<"value">());
    if (!value) return;
    switch (constant_type(value)) {
        case ConstantType::Str: {
            // UTF-8 needs at most four bytes per character: short texts are never large.
            if (text_length(value) <= 25) return;
            std::optional<std::size_t> size = utf8_size(value);
            if (!size) return;
            const std::size_t bytes = *size;
            // The limit is exclusive: a 100-byte string is not recorded and a 101-byte one is, so
            // 30 four-byte characters (120 bytes) qualify.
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
            // 1000000 and -1000000 are not recorded; 1000001 and -1000001 are.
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

void metrics_comprehension(const Node& node, py::handle generators, BodyAccumulators& acc) {
    PyObject* type;
    switch (node.kind) {
        case Kind::ListComp: type = key<"list">(); break;
        case Kind::DictComp: type = key<"dict">(); break;
        case Kind::SetComp: type = key<"set">(); break;
        // GeneratorExp, and any other kind passed here, is typed "generator".
        default: type = key<"generator">(); break;
    }
    py::object record = new_dict();
    set(record, key<"type">(), py::handle(type));
    set(record, key<"line_number">(), node.field(key<"lineno">()));
    // When "generators" is not a list, the record keeps only its type and line_number.
    if (is_list(generators)) {
        Py_ssize_t count = 0;
        Py_ssize_t last_ifs = 0;
        for (py::object gen : items(generators)) {
            ++count;
            py::object ifs = attr_opt(gen, key<"ifs">());
            // last_ifs is the if count of the last generator that has any, not a total: `for a in
            // x if p for b in y if q if r` gives 2, and `for a in x if p for b in y` gives 1.
            if (is_list(ifs) && list_size(ifs) >= 1) last_ifs = list_size(ifs);
        }
        if (last_ifs > 0) set_int(record, key<"if_clauses">(), last_ifs);
        set_bool(record, key<"has_if_clause">(), last_ifs > 0);
        // nesting_depth counts the for clauses, so a comprehension with two of them gives 2.
        set_int(record, key<"nesting_depth">(), static_cast<std::int32_t>(count));
    }
    append(list_slot(acc.comprehensions), record);
}

}  // namespace qv
