// The standard's label table and code-point indexes, generated into
// charset_tables.cpp by scripts/gen_charset_tables.py.
#pragma once

#include "text/charset.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::charset::tables {

struct Label {
    std::string_view label;
    Encoding encoding;
};
extern const Label labels[];  // sorted by label
extern const std::size_t label_count;

// Index single-byte: the code point of bytes 0x80 to 0xFF, 0 where none;
// one row per single-byte encoding, in enumeration order.
extern const std::uint16_t single_byte[][128];

// A pointer-indexed table; 0 stands for "no code point".
template <class T>
struct Index {
    const T* data;
    std::size_t size;
    std::uint32_t at(std::uint32_t pointer) const { return pointer < size ? data[pointer] : 0; }
};
extern const Index<std::uint16_t> jis0208;
extern const Index<std::uint16_t> jis0212;
extern const Index<std::uint16_t> euc_kr;
extern const Index<std::uint16_t> gb18030;
extern const Index<std::uint32_t> big5;

struct Range {
    std::uint32_t pointer;
    std::uint32_t code_point;
};
extern const Range gb18030_ranges[];  // sorted by pointer
extern const std::size_t gb18030_range_count;

}  // namespace qv::charset::tables
