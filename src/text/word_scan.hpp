// Which words of a fixed set a text contains, found in one pass over the
// text: the words are grouped by their first byte once, when the set is
// built, so each position of the text is compared only with the words that
// can start there. For texts tested against many words (docstrings against
// the secret words, call names against the pattern words).
#pragma once

#include "text/ascii.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

struct Word {
    std::string_view text;  // not empty; lower-case ASCII for a folding set
    std::uint32_t bit;      // what finding it gives; several words may share one
};

enum class Case { exact, fold_ascii };


template <std::size_t N, Case C = Case::exact>
class WordSet {
public:
    constexpr explicit WordSet(const Word (&words)[N]) {
        // Counting sort by first byte: starts_[b] .. starts_[b + 1] are the
        // words beginning with byte b, in the order given.
        std::array<std::uint16_t, 257> count{};
        for (const Word& w : words) ++count[first(w) + 1];
        for (std::size_t b = 0; b < 256; ++b) count[b + 1] += count[b];
        starts_ = count;
        for (const Word& w : words) sorted_[count[first(w)]++] = w;
        for (const Word& w : words) all_ |= w.bit;
    }

    // The bits of the words `text` contains (for a folding set, contains
    // after ASCII lower-casing).
    constexpr std::uint32_t scan(std::string_view text) const {
        std::uint32_t found = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char b = byte_at(text, i);
            for (std::size_t k = starts_[b]; k < starts_[b + 1]; ++k) {
                const Word& w = sorted_[k];
                if ((found & w.bit) == w.bit || !at(text, i, w.text)) continue;
                found |= w.bit;
                if (found == all_) return found;
            }
        }
        return found;
    }

private:
    static constexpr unsigned char first(const Word& w) { return static_cast<unsigned char>(w.text[0]); }

    static constexpr unsigned char byte_at(std::string_view text, std::size_t i) {
        const auto c = static_cast<unsigned char>(text[i]);
        return C == Case::fold_ascii ? ascii_lower(c) : c;
    }

    static constexpr bool at(std::string_view text, std::size_t i, std::string_view word) {
        if (text.size() - i < word.size()) return false;
        for (std::size_t j = 1; j < word.size(); ++j)
            if (byte_at(text, i + j) != static_cast<unsigned char>(word[j])) return false;
        return true;
    }

    std::array<Word, N> sorted_{};
    std::array<std::uint16_t, 257> starts_{};
    std::uint32_t all_ = 0;
};

}  // namespace qv
