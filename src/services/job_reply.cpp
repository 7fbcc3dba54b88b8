/*
 * Turns the HTTP reply to a job request into a JobOutcome, and formats status lines for messages.
 * job_outcome_from_reply decodes the body by the charset its Content-Type names, then parses it as
 * JSON under a nesting limit. It succeeds only when the reply holds a string or numeric "job_id".
 * Each failure is built by job_failure with a prefix naming the stage that failed. status_text
 * pairs a code with its reason phrase.
 */
#include "services/job_reply.hpp"

#include "text/charset.hpp"
#include "text/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

namespace qv::jobs {

namespace {

using json = nlohmann::json;

// The outermost array or object counts as depth 0, so 128 levels of nesting parse and a 129th
// fails.
constexpr int kMaxNesting = 128;

// Codes not listed, including valid but unnamed ones, fall to the default text, so
// status_text(299) gives "299 <unknown status code>".
std::string_view reason_phrase(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// `["a", "b"]`: each key in double quotes, with quote, backslash, tab,
// carriage return and line feed escaped and other control characters as
// \u{hex}.
std::string key_list_text(const json& value) {
    // A value that is not an object, such as an array or a bare string reply, yields "[]".
    std::string out = "[";
    if (value.is_object()) {
        bool first = true;
        for (const auto& item : value.items()) {  // held in ascending byte order
            if (!first) out += ", ";
            first = false;
            out += '"';
            const std::string& key = item.key();
            for (std::size_t i = 0; i < key.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(key[i]);
                unsigned code = c;
                bool control = c < 0x20 || c == 0x7F;
                // U+0080 to U+009F are control characters too: C2 80 to C2 9F.
                if (c == 0xC2 && i + 1 < key.size()) {
                    unsigned char next = static_cast<unsigned char>(key[i + 1]);
                    if (next >= 0x80 && next <= 0x9F) {
                        control = true;
                        code = next;
                        ++i;
                    }
                }
                switch (c) {
                    case '"': out += "\\\""; continue;
                    case '\\': out += "\\\\"; continue;
                    case '\t': out += "\\t"; continue;
                    case '\r': out += "\\r"; continue;
                    case '\n': out += "\\n"; continue;
                    default: break;
                }
                if (control) {
                    char buf[16];
                    // The code is at most 0xFF here, so the escape always fits the buffer.
                    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
            out += '"';
        }
    }
    out += "]";
    return out;
}

// Thrown from the parse callback to stop parsing at once, then caught below to report the nesting
// limit.
struct TooDeep {};

// The parser's message without its "[json.exception...] " tag.
std::string parse_error_text(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        std::size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

// The prefix names the failing stage and the text gives its detail; the outcome is always
// unsuccessful.
JobOutcome job_failure(std::string_view prefix, std::string_view text) {
    std::string message(prefix);
    message += text;
    return {false, std::move(message)};
}

// 404 gives "404 Not Found".
std::string status_text(long code) {
    std::string out = std::to_string(code);
    out += ' ';
    out += reason_phrase(code);
    return out;
}

std::string decode_reply_text(const std::optional<std::string>& content_type, std::string_view body) {
    // UTF-8 stays in use when there is no header, when the header holds other bytes, when it names
    // no charset, or when the label is unknown.
    charset::Encoding encoding = charset::Encoding::utf_8;
    if (content_type) {
        // Only a header of visible ASCII (tab allowed) is read as a media type.
        bool visible = true;
        // A byte of 0x80 or above fails this test whether char is signed or unsigned, so any
        // header that is not plain ASCII is ignored whole.
        for (char c : *content_type)
            if (c != '\t' && (c < 0x20 || c > 0x7E)) visible = false;
        if (visible) {
            if (auto label = charset::media_type_charset(*content_type)) {
                if (auto named = charset::encoding_for_label(*label)) encoding = *named;
            }
        }
    }
    return charset::decode(body, encoding);
}

JobOutcome job_outcome_from_reply(const std::optional<std::string>& content_type, std::string_view body) {
    std::string text = decode_reply_text(content_type, body);

    // The parser would skip a byte order mark at the start; here it is a
    // character like any other, and no JSON value starts with it.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        return job_failure("Failed to parse JSON: ",
                       "parse error at line 1, column 1: syntax error while parsing value - unexpected U+FEFF");

    json value;
    try {
        // Returning true keeps every value, so the callback only guards depth.
        json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
            // `depth` counts the containers around the one being opened.
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= kMaxNesting)
                throw TooDeep{};
            return true;
        };
        value = json::parse(text, limit);
    } catch (const TooDeep&) {
        return job_failure("Failed to parse JSON: ",
                       "nesting too deep: more than " + std::to_string(kMaxNesting) + " arrays or objects");
    } catch (const json::exception& e) {
        return job_failure("Failed to parse JSON: ", parse_error_text(e.what()));
    }

    // A job_id that is a boolean, null, array or object, or a top-level value that is not an
    // object, falls through to the failure that lists the keys.
    if (value.is_object()) {
        auto it = value.find("job_id");
        if (it != value.end()) {
            switch (it->type()) {
                case json::value_t::string: return {true, it->get<std::string>()};
                // A numeric id is handed back in its JSON text form.
                case json::value_t::number_integer:
                case json::value_t::number_unsigned:
                // {"job_id": 42} yields "42", and a float keeps the form json_text gives it.
                case json::value_t::number_float: return {true, json_text(*it)};
                default: break;
            }
        }
    }
    // {"id": 1} yields No job_id in response. Available keys: ["id"].
    return job_failure("No job_id in response. Available keys: ", key_list_text(value));
}

}  // namespace qv::jobs
