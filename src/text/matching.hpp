// Keyword tables of the detectors: exact, prefix, suffix and substring tests
// of one text against a table, tried in table order, first hit wins.
// Case-sensitive; a rule that lower-cases does so before calling.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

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

namespace qv {

// One test of a rule that mixes comparisons ("starts with a or ends with b
// or equals c"): how to compare, and with what.
struct Needle {
    Match how;
    std::string_view text;
};

// A mixed rule holds as soon as one of its tests does, in table order.
constexpr bool any_needle(std::string_view text, std::span<const Needle> rule) {
    for (const Needle& n : rule)
        if (matches(text, n.text, n.how)) return true;
    return false;
}

// Call and decorator names never hold "(": table entries with one stay as
// written, and this copy without them serves the scans they could never pass.
template <const auto& Table>
constexpr auto without_parenthesised() {
    constexpr std::size_t n = [] {
        std::size_t count = 0;
        for (std::string_view s : Table)
            if (s.find('(') == std::string_view::npos) ++count;
        return count;
    }();
    std::array<std::string_view, n> out{};
    std::size_t i = 0;
    for (std::string_view s : Table)
        if (s.find('(') == std::string_view::npos) out[i++] = s;
    return out;
}

}  // namespace qv
