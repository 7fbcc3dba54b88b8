// Statement count, nesting depth, magic numbers and attribute uses of a body.
// Only the top level of assignment and expression values is looked at, and
// only five block kinds are entered; this keeps the pass cheap.
#include "analysis/code_quality_analyzer.hpp"

#include "analysis/type_inference.hpp"
#include "text/unicode_text.hpp"

#include <optional>

namespace qv {

namespace {

// Integers common enough in code that they are never called magic.
constexpr std::int64_t kPlainNumbers[] = {-1, 0, 1, 2, 10, 100};

bool is_plain_number(std::int64_t v) {
    for (std::int64_t p : kPlainNumbers)
        if (p == v) return true;
    return false;
}

// The value of an integer constant as 64 bits; nothing for other values and
// for integers that do not fit (their error is cleared). A bool is an int.
std::optional<std::int64_t> int64_of(PyObject* v) {
    if (auto out = to_int64(py::handle(v))) return static_cast<std::int64_t>(*out);
    return std::nullopt;
}

void examine_value(py::handle value, QualityCounters& counters) {
    switch (kind_of(value)) {
        case Kind::Constant:
        case Kind::Num: {
            py::object v = attr_opt(value, key<"value">());
            if (!v) return;
            if (auto n = int64_of(v.ptr()); n && !is_plain_number(*n)) counters.magic_numbers.push_back(*n);
            return;
        }
        case Kind::Call: {
            py::object func = attr_opt(value, key<"func">());
            if (!func) return;
            if (dotted_name(func).find('.') != std::string::npos) ++counters.attribute_uses;
            return;
        }
        case Kind::Attribute:
            ++counters.attribute_uses;
            return;
        case Kind::Str: {
            // Legacy string nodes only; hosts that give every literal as a
            // Constant never reach this.
            py::object s = attr_opt(value, key<"s">());
            if (!s) return;
            auto t = lossless_text(s);
            if (!t) return;
            if (t->view.size() > 10 && !unicode::is_blank(unicode::trim(t->view)))
                counters.magic_strings.push_back(std::move(s));
            return;
        }
        default:
            return;
    }
}

}  // namespace

void analyze_code_quality(py::handle statements, QualityCounters& counters, std::int32_t depth) {
    DepthGuard guard;
    if (depth > counters.max_depth) counters.max_depth = depth;
    PyObject* list = statements.ptr();
    if (!list || !PyList_Check(list)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::object stmt = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
        ++counters.statement_count;
        const Kind kind = kind_of(stmt);
        switch (kind) {
            case Kind::If:
            case Kind::For:
            case Kind::While:
            case Kind::Try:
            case Kind::With: {
                // "orelse" is entered even when empty, so a block statement
                // reaches the depth of its body. A with statement has none (not
                // reading it spares a raised and cleared AttributeError).
                if (py::object body = attr_opt(stmt, key<"body">()); is_list(body))
                    analyze_code_quality(body, counters, depth + 1);
                if (kind == Kind::With) break;
                if (py::object orelse = attr_opt(stmt, key<"orelse">()); is_list(orelse))
                    analyze_code_quality(orelse, counters, depth + 1);
                break;
            }
            case Kind::Assign:
            case Kind::Expr: {
                py::object value = attr_opt(stmt, key<"value">());
                if (value) examine_value(value, counters);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace qv
