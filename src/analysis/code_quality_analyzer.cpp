// Statement count, nesting depth, magic numbers and attribute uses of a body.
// Only the top level of assignment and expression values is looked at, and
// only five block kinds are entered; this keeps the pass cheap.
#include "analysis/code_quality_analyzer.hpp"

#include "analysis/type_inference.hpp"
#include "analysis/walk_shape.hpp"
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
    if (depth > counters.max_depth) counters.max_depth = depth;
    each_statement(statements, [&](py::handle stmt) {
        ++counters.statement_count;
        const Kind kind = kind_of(stmt);
        if (is_block_statement(kind)) {
            // "orelse" is entered even when empty, so a block statement
            // reaches the depth of its body.
            each_block(stmt, kind, Blocks::body_and_orelse,
                       [&](py::handle block) { analyze_code_quality(block, counters, depth + 1); });
        } else if (kind == Kind::Assign || kind == Kind::Expr) {
            each_field(stmt, key<"value">(), [&](py::handle value) { examine_value(value, counters); });
        }
    });
}

}  // namespace qv
