// Magic numbers and attribute uses among the values of assignment and
// expression statements. Only their top level is looked at, and the walk
// enters only five block kinds for these rules; this keeps them cheap.
#include "analysis/code_quality_analyzer.hpp"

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

}  // namespace

void quality_value(QualityCounters& q, StatementValue& value) {
    switch (value.kind()) {
        case Kind::Constant:
        case Kind::Num: {
            // A bool is an int; an integer wider than 64 bits is passed over.
            if (auto n = to_int64(value.constant()); n && !is_plain_number(*n)) q.magic_numbers.push_back(*n);
            return;
        }
        case Kind::Call: {
            const std::string* name = value.call_name();
            if (name && name->find('.') != std::string::npos) ++q.attribute_uses;
            return;
        }
        case Kind::Attribute:
            ++q.attribute_uses;
            return;
        case Kind::Str: {
            // Legacy string nodes only; hosts that give every literal as a
            // Constant never reach this.
            py::object s = value.node().field_opt(key<"s">());
            if (!s) return;
            auto t = lossless_text(s);
            if (!t) return;
            if (t->view.size() > 10 && !unicode::is_blank(unicode::trim(t->view)))
                q.magic_strings.push_back(std::move(s));
            return;
        }
        default:
            return;
    }
}

}  // namespace qv
