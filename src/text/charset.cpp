/*
 * Turns bytes in any encoding of the standard into UTF-8 text, and reads the charset parameter of
 * a media type. decode sniffs a byte order mark, then sends the bytes to one decoder per family of
 * encodings; each decoder reads through its own Input cursor, appends UTF-8 through put, and
 * writes U+FFFD for each error it meets. Index lookups go through the generated tables, where 0
 * means no code point, so a pointer past a table's end and a hole inside it take the same error
 * path. encoding_for_label and media_type_charset work on labels and header text only and touch no
 * decoder.
 */
#include "text/charset.hpp"

#include "text/charset_tables.hpp"
#include "text/http_syntax.hpp"

#include <algorithm>
#include <cstddef>

// Each decoder follows the standard's algorithm step for step. Its "restore
// bytes to the queue" always puts back the bytes just read, so it is a step
// back in the input here.

namespace qv::charset {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Writes the code point as one to four UTF-8 bytes, chosen by its magnitude; U+20AC, for example,
// falls in the three-byte range and becomes E2 82 AC.
void put(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Emits the code point, or U+FFFD where an index has none (0).
void put_or_replace(std::string& out, std::uint32_t cp) { put(out, cp ? cp : kReplacement); }

// The input as the decoders read it: bytes, then end-of-queue for good.
struct Input {
    std::string_view bytes;
    std::size_t pos = 0;
    bool at_end() const { return pos >= bytes.size(); }
    std::uint8_t next() { return static_cast<std::uint8_t>(bytes[pos++]); }
    // Steps back over bytes already read, so count must not exceed pos. Each decoder takes its
    // Input by value, so a step back moves only that decoder's own cursor.
    void restore(std::size_t count) { pos -= count; }
};

bool ascii(std::uint8_t b) { return b < 0x80; }

// needed and seen count the continuation bytes of the pending sequence; lower and upper bound the
// next continuation byte and are narrowed only for the first one after certain leading bytes.
void decode_utf8(Input in, std::string& out) {
    std::uint32_t cp = 0;
    int needed = 0, seen = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        if (needed == 0) {
            if (b < 0x80) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // E0 and ED narrow the first continuation byte to A0..BF and 80..9F, which shuts
                // out overlong forms and surrogates; F0 and F4 narrow it to 90..BF and 80..8F,
                // which keeps four-byte forms between U+10000 and U+10FFFF.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x7;
            } else {
                // Bytes 80 to C1 and F5 to FF can never start a sequence, and each one becomes its
                // own U+FFFD.
                put(out, kReplacement);
            }
            continue;
        }
        // A byte outside the bounds ends the pending sequence with a single U+FFFD and is read
        // again as a fresh start: E2 41 gives U+FFFD and then "A".
        if (b < lower || b > upper) {
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            in.restore(1);
            put(out, kReplacement);
            continue;
        }
        // The bounds go back to 80..BF here because only the first continuation byte is narrowed.
        lower = 0x80;
        upper = 0xBF;
        // Six payload bits per continuation byte: E2 82 AC starts with cp 2, then becomes 0x82,
        // then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        if (++seen != needed) continue;
        put(out, cp);
        cp = 0;
        needed = seen = 0;
    }
    // A sequence cut off by the end of input gives one U+FFFD, however many of its bytes were
    // read.
    if (needed != 0) put(out, kReplacement);
}

// Each table row covers bytes 80 to FF, so a byte's entry sits at b - 0x80, and an entry of 0
// becomes U+FFFD.
void decode_single_byte(Input in, const std::uint16_t (&table)[128], std::string& out) {
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        if (ascii(b)) put(out, b);
        else put_or_replace(out, table[b - 0x80]);
    }
}

// Emits `cp` unless it is 0 (none); tells which.
bool put_found(std::string& out, std::uint32_t cp) {
    if (cp) put(out, cp);
    return cp != 0;
}

// A pair of bytes without a code point: an error, after which an ASCII
// second byte is read again on its own.
void pair_error(Input& in, std::string& out, std::uint8_t second) {
    if (ascii(second)) in.restore(1);
    put(out, kReplacement);
}

// Pointers in the gap from 39420 to 188999 and those above 1237575 have no code point; 7457 is
// answered before the table is searched.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    const tables::Range* first = tables::gb18030_ranges;
    const tables::Range* last = first + tables::gb18030_range_count;
    // upper_bound finds the first entry above the pointer, and the step back lands on the last
    // entry at or below it. The code point then grows linearly from that entry, so an entry at
    // pointer 100 with code point 0x500 would give pointer 103 the code point 0x503.
    const tables::Range* r = std::upper_bound(
        first, last, pointer, [](std::uint32_t p, const tables::Range& e) { return p < e.pointer; });
    --r;  // the table starts at pointer 0, so one entry is always at or below
    return r->code_point + pointer - r->pointer;
}

// first, second and third hold the bytes of a pending sequence; the four-byte form is a lead from
// 81 to FE, a digit 30 to 39, a byte from 81 to FE, then a digit.
void decode_gb18030(Input in, std::string& out) {
    std::uint8_t first = 0, second = 0, third = 0;
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        if (third != 0) {
            if (b < 0x30 || b > 0x39) {
                // When the fourth byte is not a digit, the last three bytes go back and only the
                // leading byte is used up by the error.
                in.restore(3);
                first = second = third = 0;
                put(out, kReplacement);
                continue;
            }
            // Ten, then 126, then ten values per position: 81 30 81 30 gives pointer 0, 81 30 81
            // 31 gives 1, and 81 31 81 30 gives 1260.
            std::uint32_t pointer = (first - 0x81u) * (10 * 126 * 10) + (second - 0x30u) * (10 * 126) +
                                    (third - 0x81u) * 10 + b - 0x30u;
            first = second = third = 0;
            put_or_replace(out, gb18030_ranges_code_point(pointer));
            continue;
        }
        if (second != 0) {
            if (b >= 0x81 && b <= 0xFE) {
                third = b;
                continue;
            }
            // A third byte outside 81 to FE sends it back together with the digit, and both are
            // read again on their own.
            in.restore(2);
            first = second = 0;
            put(out, kReplacement);
            continue;
        }
        if (first != 0) {
            if (b >= 0x30 && b <= 0x39) {
                second = b;
                continue;
            }
            std::uint8_t leading = first;
            first = 0;
            std::uint32_t cp = 0;
            // Each lead has 190 trail bytes, with 7F skipped: 81 40 is pointer 0, 81 7E is 62, and
            // 81 80 is 63.
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
                std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
                cp = tables::gb18030.at((leading - 0x81u) * 190 + (b - offset));
            }
            if (!put_found(out, cp)) pair_error(in, out, b);
            continue;
        }
        // Outside a sequence, 80 stands for U+20AC, 81 to FE start a sequence, and only FF is an
        // error.
        if (ascii(b)) put(out, b);
        else if (b == 0x80) put(out, 0x20AC);
        else if (b >= 0x81 && b <= 0xFE) first = b;
        else put(out, kReplacement);
    }
    // A sequence still pending at the end of input gives one U+FFFD.
    if (first != 0 || second != 0 || third != 0) put(out, kReplacement);
}

// The shape of the double-byte decoders: a leading byte waits for the next
// byte; a pair without a code point is an error, and its second byte, when
// ASCII, is read again on its own. `single` maps a byte outside a pair to a
// code point, kLead or kError; `pair` emits a pair's code points and tells
// whether it had any.
constexpr std::int32_t kLead = -1, kError = -2;

// single returns a signed value, so kLead and kError, both negative, can never be mistaken for a
// code point.
template <class Single, class Pair>
void decode_double_byte(Input in, std::string& out, Single single, Pair pair) {
    std::uint8_t lead = 0;
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        if (lead != 0) {
            std::uint8_t leading = lead;
            lead = 0;
            if (!pair(leading, b, out)) pair_error(in, out, b);
            continue;
        }
        std::int32_t cp = single(b);
        if (cp == kLead) lead = b;
        else put(out, cp == kError ? kReplacement : static_cast<char32_t>(cp));
    }
    // A lead byte with nothing after it at the end of input gives one U+FFFD.
    if (lead != 0) put(out, kReplacement);
}

// ASCII stands for itself, 0x81 to 0xFE lead a pair (Big5, EUC-KR).
std::int32_t ascii_or_lead(std::uint8_t b) {
    if (ascii(b)) return b;
    return (b >= 0x81 && b <= 0xFE) ? kLead : kError;
}

void decode_big5(Input in, std::string& out) {
    decode_double_byte(in, out, ascii_or_lead, [](std::uint8_t leading, std::uint8_t b, std::string& out) {
        if (!((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE))) return false;
        // 157 trail bytes per lead: trails 40 to 7E take places 0 to 62 and trails A1 to FE take
        // 63 to 156, so 81 A1 is pointer 63 and 82 40 is 157.
        std::uint32_t pointer = (leading - 0x81u) * 157 + (b - (b < 0x7F ? 0x40u : 0x62u));
        // Pairs that the index, holding single code points, cannot express.
        switch (pointer) {
            case 1133: put(out, 0x00CA); put(out, 0x0304); return true;
            case 1135: put(out, 0x00CA); put(out, 0x030C); return true;
            case 1164: put(out, 0x00EA); put(out, 0x0304); return true;
            case 1166: put(out, 0x00EA); put(out, 0x030C); return true;
            default: return put_found(out, tables::big5.at(pointer));
        }
    });
}

// lead is the pending first byte of a pair, and jis0212 marks a pair that followed an 8F prefix,
// whose code point is looked up in the second index.
void decode_euc_jp(Input in, std::string& out) {
    bool jis0212 = false;
    std::uint8_t lead = 0;
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        // These prefixes are tried before ordinary pairs. After 8E, a byte from A1 to DF becomes
        // one code point counted up from U+FF61, so A1 gives U+FF61 and DF gives U+FF9F. After 8F,
        // a byte from A1 to FE becomes the new lead. Any other byte after 8E or 8F falls through
        // to the pair code, where the lead lies outside A1..FE and the result is an error.
        if (lead == 0x8E && b >= 0xA1 && b <= 0xDF) {
            lead = 0;
            put(out, 0xFF61 - 0xA1 + b);
            continue;
        }
        if (lead == 0x8F && b >= 0xA1 && b <= 0xFE) {
            jis0212 = true;
            lead = b;
            continue;
        }
        if (lead != 0) {
            std::uint8_t leading = lead;
            lead = 0;
            std::uint32_t cp = 0;
            if (leading >= 0xA1 && leading <= 0xFE && b >= 0xA1 && b <= 0xFE) {
                // 94 trail bytes per lead: A1 A1 is pointer 0 and A2 A1 is 94.
                std::uint32_t pointer = (leading - 0xA1u) * 94 + b - 0xA1u;
                cp = jis0212 ? tables::jis0212.at(pointer) : tables::jis0208.at(pointer);
            }
            // The flag is cleared whether or not the pair had a code point, so the next pair
            // defaults to the first index.
            jis0212 = false;
            if (!put_found(out, cp)) pair_error(in, out, b);
            continue;
        }
        if (ascii(b)) put(out, b);
        else if (b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE)) lead = b;
        else put(out, kReplacement);
    }
    if (lead != 0) put(out, kReplacement);
}

// output_state is the mode an escape sequence last chose, and state returns to it when an escape
// fails. output is true only directly after a successful escape, so two escapes in a row with
// nothing between them give U+FFFD. Each pass reads at most one byte; at end of input the loop
// still runs the trail and escape states so that they can report a cut-off sequence.
void decode_iso_2022_jp(Input in, std::string& out) {
    enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
    State state = State::ascii, output_state = State::ascii;
    std::uint8_t lead = 0;
    bool output = false;
    auto error = [&] { put(out, kReplacement); };
    for (;;) {
        bool end = in.at_end();
        std::uint8_t b = end ? 0 : in.next();
        switch (state) {
            case State::ascii:
            case State::roman:
            case State::katakana:
            case State::lead_byte:
                // In the four text modes the end of input simply stops decoding, with no U+FFFD,
                // even for a lead byte in lead_byte mode that was never read.
                if (end) return;
                if (b == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                if (state == State::ascii) {
                    // 0E and 0F are errors in both single-byte modes, even though they are below
                    // 80.
                    if (b <= 0x7F && b != 0x0E && b != 0x0F) put(out, b);
                    else error();
                } else if (state == State::roman) {
                    if (b == 0x5C) put(out, 0x00A5);
                    else if (b == 0x7E) put(out, 0x203E);
                    else if (b <= 0x7F && b != 0x0E && b != 0x0F) put(out, b);
                    else error();
                } else if (state == State::katakana) {
                    if (b >= 0x21 && b <= 0x5F) put(out, 0xFF61 - 0x21 + b);
                    else error();
                } else {
                    if (b >= 0x21 && b <= 0x7E) {
                        lead = b;
                        state = State::trail_byte;
                    } else {
                        error();
                    }
                }
                break;
            case State::trail_byte:
                // An escape in place of a trail byte costs the pending lead one U+FFFD, and the
                // escape is still read as an escape.
                if (!end && b == 0x1B) {
                    state = State::escape_start;
                    error();
                    break;
                }
                state = State::lead_byte;
                if (!end && b >= 0x21 && b <= 0x7E) {
                    // Pointers use 94 trail bytes per lead: 21 21 is pointer 0 and 22 21 is 94.
                    put_or_replace(out, tables::jis0208.at((lead - 0x21u) * 94 + b - 0x21u));
                } else {
                    error();
                }
                break;
            case State::escape_start:
                if (!end && (b == 0x24 || b == 0x28)) {
                    lead = b;
                    state = State::escape;
                    break;
                }
                // The byte after ESC that does not continue an escape is read again in the old
                // mode, so only ESC becomes U+FFFD.
                if (!end) in.restore(1);
                output = false;
                state = output_state;
                error();
                break;
            case State::escape: {
                std::uint8_t leading = lead;
                lead = 0;
                std::optional<State> next;
                // Four sequences switch modes: ESC ( B, ESC ( J, ESC ( I, and ESC $ @ or ESC $ B.
                if (!end && leading == 0x28 && b == 0x42) next = State::ascii;
                else if (!end && leading == 0x28 && b == 0x4A) next = State::roman;
                else if (!end && leading == 0x28 && b == 0x49) next = State::katakana;
                else if (!end && leading == 0x24 && (b == 0x40 || b == 0x42)) next = State::lead_byte;
                if (next) {
                    state = output_state = *next;
                    bool was_output = output;
                    output = true;
                    if (was_output) error();
                    break;
                }
                // A failed sequence puts back its middle byte and, when one was read, the last
                // byte too; at end of input no last byte was read, so only one step back is made.
                in.restore(end ? 1 : 2);
                output = false;
                state = output_state;
                error();
                break;
            }
        }
    }
}

void decode_shift_jis(Input in, std::string& out) {
    // ASCII and 80 map to themselves, A1 to DF map to code points counted up from U+FF61, and 81
    // to 9F and E0 to FC open a pair.
    auto single = [](std::uint8_t b) -> std::int32_t {
        if (ascii(b) || b == 0x80) return b;
        if (b >= 0xA1 && b <= 0xDF) return 0xFF61 - 0xA1 + b;
        if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) return kLead;
        return kError;
    };
    decode_double_byte(in, out, single, [](std::uint8_t leading, std::uint8_t b, std::string& out) {
        if (!((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC))) return false;
        std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
        std::uint32_t leading_offset = leading < 0xA0 ? 0x81 : 0xC1;
        // Leads count from 81 below A0 and from C1 above, with 188 trail bytes each and 7F
        // skipped: 81 40 is pointer 0, and E0 40 is 31 times 188, pointer 5828.
        std::uint32_t pointer = (leading - leading_offset) * 188 + b - offset;
        if (pointer >= 8836 && pointer <= 10715) {  // user-defined area, mapped to private use
            // Pointer 8836 maps to U+E000 and 10715 maps to U+E757.
            put(out, 0xE000 - 8836 + pointer);
            return true;
        }
        return put_found(out, tables::jis0208.at(pointer));
    });
}

void decode_euc_kr(Input in, std::string& out) {
    decode_double_byte(in, out, ascii_or_lead, [](std::uint8_t leading, std::uint8_t b, std::string& out) {
        // 190 trail bytes per lead from 41; a trail below 41 fails before any lookup, and the &&
        // skips put_found, so nothing is written before pair_error.
        return b >= 0x41 && b <= 0xFE && put_found(out, tables::euc_kr.at((leading - 0x81u) * 190 + (b - 0x41u)));
    });
}

// lead_byte holds the first byte of a 16-bit unit and lead_surrogate a high surrogate still
// waiting for its partner.
void decode_utf16(Input in, bool big_endian, std::string& out) {
    std::optional<std::uint8_t> lead_byte;
    std::optional<std::uint16_t> lead_surrogate;
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        if (!lead_byte) {
            lead_byte = b;
            continue;
        }
        std::uint16_t unit = big_endian ? static_cast<std::uint16_t>((*lead_byte << 8) + b)
                                        : static_cast<std::uint16_t>((b << 8) + *lead_byte);
        lead_byte.reset();
        if (lead_surrogate) {
            std::uint16_t leading = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                put(out, 0x10000 + ((leading - 0xD800u) << 10) + (unit - 0xDC00u));
                continue;
            }
            // A high surrogate with no low one after it becomes U+FFFD, and the unit just built is
            // read again on its own.
            in.restore(2);
            put(out, kReplacement);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) lead_surrogate = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF) put(out, kReplacement);
        else put(out, unit);
    }
    // An odd trailing byte or an unpaired high surrogate at the end of input gives a single
    // U+FFFD, even when both are pending.
    if (lead_byte || lead_surrogate) put(out, kReplacement);
}

void decode_x_user_defined(Input in, std::string& out) {
    while (!in.at_end()) {
        std::uint8_t b = in.next();
        // Bytes from 80 up map to a block starting at U+F780: 80 gives U+F780 and FF gives U+F7FF.
        put(out, ascii(b) ? b : 0xF780 + b - 0x80u);
    }
}

// This range test holds only because the single-byte enumerators follow one another with nothing
// else between.
bool is_single_byte(Encoding e) { return e >= Encoding::ibm866 && e <= Encoding::x_mac_cyrillic; }

}  // namespace

// Nothing is sniffed here, so a leading UTF-8 byte order mark stays in the text as U+FEFF.
std::string utf8_repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    decode_utf8(Input{text}, out);
    return out;
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
    // The lower-cased copy is compared with the labels of the table byte for byte.
    std::string key(label.size(), '\0');
    std::transform(label.begin(), label.end(), key.begin(), http::ascii_lower);
    const tables::Label* first = tables::labels;
    const tables::Label* last = first + tables::label_count;
    // lower_bound returns the first entry not less than the key, so only an exact match of that
    // entry counts as found.
    const tables::Label* hit = std::lower_bound(
        first, last, key, [](const tables::Label& e, const std::string& k) { return e.label < k; });
    if (hit == last || hit->label != key) return std::nullopt;
    return hit->encoding;
}

std::string decode(std::string_view bytes, Encoding fallback) {
    Encoding encoding = fallback;
    // substr clamps to the input's length, so input shorter than a mark simply fails these tests;
    // a mark found here overrides the fallback.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding = Encoding::utf_8;
        bytes.remove_prefix(3);
    } else if (bytes.substr(0, 2) == "\xFE\xFF") {
        encoding = Encoding::utf_16be;
        bytes.remove_prefix(2);
    } else if (bytes.substr(0, 2) == "\xFF\xFE") {
        encoding = Encoding::utf_16le;
        bytes.remove_prefix(2);
    }
    std::string out;
    out.reserve(bytes.size());
    Input in{bytes};
    if (is_single_byte(encoding)) {
        // The row index is the encoding's distance from ibm866, in the order of the enumeration.
        decode_single_byte(in, tables::single_byte[static_cast<int>(encoding) - static_cast<int>(Encoding::ibm866)],
                           out);
        return out;
    }
    switch (encoding) {
        case Encoding::gbk:
        // gbk is read with the gb18030 decoder.
        case Encoding::gb18030: decode_gb18030(in, out); break;
        case Encoding::big5: decode_big5(in, out); break;
        case Encoding::euc_jp: decode_euc_jp(in, out); break;
        case Encoding::iso_2022_jp: decode_iso_2022_jp(in, out); break;
        case Encoding::shift_jis: decode_shift_jis(in, out); break;
        case Encoding::euc_kr: decode_euc_kr(in, out); break;
        // Guards against content smuggled past a server in an encoding it
        // does not know: any input at all reads as one replacement character.
        case Encoding::replacement:
            if (!bytes.empty()) put(out, kReplacement);
            break;
        case Encoding::utf_16be: decode_utf16(in, true, out); break;
        case Encoding::utf_16le: decode_utf16(in, false, out); break;
        case Encoding::x_user_defined: decode_x_user_defined(in, out); break;
        // Covers utf_8 and any other value outside the cases above.
        default: decode_utf8(in, out); break;
    }
    return out;
}

// type "/" subtype, then parameters each after ";" and any spaces, written
// name=token or name="quoted" (spaces may follow the closing quote). A space
// before a ";" or around "=" makes the text malformed, as does an empty
// name or an empty value before ";".
std::optional<std::string_view> media_type_charset(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    // Reads the longest run of token characters from i, moving i past it; the run may be empty.
    auto tokens = [&] {
        std::size_t start = i;
        while (i < n && http::is_tchar(s[i])) ++i;
        return s.substr(start, i - start);
    };
    // The type must be a non-empty token followed directly by "/".
    if (tokens().empty() || i >= n || s[i] != '/') return std::nullopt;
    ++i;
    if (tokens().empty()) return std::nullopt;
    std::optional<std::string_view> charset;
    while (i < n) {
        // Each parameter must begin with ";" right after the previous one, so "text/plain
        // ;charset=x" is malformed.
        if (s[i] != ';') return std::nullopt;
        ++i;
        while (i < n && s[i] == ' ') ++i;
        // Text that ends after ";" and spaces is still well formed.
        if (i >= n) break;
        std::string_view name = tokens();
        if (name.empty() || i >= n || s[i] != '=') return std::nullopt;
        ++i;
        std::string_view value;
        if (i < n && s[i] == '"') {
            std::size_t start = ++i;
            // Tab and every byte from 20 up except 7F may stand inside quotes; a backslash has no
            // escaping role, so a quote always ends the value.
            while (i < n && s[i] != '"' && (s[i] == '\t' || (static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != 0x7F)))
                ++i;
            if (i >= n || s[i] != '"' || i == start) return std::nullopt;
            value = s.substr(start, i - start);
            ++i;
            while (i < n && s[i] == ' ') ++i;
        } else {
            value = tokens();
            // An empty unquoted value is accepted only at the very end of the text.
            if (value.empty() && i < n) return std::nullopt;
        }
        // Only the first charset parameter counts: in text/html; charset=a; charset=b the result
        // is a.
        if (!charset && http::same_name(name, "charset")) charset = value;
    }
    return charset;
}

}  // namespace qv::charset
