// Design-pattern evidence in a body: what is returned (constructor calls,
// instance names, attributes of self), statement-level yields and the names
// of statement-level calls. Evidence only raises flags.
#include "analysis/design_patterns.hpp"

#include "text/unicode_text.hpp"
#include "text/word_scan.hpp"

#include <string>
#include <string_view>

namespace qv {

namespace {

using std::string_view_literals::operator""sv;

enum : std::uint32_t { kSingleton = 1, kFactory = 2, kObserver = 4, kStrategy = 8, kDecorator = 16 };

// The words of statement-level call names that speak of a pattern.
constexpr Word kCallWords[] = {
    {"getInstance"sv, kSingleton}, {"instance"sv, kSingleton},    {"create"sv, kFactory},
    {"make"sv, kFactory},          {"build"sv, kFactory},         {"factory"sv, kFactory},
    {"notify"sv, kObserver},       {"subscribe"sv, kObserver},    {"unsubscribe"sv, kObserver},
    {"addObserver"sv, kObserver},  {"removeObserver"sv, kObserver}, {"strategy"sv, kStrategy},
    {"algorithm"sv, kStrategy},    {"wrap"sv, kDecorator},        {"decorate"sv, kDecorator},
};
constexpr WordSet<std::size(kCallWords)> kCallWordSet{kCallWords};

void call_name_evidence(std::string_view name, PatternFlags& flags) {
    const std::uint32_t found = kCallWordSet.scan(name);
    if (found & kSingleton) flags.singleton = true;
    if (found & kFactory) flags.factory = true;
    if (found & kObserver) flags.observer = true;
    if (found & kStrategy) flags.strategy = true;
    if (found & kDecorator) flags.decorator = true;
}

// The text of an attribute that was read; a value that is not text is a host error.
bool text_equals(py::handle value, std::string_view expected) { return text_of(value) == expected; }

}  // namespace

void patterns_return(PatternFlags& flags, StatementValue& returned) {
    const Node& value = returned.node();
    switch (value.kind) {
        case Kind::Call: {
            // A returned constructor call: the name starts with a capital.
            const std::string* name = returned.call_name();
            if (name && unicode::starts_upper(*name)) flags.factory = true;
            return;
        }
        case Kind::Name: {
            py::object id = value.field_opt(key<"id">());
            if (!id) return;
            std::string_view name = text_of(id);
            if (name == "self"sv || name.starts_with("_instance"sv)) flags.singleton = true;
            return;
        }
        case Kind::Attribute: {
            if (py::object a = value.field_opt(key<"attr">()); a && text_equals(a, "self"sv)) flags.builder = true;
            // Only a name node has an "id".
            py::object owner = value.field_opt(key<"value">());
            if (!owner || kind_of(owner) != Kind::Name) return;
            if (py::object id = attr_opt(owner, key<"id">()); id && text_equals(id, "self"sv)) flags.builder = true;
            return;
        }
        default:
            return;
    }
}

void patterns_value(PatternFlags& flags, Kind stmt_kind, StatementValue& value) {
    const Kind vk = value.kind();
    if (stmt_kind == Kind::Expr && (vk == Kind::Yield || vk == Kind::YieldFrom)) flags.generator = true;
    if (vk != Kind::Call) return;
    if (const std::string* name = value.call_name()) call_name_evidence(*name, flags);
}

}  // namespace qv
