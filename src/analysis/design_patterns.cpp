// Design-pattern evidence in a body: what is returned (constructor calls,
// instance names, attributes of self), statement-level yields and the names
// of statement-level calls. Evidence only raises flags.
#include "analysis/design_patterns.hpp"
#include "text/text_match.hpp"

#include "analysis/type_inference.hpp"
#include "analysis/walk_shape.hpp"
#include "text/unicode_text.hpp"

#include <string>
#include <string_view>

namespace qv {

namespace {

using std::string_view_literals::operator""sv;

void call_name_evidence(std::string_view name, PatternFlags& flags) {
    if (contains_any(name, {"getInstance"sv, "instance"sv})) flags.singleton = true;
    if (contains_any(name, {"create"sv, "make"sv, "build"sv, "factory"sv})) flags.factory = true;
    if (contains_any(name, {"notify"sv, "subscribe"sv, "unsubscribe"sv, "addObserver"sv, "removeObserver"sv}))
        flags.observer = true;
    if (contains_any(name, {"strategy"sv, "algorithm"sv})) flags.strategy = true;
    if (contains_any(name, {"wrap"sv, "decorate"sv})) flags.decorator = true;
}

// The text of an attribute that was read; a value that is not text is a host error.
bool text_equals(py::handle value, std::string_view expected) { return text_of(value) == expected; }

void returned_value_evidence(py::handle value, PatternFlags& flags) {
    switch (kind_of(value)) {
        case Kind::Call: {
            // A returned constructor call: the name starts with a capital.
            py::object func = attr_opt(value, key<"func">());
            if (func && unicode::starts_upper(dotted_name(func))) flags.factory = true;
            return;
        }
        case Kind::Name: {
            py::object id = attr_opt(value, key<"id">());
            if (!id) return;
            std::string_view name = text_of(id);
            if (name == "self"sv || name.starts_with("_instance"sv)) flags.singleton = true;
            return;
        }
        case Kind::Attribute: {
            if (py::object a = attr_opt(value, key<"attr">()); a && text_equals(a, "self"sv)) flags.builder = true;
            // Only a name node has an "id".
            py::object owner = attr_opt(value, key<"value">());
            if (!owner || kind_of(owner) != Kind::Name) return;
            if (py::object id = attr_opt(owner, key<"id">()); id && text_equals(id, "self"sv)) flags.builder = true;
            return;
        }
        default:
            return;
    }
}

}  // namespace

void detect_design_patterns(py::handle statements, PatternFlags& flags) {
    each_statement(statements, [&](py::handle stmt) {
        const Kind kind = kind_of(stmt);
        if (kind == Kind::Return) {
            py::object value = attr_opt(stmt, key<"value">());
            if (value && !is_none(value)) returned_value_evidence(value, flags);
        } else if (kind == Kind::Assign || kind == Kind::Expr) {
            each_field(stmt, key<"value">(), [&](py::handle value) {
                const Kind vk = kind_of(value);
                if (kind == Kind::Expr && (vk == Kind::Yield || vk == Kind::YieldFrom)) flags.generator = true;
                if (vk != Kind::Call) return;
                each_field(value, key<"func">(), [&](py::handle func) { call_name_evidence(dotted_name(func), flags); });
            });
        } else if (is_block_statement(kind)) {
            // Only the main body: else blocks, handlers and finally blocks
            // are not looked at.
            each_block(stmt, kind, Blocks::body, [&](py::handle body) { detect_design_patterns(body, flags); });
        }
    });
}

}  // namespace qv
