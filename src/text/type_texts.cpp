/*
 * Classifies Python type texts by substring and bracket tests, and answers whether an expected and
 * an actual type text are compatible. Anonymous helpers split union members and bracket parameters
 * into views of the input, and strip None from optional forms, writing into caller storage only
 * when a marker must be removed. types_compatible drives those helpers from a work list.
 * type_facts gathers every classification of one text into a TypeFacts record.
 */
#include "text/type_texts.hpp"
#include "text/text_match.hpp"

#include "text/unicode_text.hpp"

#include <array>
#include <deque>
#include <utility>

namespace qv {

namespace {

// The four spellings of a None union member; optional_base_view removes the first one it finds in
// a text.
constexpr std::array<std::string_view, 4> kNoneUnionMarkers = {" | None", "None | ", "|None", "None|"};

inline bool opens(char c) { return c == '[' || c == '('; }
inline bool closes(char c) { return c == ']' || c == ')'; }

inline bool is_none_name(std::string_view t) { return t == "None" || t == "NoneType"; }
inline bool is_numeric_name(std::string_view t) { return t == "int" || t == "float" || t == "complex"; }

// Pieces of `s` split at commas outside brackets, trimmed, empty ones
// dropped. Every piece is a view into `s`.
std::vector<std::string_view> split_parameter_views(std::string_view s) {
    std::vector<std::string_view> out;
    // Depth may go below zero after a stray closer; commas then stay unsplit until the brackets
    // balance again.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (opens(c)) {
            ++depth;
        } else if (closes(c)) {
            --depth;
        } else if (c == ',' && depth == 0) {
            std::string_view piece = unicode::trim(s.substr(start, i - start));
            if (!piece.empty()) out.push_back(piece);
            start = i + 1;
        }
    }
    // The piece after the last top-level comma, or the whole text when there is none.
    std::string_view piece = unicode::trim(s.substr(start));
    if (!piece.empty()) out.push_back(piece);
    return out;
}

// Pieces of `t` split at every `sep`, trimmed; empty pieces stay.
std::vector<std::string_view> split_at(std::string_view t, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = t.find(sep, start);
        if (at == std::string_view::npos) break;
        out.push_back(unicode::trim(t.substr(start, at - start)));
        start = at + sep.size();
    }
    out.push_back(unicode::trim(t.substr(start)));
    return out;
}

std::vector<std::string_view> union_member_views(std::string_view t) {
    constexpr std::string_view kUnion = "Union[";
    // A "Union[" anywhere wins over "|". The members lie between it and the last "]" of the text,
    // so "Union[int, List[str]]" gives int and List[str]; with no such "]" the whole text comes
    // back as one member.
    if (std::size_t at = t.find(kUnion); at != std::string_view::npos) {
        const std::size_t u = at + kUnion.size();
        const std::size_t c = t.rfind(']');
        if (c != std::string_view::npos && c >= u) return split_parameter_views(t.substr(u, c - u));
        return {t};
    }
    // " | " is tried before a bare "|", so "int | str|None" gives int and str|None.
    if (contains(t, " | ")) return split_at(t, " | ");
    if (contains(t, '|')) return split_at(t, "|");
    return {t};
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
    std::vector<std::string> out;
    out.reserve(views.size());
    for (std::string_view v : views) out.emplace_back(v);
    return out;
}

// The non-None part of an optional type text. Returns a view into `t`, or
// into `storage` when markers had to be removed.
std::string_view optional_base_view(std::string_view t, std::string& storage) {
    // Drops the 9-byte "Optional[" and the final "]": "Optional[int]" gives "int".
    if (t.starts_with("Optional[") && t.ends_with("]")) return t.substr(9, t.size() - 10);
    if (contains(t, "Union[")) {
        // The first member not spelled exactly "None"; "unknown" when every member is.
        for (std::string_view m : union_member_views(t))
            if (m != "None") return m;
        return "unknown";
    }
    // Every occurrence of the first marker present is removed: "None | int | None" becomes "None |
    // int", and a later pass removes the rest.
    for (std::string_view marker : kNoneUnionMarkers) {
        if (!contains(t, marker)) continue;
        storage.clear();
        storage.reserve(t.size());
        std::size_t start = 0;
        for (;;) {
            std::size_t at = t.find(marker, start);
            if (at == std::string_view::npos) break;
            storage.append(t.substr(start, at - start));
            start = at + marker.size();
        }
        storage.append(t.substr(start));
        return storage;
    }
    // Returning `t` itself tells types_compatible that no progress was made.
    return t;
}

bool is_union_type(std::string_view t) {
    if (contains(t, "Union[") || contains(t, " | ")) return true;
    // A bare "|" counts only when the text holds no "Literal[".
    return contains(t, '|') && !contains(t, "Literal[");
}

bool is_literal_type(std::string_view t) {
    return t.starts_with("Literal[") || contains(t, "typing_extensions.Literal[");
}

bool is_protocol_type(std::string_view t) { return contains(t, "Protocol"); }

std::vector<std::string> union_members(std::string_view t) { return to_strings(union_member_views(t)); }

std::vector<std::string> split_type_parameters(std::string_view s) { return to_strings(split_parameter_views(s)); }

}  // namespace

bool is_optional_type(std::string_view t) {
    if (t.starts_with("Optional[")) return true;
    // "None" is a substring test, so "Union[int, NoneType]" counts too.
    if (contains(t, "Union[") && contains(t, "None")) return true;
    for (std::string_view marker : kNoneUnionMarkers)
        if (contains(t, marker)) return true;
    return false;
}

bool is_generic_type(std::string_view t) {
    return contains(t, '[') && contains(t, ']') && !t.starts_with("Literal[");
}

bool is_callable_type(std::string_view t) {
    return t.starts_with("Callable[") || contains(t, "typing.Callable[") || t == "Callable" ||
           contains(t, "collections.abc.Callable");
}

std::string optional_base_type(std::string_view t) {
    std::string storage;
    // The view may point into the local storage, so it is copied out before storage is destroyed.
    std::string_view base = optional_base_view(t, storage);
    return std::string(base);
}

std::int32_t bracket_nesting_depth(std::string_view t) {
    std::int32_t depth = 0;
    std::int32_t deepest = 0;
    for (char c : t) {
        if (opens(c)) {
            ++depth;
            if (depth > deepest) deepest = depth;
        } else if (closes(c)) {
            // Depth never drops below zero, so in "]]a[b]" the stray closers do not hide the later
            // pair; the result is 1.
            if (depth > 0) --depth;
        }
    }
    return deepest;
}

std::int32_t count_type_parameters(std::string_view t) {
    if (!is_generic_type(t)) return 0;
    // Commas at balance 1 separate the parameters of an outermost bracket: "Dict[str, List[int]]"
    // gives 2.
    std::int32_t count = 1;
    std::int64_t balance = 0;
    for (char c : t) {
        if (opens(c))
            ++balance;
        else if (closes(c))
            --balance;
        else if (c == ',' && balance == 1)
            ++count;
    }
    return count;
}

// The rules form an "any of" over sub-questions (a union is compatible when
// one member is, unwrapping an optional asks one smaller question), so they
// are answered from a work list instead of by recursion: deeply nested texts
// cannot exhaust the stack. An unwrapping step that makes no progress (the
// text is not well formed, such as "Optional[int].x" or "Union[int") would
// ask the same question forever; it counts as not compatible.
bool types_compatible(std::string_view expected, std::string_view actual) {
    // A deque keeps earlier strings in place as new ones are added, so views into them stay valid.
    std::deque<std::string> unwrapped;  // texts with markers removed; stable addresses
    std::vector<std::pair<std::string_view, std::string_view>> work;
    work.emplace_back(expected, actual);
    while (!work.empty()) {
        // Copied out before pop_back removes the pair.
        auto [e, a] = work.back();
        work.pop_back();
        for (;;) {
            // The inner loop rewrites e or a in place while unwrapping; break moves on to the next
            // work item.
            if (e == a) return true;
            if (e == "Any" || a == "Any") return true;
            if (is_none_name(e) && is_none_name(a)) return true;
            const bool e_optional = is_optional_type(e);
            const bool a_optional = is_optional_type(a);
            // Only a one-sided optional is unwrapped; with both sides optional only the union and
            // numeric rules below apply.
            if (e_optional && !a_optional) {
                // An expected optional accepts an actual None or NoneType.
                if (is_none_name(a)) return true;
                std::string storage;
                std::string_view base = optional_base_view(e, storage);
                // Nothing could be removed, as with "Union[int", so this pair counts as not
                // compatible.
                if (base == e) break;
                // A base that lives in the local storage is moved into the deque so the view
                // outlives this iteration.
                if (base.data() == storage.data()) base = unwrapped.emplace_back(std::move(storage));
                e = base;
                continue;
            }
            if (a_optional && !e_optional) {
                std::string storage;
                std::string_view base = optional_base_view(a, storage);
                if (base == a) break;
                if (base.data() == storage.data()) base = unwrapped.emplace_back(std::move(storage));
                a = base;
                continue;
            }
            if (is_union_type(e)) {
                std::vector<std::string_view> members = union_member_views(e);
                // A single member equal to the whole text means nothing was split; pushing it
                // would repeat this pair.
                if (members.size() == 1 && members[0] == e) break;
                // Pushed in reverse so that members are tried in order.
                for (auto it = members.rbegin(); it != members.rend(); ++it) work.emplace_back(*it, a);
                break;
            }
            if (is_union_type(a)) {
                std::vector<std::string_view> members = union_member_views(a);
                if (members.size() == 1 && members[0] == a) break;
                for (auto it = members.rbegin(); it != members.rend(); ++it) work.emplace_back(e, *it);
                break;
            }
            // int, float and complex accept one another in either direction.
            if (is_numeric_name(e) && is_numeric_name(a)) return true;
            break;
        }
    }
    return false;
}

TypeFacts type_facts(std::string_view t) {
    TypeFacts f;
    f.is_generic = is_generic_type(t);
    f.is_union = is_union_type(t);
    f.is_optional = is_optional_type(t);
    f.is_literal = is_literal_type(t);
    f.is_protocol = is_protocol_type(t);
    f.is_callable = is_callable_type(t);
    f.nesting_depth = bracket_nesting_depth(t);
    f.parameter_count = f.is_generic ? count_type_parameters(t) : 0;
    if (f.is_union) f.union_types = union_members(t);
    if (f.is_generic) {
        const std::size_t first = t.find('[');
        const std::size_t last = t.rfind(']');
        // Both brackets exist here; only a "]" before the first "[", as in "a]b[", leaves the
        // whole text as the base with no parameters.
        if (last < first) {
            f.base_type = std::string(t);
        } else {
            f.base_type = std::string(t.substr(0, first));
            // Between the first "[" and the last "]": "Dict[str, List[int]]" gives base Dict and
            // parameters str and List[int].
            f.type_parameters = split_type_parameters(t.substr(first + 1, last - first - 1));
        }
    }
    return f;
}

}  // namespace qv
