// Decoding bytes to UTF-8 text by a WHATWG Encoding Standard label, with
// byte-order-mark sniffing and U+FFFD for malformed input, as browsers and
// web-compatible HTTP clients read a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::charset {

// The encodings of the standard, in its own order; enumerators are the
// names lower-cased with "-" as "_". The single-byte ones are contiguous.
enum class Encoding : std::uint8_t {
    utf_8,
    ibm866, iso_8859_2, iso_8859_3, iso_8859_4, iso_8859_5, iso_8859_6, iso_8859_7, iso_8859_8,
    iso_8859_8_i, iso_8859_10, iso_8859_13, iso_8859_14, iso_8859_15, iso_8859_16, koi8_r, koi8_u,
    macintosh, windows_874, windows_1250, windows_1251, windows_1252, windows_1253, windows_1254,
    windows_1255, windows_1256, windows_1257, windows_1258, x_mac_cyrillic,
    gbk, gb18030, big5, euc_jp, iso_2022_jp, shift_jis, euc_kr,
    replacement, utf_16be, utf_16le, x_user_defined,
};

// The encoding a label names: ASCII whitespace around it is ignored and
// letters match in either case; nullopt for a label the standard lacks.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Decodes `bytes`: a leading UTF-8, UTF-16BE or UTF-16LE byte order mark
// wins over `fallback` and is dropped; each malformed sequence becomes
// U+FFFD. Never fails; the result is valid UTF-8.
std::string decode(std::string_view bytes, Encoding fallback);

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD (no byte
// order mark is removed).
std::string utf8_repaired(std::string_view text);

// The "charset" parameter of a media type such as `text/plain; charset=x`
// (name matched in either case, a quoted value unquoted); nullopt when the
// text is not a well-formed media type or has no such parameter.
std::optional<std::string_view> media_type_charset(std::string_view media_type);

}  // namespace qv::charset
