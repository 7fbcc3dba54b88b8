/*
 * Turns annotation nodes back into type text, guesses a coarse type name for expression nodes,
 * rebuilds literal values from display nodes and writes type facts into records. render_annotation
 * and render_slice call each other, each level taking a DepthGuard and appending to one shared
 * output string, and any shape they do not know becomes "unknown". infer_type works up from
 * operands through operators and conditionals, while literal_value builds host objects and gives
 * None where a display cannot be rebuilt. The write_* functions run type_facts on the text once,
 * then store a nested analysis dict and flat flags in the record.
 */
#include "analysis/type_inference.hpp"

#include <array>

namespace qv {

namespace {

// Text of a node's str attribute; a lone surrogate is carried through.
inline void append_text_attr(py::handle node, PyObject* name, std::string& out) {
    // A strict read, so a node missing the attribute ends with the host's error before any text is
    // appended.
    py::object v = attr(node, name);
    if (auto t = lossless_text(v)) {
        out.append(t->view);
        return;
    }
    text_of(v);  // raises the host's TypeError for a value that is not a str
}

// Declared ahead because render_elements, render_annotation and render_slice call one another.
void render_annotation(py::handle node, std::string& out);
void render_slice(py::handle node, std::string& out);

// Renders the elements of `elts` joined with ", ".
void render_elements(py::handle elts, std::string& out) {
    bool first = true;
    for (py::object elt : items(elts)) {
        if (!first) out.append(", ");
        first = false;
        render_annotation(elt, out);
    }
}

// Example: dict[str, list[int]] is a Subscript, so "dict", then "[", then render_slice of the
// Tuple gives "str, list[int]", then "]"; int | None is a BitOr BinOp and gives "int | None".
void render_annotation(py::handle node, std::string& out) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Name:
            append_text_attr(node, key<"id">(), out);
            return;
        case Kind::Attribute: {
            // `keep` holds the str that attr_name views, so the view stays valid while the value
            // is rendered in front of it.
            py::object keep;
            std::string_view attr_name = attr_text(node, key<"attr">(), keep);
            render_annotation(attr(node, key<"value">()), out);
            out.push_back('.');
            out.append(attr_name);
            return;
        }
        case Kind::Subscript: {
            py::object value = attr(node, key<"value">());
            py::object slice = attr(node, key<"slice">());
            render_annotation(value, out);
            out.push_back('[');
            render_slice(slice, out);
            out.push_back(']');
            return;
        }
        // A string constant such as a forward reference "Foo" is appended without quotes, None
        // gives "None" and any other constant, such as 3, gives "unknown".
        case Kind::Constant: {
            py::object value = attr(node, key<"value">());
            if (auto t = lossless_text(value))
                out.append(t->view);
            else
                out.append(is_none(value) ? "None" : "unknown");
            return;
        }
        case Kind::Str:
            append_text_attr(node, key<"s">(), out);
            return;
        // Only the | union is rendered; any other operator, or a missing operand, gives "unknown".
        case Kind::BinOp: {
            py::object op = attr_opt(node, key<"op">());
            if (!op || kind_of(op) != Kind::BitOr) {
                out.append("unknown");
                return;
            }
            py::object left = attr_opt(node, key<"left">());
            py::object right = left ? attr_opt(node, key<"right">()) : py::object();
            if (!left || !right) {
                out.append("unknown");
                return;
            }
            render_annotation(left, out);
            out.append(" | ");
            render_annotation(right, out);
            return;
        }
        // A bare tuple at annotation level is written as tuple[a, b]; an elts field that is not a
        // list gives plain "tuple".
        case Kind::Tuple: {
            py::object elts = attr(node, key<"elts">());
            if (!is_list(elts)) {
                out.append("tuple");
                return;
            }
            out.append("tuple[");
            render_elements(elts, out);
            out.push_back(']');
            return;
        }
        // Only a one-element list display becomes list[X]; [] or [int, str] gives plain "list".
        case Kind::List: {
            py::object elts = attr(node, key<"elts">());
            if (!is_list(elts) || list_size(elts) != 1) {
                out.append("list");
                return;
            }
            out.append("list[");
            render_annotation(list_item(elts, 0), out);
            out.push_back(']');
            return;
        }
        default:
            out.append("unknown");
            return;
    }
}

// Inside brackets a tuple is the parameter list, without a tuple[ wrapper. Constants are not
// rendered here, so Literal["a"] becomes "Literal[unknown]".
void render_slice(py::handle node, std::string& out) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Name:
        case Kind::Attribute:
        case Kind::Subscript:
            render_annotation(node, out);
            return;
        case Kind::Tuple: {
            py::object elts = attr(node, key<"elts">());
            if (!is_list(elts)) {
                out.append("unknown");
                return;
            }
            render_elements(elts, out);
            return;
        }
        // Older trees wrap a subscript's slice in an Index node; the wrapped value is rendered in
        // its place.
        case Kind::Index:
            render_slice(attr(node, key<"value">()), out);
            return;
        default:
            out.append("unknown");
            return;
    }
}

std::string_view normalize_type_name(std::string_view type_name) {
    return type_name == "NoneType" ? std::string_view("None") : type_name;
}

// The reported name of a value's type: the type's __name__, with NoneType
// reported as "None".
std::string type_name_of(py::handle value) { return std::string(normalize_type_name(value_type_name(value))); }

// Arithmetic and bitwise operator kinds, by the result they give.
enum class OpClass { arithmetic, bitwise, other };

// Operators listed in neither group, such as MatMult, fall to `other`, and infer_binop_type turns
// that into "unknown".
OpClass op_class(Kind k) {
    switch (k) {
        case Kind::Add:
        case Kind::Sub:
        case Kind::Mult:
        case Kind::Div:
        case Kind::FloorDiv:
        case Kind::Mod:
        case Kind::Pow:
            return OpClass::arithmetic;
        case Kind::BitOr:
        case Kind::BitAnd:
        case Kind::BitXor:
        case Kind::LShift:
        case Kind::RShift:
            return OpClass::bitwise;
        default:
            return OpClass::other;
    }
}

}  // namespace

// Exact match only, so "Int" or "builtins.int" give nullopt. The returned view points into the
// static array, so it stays valid after the call.
std::optional<std::string_view> constructed_type(std::string_view callee) {
    static constexpr std::array<std::string_view, 10> kBuiltinConstructorTypes = {
        "int", "float", "str", "bool", "list", "dict", "set", "tuple", "bytes", "frozenset"};
    for (std::string_view t : kBuiltinConstructorTypes)
        if (callee == t) return t;
    return std::nullopt;
}

namespace {

// Only a call through a bare name is considered: int("3") gives "int", while np.array(x) (an
// Attribute) or a non-str id gives "unknown".
std::string infer_call_type(py::handle node) {
    py::object func = attr_opt(node, key<"func">());
    if (!func || kind_of(func) != Kind::Name) return "unknown";
    py::object id = attr_opt(func, key<"id">());
    std::optional<std::string_view> name = id ? text_view(id) : std::nullopt;
    if (!name) return "unknown";
    return std::string(constructed_type(*name).value_or("unknown"));
}

// Bitwise operators give int without looking at the operands. For arithmetic, a float on either
// side wins: x + 1.0 gives "float" even when x is unknown. Two ints give "int", and only str + str
// gives "str".
std::string infer_binop_type(py::handle node) {
    py::object op = attr_opt(node, key<"op">());
    if (!op) return "unknown";
    const Kind op_kind = kind_of(op);
    switch (op_class(op_kind)) {
        case OpClass::bitwise:
            return "int";
        case OpClass::other:
            return "unknown";
        case OpClass::arithmetic:
            break;
    }
    py::object left = attr_opt(node, key<"left">());
    py::object right = left ? attr_opt(node, key<"right">()) : py::object();
    if (!left || !right) return "unknown";
    std::string l = infer_type(left);
    std::string r = infer_type(right);
    if (l == "float" || r == "float") return "float";
    if (l == "int") return r == "int" ? "int" : "unknown";
    if (l == "str" && r == "str" && op_kind == Kind::Add) return "str";
    return "unknown";
}

// Elements that are not literals come back as None in their slot, so [1, f()] becomes [1, None].
py::object literal_list(py::handle elts) {
    py::object out = new_list();
    for (py::object elt : items(elts)) append(out, literal_value(elt));
    return out;
}

py::object literal_tuple(py::handle elts) {
    // Built as a list first: the element list may change size under us only
    // through hostile nodes, and a list copes with that.
    py::object values = literal_list(elts);
    return as_tuple(values);
}

// A display such as {[1]} has an unhashable element, so the whole set gives None.
py::object literal_set(py::handle elts) {
    // An unhashable element of the display gives no literal.
    py::object out = new_set();
    for (py::object elt : items(elts))
        if (!add_if_hashable(out, literal_value(elt))) return none();
    return out;
}

// Pairs are read up to the shorter of the two lists; a repeated key keeps the value of its last
// pair.
py::object literal_dict(py::handle keys, py::handle values) {
    py::object out = new_dict();
    // Both sizes are read again on every pass, so a list that shrinks during the loop stops it
    // instead of indexing past its end.
    for (Py_ssize_t i = 0; i < list_size(keys) && i < list_size(values); ++i) {
        // Both nodes are taken before either is read: reading a key may run
        // a hand-built node's code, which may empty the value list.
        py::object key_node = list_item(keys, i);
        py::object value_node = list_item(values, i);
        py::object k = literal_value(key_node);
        py::object v = literal_value(value_node);
        if (!set_if_hashable(out, k, v)) return none();  // an unhashable key gives no literal
    }
    return out;
}


py::object text_list(const std::vector<std::string>& texts) {
    return list_of(texts, [](const std::string& t) { return text(t); });
}

// The other keys are always written, but union_types only for a union, and base_type and
// type_parameters only for a generic.
py::object analysis_from_facts(const TypeFacts& f) {
    py::object d = new_dict();
    set_bool(d, key<"is_generic">(), f.is_generic);
    set_bool(d, key<"is_union">(), f.is_union);
    set_bool(d, key<"is_optional">(), f.is_optional);
    set_bool(d, key<"is_literal">(), f.is_literal);
    set_bool(d, key<"is_protocol">(), f.is_protocol);
    set_bool(d, key<"is_callable">(), f.is_callable);
    set_int(d, key<"nesting_depth">(), f.nesting_depth);
    set_int(d, key<"parameter_count">(), f.parameter_count);
    if (f.is_union) set(d, key<"union_types">(), text_list(f.union_types));
    if (f.is_generic) {
        set_text(d, key<"base_type">(), f.base_type);
        set(d, key<"type_parameters">(), text_list(f.type_parameters));
    }
    return d;
}

// The record-level flags; is_optional and the depth and count facts are left to each caller, which
// writes them under its own key names.
void write_flags_from_facts(py::handle record, const TypeFacts& f) {
    set_bool(record, key<"is_generic">(), f.is_generic);
    set_bool(record, key<"is_union">(), f.is_union);
    set_bool(record, key<"is_literal">(), f.is_literal);
    set_bool(record, key<"is_protocol">(), f.is_protocol);
    set_bool(record, key<"is_callable">(), f.is_callable);
}

}  // namespace


// Iterative over the attribute chain: chains may be thousands deep. The
// pieces are appended reversed and the whole text is reversed at the end.
std::string annotation_text(py::handle node) {
    // Example: Callable[[int], str] renders as "Callable[list[int], str]", because the inner
    // one-element list display becomes list[int].
    std::string out;
    render_annotation(node, out);
    return out;
}

// Rebuilds only plain constants and displays, never raising for other shapes: names, calls and -1
// (a UnaryOp) all give None, the same value a None constant gives.
py::object literal_value(py::handle node) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Constant:
            return attr(node, key<"value">());
        case Kind::Num:
            return attr(node, key<"n">());
        case Kind::Str:
            return attr(node, key<"s">());
        case Kind::NameConstant:
            return attr(node, key<"value">());
        case Kind::List: {
            py::object elts = attr(node, key<"elts">());
            return is_list(elts) ? literal_list(elts) : py::none();
        }
        case Kind::Dict: {
            py::object keys = attr(node, key<"keys">());
            py::object values = attr(node, key<"values">());
            return is_list(keys) && is_list(values) ? literal_dict(keys, values) : py::none();
        }
        case Kind::Tuple: {
            py::object elts = attr(node, key<"elts">());
            return is_list(elts) ? literal_tuple(elts) : py::none();
        }
        case Kind::Set: {
            py::object elts = attr(node, key<"elts">());
            return is_list(elts) ? literal_set(elts) : py::none();
        }
        case Kind::Bytes:
            return attr(node, key<"s">());
        case Kind::Ellipsis:
            return ellipsis();
        default:
            return py::none();
    }
}

// A None literal reads as "None" from a Constant (after normalize_type_name) but as "NoneType"
// from a NameConstant or a Name.
std::string infer_type(py::handle node) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Constant:
            return type_name_of(attr(node, key<"value">()));
        case Kind::Num:
            return type_name_of(attr(node, key<"n">()));
        case Kind::Str:
            return "str";
        case Kind::NameConstant: {
            py::object value = attr(node, key<"value">());
            return is_none(value) ? "NoneType" : type_name_of(value);
        }
        case Kind::List:
            return "list";
        case Kind::Dict:
            return "dict";
        case Kind::Tuple:
            return "tuple";
        case Kind::Set:
            return "set";
        case Kind::Name: {
            py::object keep;
            std::string_view id = attr_text(node, key<"id">(), keep);
            if (id == "True" || id == "False") return "bool";
            if (id == "None") return "NoneType";
            return "unknown";
        }
        case Kind::Call:
            return infer_call_type(node);
        case Kind::BinOp:
            return infer_binop_type(node);
        // The operand's type passes through unchanged, so -1.5 gives "float".
        case Kind::UnaryOp: {
            py::object operand = attr_opt(node, key<"operand">());
            return operand ? infer_type(operand) : std::string("unknown");
        }
        case Kind::Compare:
        case Kind::BoolOp:
            return "bool";
        // Differing branches make a union: 1 if c else "x" gives "Union[int, str]". The 9 reserved
        // bytes are "Union[" (6), ", " (2) and "]" (1).
        case Kind::IfExp: {
            py::object body = attr_opt(node, key<"body">());
            py::object orelse = body ? attr_opt(node, key<"orelse">()) : py::object();
            if (!body || !orelse) return "unknown";
            std::string a = infer_type(body);
            std::string b = infer_type(orelse);
            if (a == b) return a;
            std::string out;
            out.reserve(a.size() + b.size() + 9);
            out.append("Union[").append(a).append(", ").append(b).append("]");
            return out;
        }
        case Kind::Bytes:
            return "bytes";
        case Kind::Ellipsis:
            return "ellipsis";
        default:
            return "unknown";
    }
}

// Only displays and bare list(), dict() and set() calls count. An attribute call such as
// collections.defaultdict(list), or a comprehension, gives false.
bool is_mutable_default(py::handle node) {
    switch (kind_of(node)) {
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
            return true;
        case Kind::Call: {
            py::object func = attr(node, key<"func">());
            if (kind_of(func) != Kind::Name) return false;
            py::object id = attr(func, key<"id">());
            auto name = text_view(id);
            return name && (*name == "list" || *name == "dict" || *name == "set");
        }
        default:
            return false;
    }
}

py::object build_type_analysis(std::string_view t) { return analysis_from_facts(type_facts(t)); }

// Writes the nested analysis and the flat flags from a single type_facts run, and hands the facts
// back so the caller need not compute them again.
TypeFacts write_type_analysis_and_flags(py::handle record, std::string_view t) {
    TypeFacts f = type_facts(t);
    set(record, key<"type_analysis">(), analysis_from_facts(f));
    write_flags_from_facts(record, f);
    return f;
}

// Adds the optional fact, the unwrapped base_type (only when optional) and the flat depth and
// parameter count under type_ names.
TypeFacts write_annotation_analysis(py::handle record, std::string_view t) {
    TypeFacts f = type_facts(t);
    set(record, key<"type_analysis">(), analysis_from_facts(f));
    set_bool(record, key<"is_optional">(), f.is_optional);
    if (f.is_optional) set_text(record, key<"base_type">(), optional_base_type(t));
    write_flags_from_facts(record, f);
    set_int(record, key<"type_nesting_depth">(), f.nesting_depth);
    set_int(record, key<"type_parameter_count">(), f.parameter_count);
    return f;
}

// A null handle or a None field leaves the record untouched and gives nullopt; otherwise every
// fact is stored under a return_ prefix.
std::optional<TypeFacts> write_return_type(py::handle record, py::handle returns) {
    if (!returns.ptr() || is_none(returns)) return std::nullopt;
    const std::string t = annotation_text(returns);
    const TypeFacts f = type_facts(t);
    set_text(record, key<"return_type">(), t);
    set(record, key<"return_type_analysis">(), analysis_from_facts(f));
    set_bool(record, key<"return_is_optional">(), f.is_optional);
    if (f.is_optional) set_text(record, key<"return_base_type">(), optional_base_type(t));
    set_bool(record, key<"return_is_generic">(), f.is_generic);
    set_bool(record, key<"return_is_union">(), f.is_union);
    set_bool(record, key<"return_is_literal">(), f.is_literal);
    set_bool(record, key<"return_is_protocol">(), f.is_protocol);
    set_bool(record, key<"return_is_callable">(), f.is_callable);
    return f;
}

}  // namespace qv
