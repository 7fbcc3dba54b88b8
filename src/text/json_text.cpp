/*
 * Writes an nlohmann::json value as compact JSON text without recursion. json_text walks the
 * containers on an explicit stack and passes each scalar to append_scalar, which picks the writer
 * for its type. Strings escape only quotes, backslashes and control bytes; doubles print their
 * shortest round-trip digits in plain or exponent form, and numbers that are not finite become
 * null.
 */
#include "text/json_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

namespace qv {

namespace {

void append_json_string(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes from 20 up other than quote and backslash, 7F and every byte above 7F included,
        // are copied unchanged, so UTF-8 text passes through as it is.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the run of plain bytes before the escape, and the run restarts after this byte.
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
        }
    }
    out.append(s, run, std::string::npos);
    out += '"';
}

template <class Int>
void append_integer(std::string& out, Int v) {
    // 24 characters hold any 64-bit integer with its sign, which needs at most 20.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double v);

void append_scalar(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: append_integer(out, v.get<std::int64_t>()); break;
        case T::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
        case T::number_float: append_json_double(out, v.get<double>()); break;
        case T::string: append_json_string(out, v.get_ref<const std::string&>()); break;
        default: out += "null"; break;  // null, and what JSON cannot hold
    }
}

void append_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The sign is written apart from the digits, so negative zero becomes "-0.0".
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "1.2345e+17".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    // Dropping the point leaves the significant digits alone: "1.2345e+17" gives "12345" and
    // exponent 17.
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view ev = sci.substr(e + 1);
    if (!ev.empty() && ev.front() == '+') ev.remove_prefix(1);
    std::from_chars(ev.data(), ev.data() + ev.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point in plain notation
    // Whole numbers up to 16 digits are padded with zeros: 100.0 prints as "1e+02", digits "1",
    // point 3, so the output is "100.0".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        append_integer(out, point - 1);
    }
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
    std::string out;
    // An explicit stack instead of recursion, so that no nesting depth can
    // exhaust the native stack.
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
        bool first;
    };
    std::vector<Frame> stack;
    const nlohmann::json* current = &value;
    for (;;) {
        if (current) {
            if (current->is_object() || current->is_array()) {
                out += current->is_object() ? '{' : '[';
                stack.push_back(Frame{current, current->cbegin(), true});
            } else {
                append_scalar(out, *current);
            }
            current = nullptr;
        }
        if (stack.empty()) break;
        // This reference is taken after any push_back of this pass, so growth of the stack cannot
        // leave it dangling.
        Frame& top = stack.back();
        if (top.next == top.container->cend()) {
            out += top.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        // first is cleared once the first member is written, so every later member is preceded by
        // a comma.
        if (!top.first) out += ',';
        top.first = false;
        if (top.container->is_object()) {
            // The map keeps its keys in ascending byte order.
            append_json_string(out, top.next.key());
            out += ':';
        }
        // The iterator is advanced before the member is written, so once the member is done the
        // frame resumes with the one after it.
        current = &*top.next;
        ++top.next;
    }
    return out;
}

}  // namespace qv
