// Keyword tables of the detectors: exact, prefix, suffix and substring tests
// of one text against a table, tried in table order, first hit wins.
// Case-sensitive; a rule that lower-cases does so before calling.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace qv {

enum class Match { Exact, Prefix, Suffix, Contains };

constexpr bool matches(std::string_view text, std::string_view entry, Match how) {
    switch (how) {
        case Match::Exact: return text == entry;
        case Match::Prefix: return text.starts_with(entry);
        case Match::Suffix: return text.ends_with(entry);
        case Match::Contains: return text.find(entry) != std::string_view::npos;
    }
    return false;
}

// The index of the first table entry that `text` matches.
constexpr std::optional<std::size_t> first_hit(std::string_view text, std::span<const std::string_view> table,
                                               Match how) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (matches(text, table[i], how)) return i;
    return std::nullopt;
}

constexpr bool any_hit(std::string_view text, std::span<const std::string_view> table, Match how) {
    return first_hit(text, table, how).has_value();
}

// A table whose hit gives a label: the label of the first entry matched.
struct Labelled {
    std::string_view needle;
    std::string_view label;
};

constexpr std::optional<std::string_view> first_label(std::string_view text, std::span<const Labelled> table,
                                                      Match how) {
    for (const Labelled& e : table)
        if (matches(text, e.needle, how)) return e.label;
    return std::nullopt;
}

}  // namespace qv

// ---------------------------------------------------------------------------
// Rows of keyword tables that test more than one word.

namespace qv {

// A short list of alternatives in a table row; the first empty slot ends it.
struct OneOf {
    std::array<std::string_view, 5> items{};

    constexpr bool empty() const { return items[0].empty(); }
    constexpr bool hit(std::string_view text, Match how) const {
        for (std::string_view s : items) {
            if (s.empty()) break;
            if (matches(text, s, how)) return true;
        }
        return false;
    }
};

// A keyword rule: the text matches `needle` by `how` and, unless `with` is
// empty, also contains one of `with`.
struct Rule {
    std::string_view needle;
    Match how = Match::Contains;
    OneOf with{};
};

constexpr bool holds(std::string_view text, const Rule& r) {
    return matches(text, r.needle, r.how) && (r.with.empty() || r.with.hit(text, Match::Contains));
}

constexpr bool any_rule(std::string_view text, std::span<const Rule> rules) {
    for (const Rule& r : rules)
        if (holds(text, r)) return true;
    return false;
}

// Call names are identifiers joined by "."; they never hold these characters,
// so table entries with one of them stay in their tables as written but can
// never match, and scans over call names leave them out.
constexpr bool can_occur_in_name(std::string_view entry) {
    return entry.find_first_of("()=@'\" ") == std::string_view::npos;
}

constexpr bool can_occur_in_name(const Rule& r) {
    if (!can_occur_in_name(r.needle)) return false;
    if (r.with.empty()) return true;
    for (std::string_view s : r.with.items)
        if (!s.empty() && can_occur_in_name(s)) return true;
    return false;
}

// The entries of `Table` that a call name can match, in table order.
template <const auto& Table>
constexpr auto matchable_entries() {
    constexpr std::size_t n = [] {
        std::size_t count = 0;
        for (const auto& e : Table)
            if (can_occur_in_name(e)) ++count;
        return count;
    }();
    std::array<std::remove_cvref_t<decltype(Table[0])>, n> out{};
    std::size_t i = 0;
    for (const auto& e : Table)
        if (can_occur_in_name(e)) out[i++] = e;
    return out;
}

}  // namespace qv
