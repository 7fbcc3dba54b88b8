/*
 * Tests, trims and case-maps UTF-8 text with ICU, handling ASCII bytes directly and decoding other
 * bytes one code point at a time. Ill-formed bytes are never case-mapped or taken as white space:
 * case mapping copies them verbatim, char_classes counts them as special, and lossy_utf8 replaces
 * them. The trims return views into their input.
 */
#include "text/unicode_text.hpp"

#include "text/ascii.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace qv::unicode {

namespace {

// ASCII members of White_Space: tab, line feed, vertical tab, form feed,
// carriage return and space (not the separators 0x1C to 0x1F).
inline bool ascii_white(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Decodes the code point starting at `i`; a negative value marks a byte that
// does not start a well-formed sequence (a lone surrogate carried as three
// bytes reads as such), in which case `i` moves past the ill-formed part.
inline UChar32 next_code_point(std::string_view s, std::int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
    return c;
}

inline UChar32 prev_code_point(std::string_view s, std::int32_t& i) {
    UChar32 c;
    // Moves i back to the start of the code point that ends at i, never below 0.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, c);
    return c;
}

// A negative (ill-formed) value is never white space, so it stops a trim.
inline bool white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

inline bool numeric(UChar32 c) {
    // Numeric means general category Nd, Nl or No, so Roman numerals and superscript digits count
    // too.
    const auto gc = static_cast<UCharCategory>(u_charType(c));
    return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

enum class Casing { lower, upper };

void map_segment(std::string_view seg, Casing how, std::string& out) {
    // The root locale gives language-neutral casing rules.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(seg.data(), static_cast<std::int32_t>(seg.size())));
    if (how == Casing::lower)
        u.toLower(icu::Locale::getRoot());
    else
        u.toUpper(icu::Locale::getRoot());
    // Appends to out, after any runs already written.
    u.toUTF8String(out);
}

// Case-maps the well-formed runs of `s`; ill-formed bytes (lone surrogates
// carried through from a host str) are copied unchanged.
std::string map_case(std::string_view s, Casing how) {
    std::string out;
    if (ascii_only(s)) {
        out.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto c = static_cast<unsigned char>(s[i]);
            // ASCII letters differ from their other case by 32.
            if (how == Casing::lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
            if (how == Casing::upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
            out[i] = static_cast<char>(c);
        }
        return out;
    }
    out.reserve(s.size());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t run_start = 0;
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t at = i;
        UChar32 c = next_code_point(s, i);
        // The run before the bad bytes goes through ICU, the bad bytes are copied as they are, and
        // a new run starts after them.
        if (c < 0) {
            if (at > run_start) map_segment(s.substr(run_start, at - run_start), how, out);
            out.append(s.substr(at, i - at));
            run_start = i;
        }
    }
    // The final run, or the whole text when it held no ill-formed bytes.
    if (n > run_start) map_segment(s.substr(run_start), how, out);
    return out;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, Casing::lower); }
std::string to_upper(std::string_view s) { return map_case(s, Casing::upper); }

std::string_view trim_start(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto c = static_cast<unsigned char>(s[b]);
        if (c < 0x80) {
            if (!ascii_white(c)) break;
            ++b;
            continue;
        }
        auto i = static_cast<std::int32_t>(b);
        // next_code_point advances i past the character; a non-white or ill-formed one ends the
        // trim.
        if (!white(next_code_point(s, i))) break;
        b = static_cast<std::size_t>(i);
    }
    return s.substr(b);
}

std::string_view trim_end(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0) {
        auto c = static_cast<unsigned char>(s[e - 1]);
        if (c < 0x80) {
            if (!ascii_white(c)) break;
            --e;
            continue;
        }
        auto i = static_cast<std::int32_t>(e);
        // Cut at e so the decode reads the character ending at e; i then marks where it starts.
        if (!white(prev_code_point(s.substr(0, e), i))) break;
        e = static_cast<std::size_t>(i);
    }
    return s.substr(0, e);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

CharClasses char_classes(std::string_view s) {
    CharClasses out;
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            // Every ASCII byte other than a letter or digit, space and punctuation included, is
            // special.
            if (b >= 'A' && b <= 'Z') out.upper = true;
            else if (b >= 'a' && b <= 'z') out.lower = true;
            else if (b >= '0' && b <= '9') out.digit = true;
            else out.special = true;
            continue;
        }
        UChar32 c = next_code_point(s, i);
        if (c < 0) {
            // A lone surrogate is neither alphabetic nor numeric.
            out.special = true;
            continue;
        }
        const bool num = numeric(c);
        // A numeric character is never special; an alphabetic one without case, such as a CJK
        // ideograph, sets neither upper nor lower.
        if (!num && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) out.special = true;
        if (u_isUUppercase(c)) out.upper = true;
        if (u_isULowercase(c)) out.lower = true;
        if (num) out.digit = true;
    }
    return out;
}

bool starts_upper(std::string_view s) {
    if (s.empty()) return false;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return b >= 'A' && b <= 'Z';
    std::int32_t i = 0;
    UChar32 c = next_code_point(s, i);
    return c >= 0 && u_isUUppercase(c);
}

bool is_valid_utf8(std::string_view s) {
    if (ascii_only(s)) return true;
    // Non-ASCII texts past INT32_MAX bytes exceed the 32-bit index the decoder uses, and count as
    // ill-formed.
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;)
        if (next_code_point(s, i) < 0) return false;
    return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string lossy_utf8(std::string_view s) {
    // Well-formed text comes back as a plain copy.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t at = i;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        // The decoder's advance sets how many bytes one U+FFFD replaces.
        if (next_code_point(s, i) < 0)
            out.append("\xEF\xBF\xBD");  // U+FFFD for each ill-formed part
        else
            out.append(s.substr(at, i - at));
    }
    return out;
}

}  // namespace qv::unicode
