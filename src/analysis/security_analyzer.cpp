// Security findings of a body: calls of dangerous APIs by dotted name, SQL
// keywords in string concatenation and f-strings, HTML in f-strings and
// string literals that look like embedded secrets. Only the top level of
// assignment and expression values is examined.
#include "analysis/security_analyzer.hpp"

#include "text/text_match.hpp"
#include "text/unicode_text.hpp"
#include "text/word_scan.hpp"

#include <array>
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
// that the call name contains gives one message.
constexpr CallGroup kCallGroups[] = {
    {kSqlInjectionCalls, SecurityFindings::Sql, "Potential SQL injection in: "sv},
    {kShellInjectionCalls, SecurityFindings::Shell, "Potential shell injection in: "sv},
    {kPickleLoadCalls, SecurityFindings::Pickle, "Unsafe deserialization: "sv},
    {kWeakRandomCalls, SecurityFindings::Random, "Cryptographically weak random: "sv},
    {kUnsafeEvalCalls, SecurityFindings::Deserialization, "Unsafe deserialization: "sv},
    {kWeakCryptoCalls, SecurityFindings::Crypto, "Weak cryptography: "sv},
};

constexpr std::string_view kPathTraversalCalls[] = {"os.path.join"sv, "open("sv};
constexpr std::size_t kPathGroup = std::size(kCallGroups);  // its bit follows the call groups'

// A dotted name is identifiers joined by "."; it holds none of these, so
// table entries holding one never match it.
constexpr bool impossible_in_name(char c) { return c == '(' || c == '=' || c == ' '; }

// The entries that can match a dotted name, chosen once from the tables.
// Each holds a ".", so a name is scanned once and compared with them only
// where it has a ".": at its first "." an entry sits `dot` bytes in.
struct NameEntry {
    std::string_view text;
    std::size_t dot = 0;
    std::size_t group = 0;
};

template <class Visit>
constexpr void each_table_entry(Visit&& visit) {
    for (std::size_t g = 0; g < std::size(kCallGroups); ++g)
        for (std::string_view e : kCallGroups[g].entries) visit(e, g);
    for (std::string_view e : kPathTraversalCalls) visit(e, kPathGroup);
}

constexpr bool can_match_name(std::string_view e) {
    for (char c : e)
        if (impossible_in_name(c)) return false;
    return true;
}

constexpr std::size_t kNameEntryCount = [] {
    std::size_t n = 0;
    each_table_entry([&](std::string_view e, std::size_t) { n += can_match_name(e); });
    return n;
}();

constexpr std::array<NameEntry, kNameEntryCount> kNameEntries = [] {
    std::array<NameEntry, kNameEntryCount> out{};
    std::size_t i = 0;
    each_table_entry([&](std::string_view e, std::size_t g) {
        if (can_match_name(e)) out[i++] = {e, e.find('.'), g};
    });
    return out;
}();

static_assert([] {
    for (const NameEntry& e : kNameEntries)
        if (e.dot == std::string_view::npos) return false;
    return true;
}(), "every entry that can match a dotted name anchors on a dot");

// Bit g set: the name contains an entry of group g (the path group last).
unsigned groups_contained_literally(std::string_view name) {
    unsigned hit = 0;
    each_table_entry([&](std::string_view e, std::size_t g) {
        if (contains(name, e)) hit |= 1u << g;
    });
    return hit;
}

unsigned groups_contained(std::string_view name) {
    unsigned hit = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (impossible_in_name(c)) return groups_contained_literally(name);  // no dotted name after all
        if (c != '.') continue;
        for (const NameEntry& e : kNameEntries) {
            if (i < e.dot || (hit >> e.group & 1u)) continue;
            const std::size_t at = i - e.dot;
            if (name.size() - at >= e.text.size() && name[at] == e.text[0] &&
                name.compare(at, e.text.size(), e.text) == 0)
                hit |= 1u << e.group;
        }
    }
    return hit;
}

// Upper-case keywords; f-strings test only the first four.
constexpr std::string_view kSqlKeywords[] = {"SELECT"sv, "INSERT"sv, "UPDATE"sv,
                                             "DELETE"sv, "FROM"sv,   "WHERE"sv};
constexpr std::size_t kFstringSqlKeywords = 4;

constexpr std::string_view kSecretWords[] = {"password"sv, "passwd"sv, "secret"sv,
                                             "key"sv,      "token"sv,  "api_key"sv,
                                             "apikey"sv,   "auth"sv,   "credential"sv};

// The same words for one pass over ASCII text, in lower case: the SQL
// keywords (bit 1 for the four of f-strings, 2 for the others) and the secret
// words (one bit).
constexpr Word kSqlWords[] = {{"select"sv, 1}, {"insert"sv, 1}, {"update"sv, 1},
                              {"delete"sv, 1}, {"from"sv, 2},   {"where"sv, 2}};
constexpr WordSet<std::size(kSqlWords), Case::fold_ascii> kSqlWordSet{kSqlWords};
constexpr Word kSecretWordList[] = {{"password"sv, 1}, {"passwd"sv, 1}, {"secret"sv, 1},
                                    {"key"sv, 1},      {"token"sv, 1},  {"api_key"sv, 1},
                                    {"apikey"sv, 1},   {"auth"sv, 1},   {"credential"sv, 1}};
constexpr WordSet<std::size(kSecretWordList), Case::fold_ascii> kSecretWordSet{kSecretWordList};

// True when the upper-cased text contains one of the first `count` SQL keywords.
bool has_sql_keyword(std::string_view text, std::size_t count) {
    // For ASCII text, folding the case of each byte is the same as full casing.
    if (ascii_only(text)) return kSqlWordSet.scan(text) & (count == std::size(kSqlKeywords) ? 3u : 1u);
    // Full casing can turn non-ASCII letters into ASCII ones (U+017F -> S).
    const std::string upper = unicode::to_upper(text);
    for (std::size_t k = 0; k < count; ++k)
        if (contains(upper, kSqlKeywords[k])) return true;
    return false;
}

bool has_secret_word(std::string_view text) {
    // Every docstring comes through here. Full lower-casing leaves the ASCII
    // letters of a text as ASCII folding does, so a word found by folding is
    // found either way; only a text with other characters needs more.
    if (kSecretWordSet.scan(text)) return true;
    if (ascii_only(text)) return false;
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

void check_call(StatementValue& call, SecurityFindings& findings) {
    const std::string* name_ptr = call.call_name();
    if (!name_ptr) return;
    const std::string& name = *name_ptr;
    const unsigned hit = groups_contained(name);
    if (!hit) return;
    for (std::size_t g = 0; g < std::size(kCallGroups); ++g)
        if (hit >> g & 1u) add_message(findings, kCallGroups[g].list, kCallGroups[g].prefix, name);
    if (!(hit >> kPathGroup & 1u)) return;
    for (py::object arg : items(call.node().field_opt(key<"args">()))) {
        Kind k = kind_of(arg);
        if (k == Kind::Name || k == Kind::Attribute || k == Kind::Subscript) {
            add_message(findings, SecurityFindings::PathTraversal, "Potential path traversal in: "sv, name);
            return;
        }
    }
}

void check_binop(const Node& node, SecurityFindings& findings) {
    py::object left = node.field_opt(key<"left">());
    if (!left) return;
    py::object right = node.field_opt(key<"right">());
    if (!right) return;
    for (py::handle operand : {py::handle(left), py::handle(right)}) {
        auto t = string_literal_text(operand);
        if (t && has_sql_keyword(t->view, std::size(kSqlKeywords))) {
            findings.lists[SecurityFindings::Sql].emplace_back("String concatenation in SQL context");
            return;
        }
    }
}

void check_fstring(const Node& node, SecurityFindings& findings) {
    for (py::object part : items(node.field_opt(key<"values">()))) {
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

}  // namespace

void security_value(SecurityFindings& findings, StatementValue& value) {
    switch (value.kind()) {
        case Kind::Call:
            check_call(value, findings);
            return;
        case Kind::Str:
        case Kind::Constant: {
            py::object v = borrow(value.constant().ptr());
            if (!v) v = value.node().field_opt(key<"s">());
            if (!v || !is_text(v)) return;  // numbers, None, bytes
            if (auto t = lossless_text(v)) check_hardcoded_secret(t->view, findings.lists[SecurityFindings::Hardcoded]);
            return;
        }
        case Kind::BinOp:
            check_binop(value.node(), findings);
            return;
        case Kind::JoinedStr:
            check_fstring(value.node(), findings);
            return;
        default:
            return;
    }
}

}  // namespace qv
