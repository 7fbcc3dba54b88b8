/*
 * Turns any Python object into a JSON value. Scalars map directly, bytes and bytearray become
 * Base64 inside tagged objects, and anything else falls to text_forms, which tries tagged text
 * forms in a fixed order before repr. A Converter walks nested dicts, lists, tuples and sets by
 * calling convert and container on each other. It keeps the chain of containers now open, and uses
 * that chain to cut cycles and bound depth. A null result from a helper falls through to the next
 * form rather than stopping the conversion.
 */
#include "json_conversion.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv {

namespace {

// Real payloads nest a handful of levels; this keeps the native stack safe
// on threads with small stacks too, and the service's parser within reach.
constexpr std::size_t kMaxDepth = 256;

// Builds a two-key object; for example, tagged("bytes", "data", "AAE=") gives {"__type__":
// "bytes", "data": "AAE="}.
nlohmann::json tagged(const char* tag, const char* field, std::string_view value) {
    nlohmann::json out = nlohmann::json::object();
    out["__type__"] = tag;
    out[field] = std::string(value);
    return out;
}

// The view of a text that str_or_null or repr_or_null returned.
inline std::string_view view_of(const py::object& text) { return *text_view(text); }

// Accepts any mix of digits and dashes, such as "12-34", so is_int64_text makes the real check.
bool only_digits_and_dashes(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// An optional "-" and one or more digits whose value is a signed 64-bit integer.
bool is_int64_text(std::string_view s) {
    // The parse must consume the whole text: "-" alone, "+5" and "9223372036854775808" all fail,
    // the last as out of range, so that value is tagged large_int.
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Plain bool was already taken by PyBool_Check in convert, so this only catches numpy's own type,
// by its name and module.
bool is_numpy_bool(py::handle obj) {
    std::string name = kind_name(obj.ptr());
    if (name != "bool_" && name != "bool") return false;
    std::optional<std::string> module = type_module(obj);
    return module && *module == "numpy";
}

// Last resort for every path, including containers cut short by container.
nlohmann::json repr_text(py::handle obj) {
    if (py::object r = repr_or_null(obj)) return std::string(view_of(r));
    return "<unserializable>";
}

// The forms taken from the object's text, for what has no JSON form of its own.
nlohmann::json text_forms(py::handle obj) {
    // Order matters: large-integer text first, then any text holding j or J as complex, then year,
    // month and day attributes with a str isoformat() (so plain dates are tagged "datetime" too),
    // then a type named Decimal from any module, then repr. str() is called again for each check.
    if (py::object s = str_or_null(obj)) {
        std::string_view t = view_of(s);
        if (only_digits_and_dashes(t) && !is_int64_text(t)) return tagged("large_int", "value", t);
    }
    if (py::object s = str_or_null(obj)) {
        std::string_view t = view_of(s);
        if (t.find_first_of("jJ") != std::string_view::npos) return tagged("complex", "value", t);
    }
    if (attr_or_null(obj, key<"year">()) && attr_or_null(obj, key<"month">()) &&
        attr_or_null(obj, key<"day">())) {
        py::object iso = call_method_or_null(obj, key<"isoformat">());
        if (is_text(iso))
            if (std::optional<std::string_view> t = text_view(iso)) return tagged("datetime", "value", *t);
    }
    if (kind_name(obj.ptr()) == "Decimal")
        if (py::object s = str_or_null(obj)) return tagged("decimal", "value", view_of(s));
    return repr_text(obj);
}

// Keys that are not str use their str(), so 1 and "1" both become "1"; with no str at all the key
// is "<key>".
std::string key_text(py::handle key) {
    if (is_text(key))
        if (std::optional<std::string_view> t = text_view(key)) return std::string(*t);
    if (py::object s = str_or_null(key)) return std::string(view_of(s));
    return "<key>";
}

// One Converter per py_to_json call; path_ is its only state.
class Converter {
public:
    // None, then bool before the integer check so True stays true rather than 1; NaN and
    // infinities skip the float case and end as repr text such as "nan".
    nlohmann::json convert(py::handle obj) {
        PyObject* o = obj.ptr();
        if (o == Py_None) return nullptr;
        if (PyBool_Check(o)) return o == Py_True;
        if (is_numpy_bool(obj))
            if (std::optional<bool> b = truth_slot_value(obj)) return *b;
        if (std::optional<long long> i = index_int64(obj)) return *i;
        if (std::optional<double> d = float_value(obj); d && std::isfinite(*d)) return *d;
        if (is_text(obj))
            if (std::optional<std::string_view> t = text_view(obj)) return std::string(*t);
        if (is_dict(obj) || is_list(obj) || is_tuple(obj) || is_set(obj)) return container(obj);
        if (is_bytes(obj)) return tagged("bytes", "data", base64_encode(bytes_view(obj)));
        if (is_bytearray(obj)) return tagged("bytearray", "data", base64_encode(bytes_view(obj)));
        return text_forms(obj);
    }

private:
    // Containers being converted, outermost first.
    std::vector<PyObject*> path_;

    // Only ancestors are on path_, so a container shared by two siblings is converted twice, while
    // l = [] with l.append(l) gives ["[[...]]"].
    nlohmann::json container(py::handle obj) {
        if (path_.size() >= kMaxDepth || stack_nearly_exhausted() ||
            std::find(path_.begin(), path_.end(), obj.ptr()) != path_.end())
            return repr_text(obj);
        path_.push_back(obj.ptr());
        // Pops the entry on every exit from this call, including one by exception, so path_ always
        // matches the recursion.
        struct Leave {
            std::vector<PyObject*>& path;
            ~Leave() { path.pop_back(); }
        } leave{path_};

        if (is_dict(obj)) {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, value] : dict_items_snapshot(obj)) {
                std::string k = key_text(key);
                nlohmann::json v = convert(value);
                out[std::move(k)] = std::move(v);  // a later equal key replaces an earlier one
            }
            return out;
        }
        nlohmann::json out = nlohmann::json::array();
        // Tuples and sets become JSON arrays too; a set's order is whatever set_snapshot yields.
        for (const py::object& item : is_set(obj) ? set_snapshot(obj) : sequence_snapshot(obj))
            out.push_back(convert(item));
        return out;
    }
};

}  // namespace

// A fresh Converter per call, so the path always starts empty.
nlohmann::json py_to_json(py::handle obj) { return Converter().convert(obj); }

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters per started group of three bytes: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Each full group packs three bytes into 24 bits, read back as four 6-bit alphabet indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t g = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[g >> 18 & 63];
        out += kAlphabet[g >> 12 & 63];
        out += kAlphabet[g >> 6 & 63];
        out += kAlphabet[g & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "="; for
    // example, bytes 00 01 give "AAE=".
    if (const std::size_t rest = bytes.size() - i) {
        std::uint32_t g = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[g >> 18 & 63];
        out += kAlphabet[g >> 12 & 63];
        out += rest == 2 ? kAlphabet[g >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace qv
