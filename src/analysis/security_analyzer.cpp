// Security findings of a body: calls of dangerous APIs by dotted name, SQL
// keywords in string concatenation and f-strings, HTML in f-strings and
// string literals that look like embedded secrets. Only the top level of
// assignment and expression values is examined.
#include "analysis/security_analyzer.hpp"
#include "text/text_match.hpp"

#include "analysis/type_inference.hpp"
#include "analysis/walk_shape.hpp"
#include "text/unicode_text.hpp"

#include <optional>
#include <span>

namespace qv {

namespace {

using std::string_view_literals::operator""sv;

constexpr std::string_view kSqlInjectionCalls[] = {"execute("sv, "executemany("sv, "cursor.execute"sv,
                                                   "raw("sv,     ".raw("sv,        "query("sv,
                                                   ".query("sv};
constexpr std::string_view kShellInjectionCalls[] = {
    "subprocess.call"sv, "subprocess.run"sv,     "subprocess.Popen"sv, "os.system"sv,
    "os.popen"sv,        "commands.getoutput"sv, "shell=True"sv};
constexpr std::string_view kPickleLoadCalls[] = {"pickle.load"sv,   "pickle.loads"sv, "cPickle.load"sv,
                                                 "cPickle.loads"sv, "dill.load"sv,    "dill.loads"sv};
constexpr std::string_view kWeakRandomCalls[] = {"random.random"sv, "random.randint"sv, "random.choice"sv,
                                                 "random.uniform"sv};
constexpr std::string_view kUnsafeEvalCalls[] = {"yaml.load"sv, "yaml.unsafe_load"sv, "eval("sv, "exec("sv,
                                                 "compile("sv};
constexpr std::string_view kWeakCryptoCalls[] = {"md5("sv, "sha1("sv,        "DES."sv,
                                                 "RC4."sv, "hashlib.md5"sv, "hashlib.sha1"sv};

struct CallGroup {
    std::span<const std::string_view> entries;
    SecurityFindings::List list;
    std::string_view prefix;
};

// Tried in this order on every examined call; the first entry of a group
// that the call name contains gives one message. Entries holding "(", "="
// or a space cannot occur in a dotted name and never match.
constexpr CallGroup kCallGroups[] = {
    {kSqlInjectionCalls, SecurityFindings::Sql, "Potential SQL injection in: "sv},
    {kShellInjectionCalls, SecurityFindings::Shell, "Potential shell injection in: "sv},
    {kPickleLoadCalls, SecurityFindings::Pickle, "Unsafe deserialization: "sv},
    {kWeakRandomCalls, SecurityFindings::Random, "Cryptographically weak random: "sv},
    {kUnsafeEvalCalls, SecurityFindings::Deserialization, "Unsafe deserialization: "sv},
    {kWeakCryptoCalls, SecurityFindings::Crypto, "Weak cryptography: "sv},
};

constexpr std::string_view kPathTraversalCalls[] = {"os.path.join"sv, "open("sv};

// Upper-case keywords; f-strings test only the first four.
constexpr std::string_view kSqlKeywords[] = {"SELECT"sv, "INSERT"sv, "UPDATE"sv,
                                             "DELETE"sv, "FROM"sv,   "WHERE"sv};
constexpr std::size_t kFstringSqlKeywords = 4;

constexpr std::string_view kSecretWords[] = {"password"sv, "passwd"sv, "secret"sv,
                                             "key"sv,      "token"sv,  "api_key"sv,
                                             "apikey"sv,   "auth"sv,   "credential"sv};

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

inline unsigned char ascii_fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Case-insensitive containment for ASCII text: for such text it is the same
// as containment after full upper- or lower-casing, without building a copy.
bool contains_ascii_nocase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    const std::size_t last = hay.size() - needle.size();
    const unsigned char first = ascii_fold(static_cast<unsigned char>(needle[0]));
    for (std::size_t i = 0; i <= last; ++i) {
        if (ascii_fold(static_cast<unsigned char>(hay[i])) != first) continue;
        std::size_t j = 1;
        while (j < needle.size() &&
               ascii_fold(static_cast<unsigned char>(hay[i + j])) ==
                   ascii_fold(static_cast<unsigned char>(needle[j])))
            ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// True when the upper-cased text contains one of the first `count` SQL keywords.
bool has_sql_keyword(std::string_view text, std::size_t count) {
    if (is_ascii(text)) {
        for (std::size_t k = 0; k < count; ++k)
            if (contains_ascii_nocase(text, kSqlKeywords[k])) return true;
        return false;
    }
    // Full casing can turn non-ASCII letters into ASCII ones (U+017F -> S).
    const std::string upper = unicode::to_upper(text);
    for (std::size_t k = 0; k < count; ++k)
        if (contains(upper, kSqlKeywords[k])) return true;
    return false;
}

// Whether the word starting at `at` of ASCII text folds to `word`.
bool folded_at(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t j = 0; j < word.size(); ++j)
        if (ascii_fold(static_cast<unsigned char>(text[at + j])) != static_cast<unsigned char>(word[j]))
            return false;
    return true;
}

bool has_secret_word(std::string_view text) {
    if (is_ascii(text)) {
        // Every docstring comes through here, so one pass tests all words at
        // each position. "api_key" and "apikey" hold "key" and need no test
        // of their own; the outcome is the same as testing the list in order.
        for (std::size_t i = 0; i < text.size(); ++i) {
            switch (ascii_fold(static_cast<unsigned char>(text[i]))) {
                case 'p':
                    if (folded_at(text, i, "password"sv) || folded_at(text, i, "passwd"sv)) return true;
                    break;
                case 's':
                    if (folded_at(text, i, "secret"sv)) return true;
                    break;
                case 'k':
                    if (folded_at(text, i, "key"sv)) return true;
                    break;
                case 't':
                    if (folded_at(text, i, "token"sv)) return true;
                    break;
                case 'a':
                    if (folded_at(text, i, "auth"sv)) return true;
                    break;
                case 'c':
                    if (folded_at(text, i, "credential"sv)) return true;
                    break;
                default:
                    break;
            }
        }
        return false;
    }
    // Full casing can turn non-ASCII letters into ASCII ones (U+212A -> k).
    const std::string lower = unicode::to_lower(text);
    for (std::string_view w : kSecretWords)
        if (contains(lower, w)) return true;
    return false;
}

void add_message(SecurityFindings& findings, SecurityFindings::List list, std::string_view prefix,
                 std::string_view name) {
    std::string msg;
    msg.reserve(prefix.size() + name.size());
    msg.append(prefix).append(name);
    findings.lists[list].push_back(std::move(msg));
}

// The text of a string-literal node: "s" of a legacy Str, "value" of a
// Constant. Callers only use the text, so every failure reads as "no text";
// a lone surrogate is carried through rather than failing.
std::optional<LosslessText> string_literal_text(py::handle node) {
    PyObject* name = nullptr;
    switch (kind_of(node)) {
        case Kind::Str: name = key<"s">(); break;
        case Kind::Constant: name = key<"value">(); break;
        default: return std::nullopt;
    }
    py::object v = attr_opt(node, name);
    if (!v || !is_text(v)) return std::nullopt;
    auto t = lossless_text(v);
    if (t && !t->keep) t->keep = std::move(v);  // the view lives in the str's own buffer
    return t;
}

void check_call(py::handle call, SecurityFindings& findings) {
    py::object func = attr_opt(call, key<"func">());
    if (!func) return;
    const std::string name = dotted_name(func);
    for (const CallGroup& group : kCallGroups) {
        for (std::string_view entry : group.entries) {
            if (contains(name, entry)) {
                add_message(findings, group.list, group.prefix, name);
                break;
            }
        }
    }
    bool path_call = false;
    for (std::string_view entry : kPathTraversalCalls) path_call = path_call || contains(name, entry);
    if (!path_call) return;
    for (py::object arg : items(attr_opt(call, key<"args">()))) {
        Kind k = kind_of(arg);
        if (k == Kind::Name || k == Kind::Attribute || k == Kind::Subscript) {
            add_message(findings, SecurityFindings::PathTraversal, "Potential path traversal in: "sv, name);
            return;
        }
    }
}

void check_binop(py::handle node, SecurityFindings& findings) {
    py::object left = attr_opt(node, key<"left">());
    if (!left) return;
    py::object right = attr_opt(node, key<"right">());
    if (!right) return;
    for (py::handle operand : {py::handle(left), py::handle(right)}) {
        auto t = string_literal_text(operand);
        if (t && has_sql_keyword(t->view, std::size(kSqlKeywords))) {
            findings.lists[SecurityFindings::Sql].emplace_back("String concatenation in SQL context");
            return;
        }
    }
}

void check_fstring(py::handle node, SecurityFindings& findings) {
    for (py::object part : items(attr_opt(node, key<"values">()))) {
        auto t = string_literal_text(part);
        if (!t) continue;  // formatted parts are not literals
        if (has_sql_keyword(t->view, kFstringSqlKeywords))
            findings.lists[SecurityFindings::Sql].emplace_back("F-string in SQL context");
        if (t->view.find_first_of("<>") != std::string_view::npos)
            findings.lists[SecurityFindings::Xss].emplace_back("F-string with HTML content");
    }
}

// Appends at most one message for a literal that looks like an embedded secret.
void check_hardcoded_secret(std::string_view text, std::vector<std::string>& hardcoded_secrets) {
    if (text.size() <= 8) return;
    if (!has_secret_word(text)) return;
    const unicode::CharClasses c = unicode::char_classes(text);
    if (!(c.special || (c.upper && c.lower && c.digit))) return;
    constexpr std::string_view prefix = "Potential hardcoded secret: "sv;
    const std::string_view head = unicode::utf8_prefix(text, 8);
    std::string msg;
    msg.reserve(prefix.size() + head.size() + 3);
    msg.append(prefix).append(head).append("...");
    hardcoded_secrets.push_back(std::move(msg));
}

// The checks on one statement value.
void check_security_expression(py::handle node, SecurityFindings& findings) {
    switch (kind_of(node)) {
        case Kind::Call:
            check_call(node, findings);
            return;
        case Kind::Str:
        case Kind::Constant: {
            py::object v = attr_opt(node, key<"value">());
            if (!v) v = attr_opt(node, key<"s">());
            if (!v || !is_text(v)) return;  // numbers, None, bytes
            if (auto t = lossless_text(v)) check_hardcoded_secret(t->view, findings.lists[SecurityFindings::Hardcoded]);
            return;
        }
        case Kind::BinOp:
            check_binop(node, findings);
            return;
        case Kind::JoinedStr:
            check_fstring(node, findings);
            return;
        default:
            return;
    }
}

}  // namespace

void scan_security_statements(py::handle statements, SecurityFindings& findings) {
    each_statement(statements, [&](py::handle stmt) {
        const Kind kind = kind_of(stmt);
        if (kind == Kind::Assign || kind == Kind::Expr) {
            each_field(stmt, key<"value">(), [&](py::handle value) { check_security_expression(value, findings); });
        } else if (is_block_statement(kind)) {
            each_block(stmt, kind, Blocks::body_and_orelse,
                       [&](py::handle block) { scan_security_statements(block, findings); });
        }
    });
}

}  // namespace qv
