// E-mail use of a module-level function, told from its decorators, its name
// and the calls its body makes, and described from the same and from its
// parameters.
#include "detectors/email_detector.hpp"
#include "detectors/detector_shape.hpp"
#include "text/text_match.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// ---------------------------------------------------------------------------
// Gate

constexpr std::array<sv, 6> EMAIL_DECORATORS = {
    "require_email_confirmation", "email_required", "mail_required", "email_template", "email_handler", "mail_handler",
};
// Fragments handed to decorator_gate as its second list, after the exact names above; a decorator
// that passes either list opens the gate in detect_email_use, and the gate then skips the name
// rules and the body calls.
constexpr std::array<sv, 11> EMAIL_DECORATOR_MARKERS = {
    "email", "mail", "notification", "message", "smtp", "sendgrid", "mailgun", "postmark", "ses", "newsletter",
    "template",
};

// Tried against the function name by any_rule in detect_email_use once the decorator test has
// failed. Any one row that hits opens the gate on its own. The body's calls are then not
// consulted.
constexpr Rule EMAIL_NAME_RULES[] = {
    {"send_", Match::Prefix, {{"email", "mail", "message", "notification"}}},
    {"email_", Match::Prefix}, {"mail_", Match::Prefix}, {"notify_", Match::Prefix}, {"message_", Match::Prefix},
    {"_email", Match::Suffix}, {"_mail", Match::Suffix}, {"_notification", Match::Suffix},
    {"_message", Match::Suffix},
    {"template", Match::Contains, {{"email", "mail"}}},
    {"validate_email", Match::Prefix}, {"verify_email", Match::Prefix}, {"confirm_email", Match::Prefix},
    {"process_", Match::Prefix, {{"email", "mail"}}},
    {"handle_", Match::Prefix, {{"email", "mail", "notification"}}},
    {"queue", Match::Contains, {{"email", "mail"}}},
    {"newsletter"}, {"subscription"}, {"unsubscribe"}, {"smtp"}, {"sendgrid"}, {"mailgun"}, {"postmark"}, {"ses"},
    {"send_mail", Match::Exact}, {"send_email", Match::Exact}, {"mail", Match::Exact}, {"email", Match::Exact},
    {"notify", Match::Exact}, {"message", Match::Exact},
};

// Markers looked for in the names of the gate's statement values. Only the compile-time form
// LIVE_EMAIL_CALL_MARKERS built from this table is ever matched.
constexpr Rule EMAIL_CALL_MARKERS[] = {
    {"send_mail("}, {"send_mass_mail("}, {"mail_admins("}, {"mail_managers("}, {"EmailMessage("},
    {"EmailMultiAlternatives("}, {"get_connection("}, {"Mail("}, {"Message("}, {"mail.send("}, {"mail.connect("},
    {"mail.send_message("}, {"FastMail("}, {"MessageSchema("}, {"fastmail.send_message("}, {"SendGridAPIClient("},
    {"sendgrid.send("},
    {"Mail(", Match::Contains, {{"sendgrid"}}},
    {"sg.send("}, {"mailgun."},
    {"requests.post", Match::Contains, {{"mailgun"}}},
    {"postmarker."}, {"PMMail("}, {"postmark.send("}, {"boto3.client('ses')"}, {"ses.send_email("},
    {"ses.send_raw_email("}, {"ses.send_bulk_templated_email("}, {"smtplib."}, {"SMTP("}, {"smtp.send("},
    {"smtp.sendmail("}, {"smtp.connect("}, {"smtp.login("}, {"smtp.quit("}, {"validate_email("},
    {"is_valid_email("}, {"email_validator"},
    {"render_template", Match::Contains, {{"email", "mail"}}},
    {"template.render", Match::Contains, {{"email", "mail"}}},
    {"send", Match::Contains, {{"email", "mail", "message", "notification"}}},
    {"subscribe"}, {"unsubscribe"}, {"newsletter"},
    {"queue", Match::Contains, {{"email", "mail"}}},
};
// is_email_call reads this table, so a row added to EMAIL_CALL_MARKERS has effect only if
// matchable_entries keeps it.
constexpr auto LIVE_EMAIL_CALL_MARKERS = matchable_entries<EMAIL_CALL_MARKERS>();

// any_rule returns true on the first row that hits, so one marker in a name is enough.
bool is_email_call(sv name) { return any_rule(name, LIVE_EMAIL_CALL_MARKERS); }

// Every statement value counts here, call or not, whereas the body scan in build_email_info
// classifies only values marked is_call. So a function can open the gate through a non-call value
// and still list no operations.
bool has_email_calls(const std::vector<StatementValueName>& values) {
    return std::any_of(values.begin(), values.end(),
                       [](const StatementValueName& v) { return is_email_call(v.name); });
}

// ---------------------------------------------------------------------------
// Record

// The flags of an EmailInfo, one bit each, in the record's key order.
enum EmailFlag : unsigned {
    // Bit i is written under flag_keys[i] in email_info_record, so reordering or inserting a flag
    // means moving its key to the same place in that array.
    DJANGO = 1u << 0,
    FLASK_MAIL = 1u << 1,
    FASTAPI_MAIL = 1u << 2,
    SENDGRID = 1u << 3,
    MAILGUN = 1u << 4,
    POSTMARK = 1u << 5,
    AWS_SES = 1u << 6,
    SMTP = 1u << 7,
    TEMPLATE = 1u << 8,
    NOTIFICATION = 1u << 9,
    NEWSLETTER = 1u << 10,
    VALIDATION = 1u << 11,
    ASYNC = 1u << 12,
    ATTACHMENTS = 1u << 13,
    HTML = 1u << 14,
    QUEUE = 1u << 15,
    // written after the name and decorator rules
    RECIPIENT_PARAMS = 1u << 16,
    SUBJECT_PARAMS = 1u << 17,
    CONTENT_PARAMS = 1u << 18,
    TEMPLATE_PARAMS = 1u << 19,
    ATTACHMENT_PARAMS = 1u << 20,
};
// Sizes flag_keys. It must equal the number of bits above (0 through 20), or write_flag_bits pairs
// bits with the wrong keys.
constexpr int EMAIL_FLAG_COUNT = 21;

// first_decorator_row returns one row per decorator, so order decides ties. For example, a name
// holding both "sendgrid" and "template" takes only the sendgrid row and its flag. Rows with an
// empty system change flags only and keep any system already set.
constexpr DecoratorRow EMAIL_SYSTEM_DECORATORS[] = {
    {Match::Exact, {{"require_email_confirmation", "email_required"}}, "django", {}, DJANGO | VALIDATION},
    {Match::Exact, {{"mail_required", "email_template"}}, "flask-mail", {}, FLASK_MAIL},
    {Match::Exact, {{"email_handler", "mail_handler"}}, "fastapi-mail", {}, FASTAPI_MAIL},
    {Match::Contains, {{"sendgrid"}}, "sendgrid", {}, SENDGRID},
    {Match::Contains, {{"mailgun"}}, "mailgun", {}, MAILGUN},
    {Match::Contains, {{"postmark"}}, "postmark", {}, POSTMARK},
    {Match::Contains, {{"ses"}}, "aws-ses", {}, AWS_SES},
    {Match::Contains, {{"smtp"}}, "smtp", {}, SMTP},
    {Match::Contains, {{"template"}}, {}, {}, TEMPLATE},
    {Match::Contains, {{"notification"}}, {}, {}, NOTIFICATION},
    {Match::Contains, {{"newsletter"}}, {}, {}, NEWSLETTER},
};

// One row of the parameter test: words looked for inside a parameter name, the label stored for
// it, and the flags it adds.
struct ParamRow {
    OneOf words;
    sv param_type;
    unsigned flags;
};
// apply_parameters stops at the first row that hits. For example, "email_subject" is labelled
// "recipient", because "email" is in the first row, and SUBJECT_PARAMS is not set. The template
// and attachment rows also set the general TEMPLATE and ATTACHMENTS flags.
constexpr ParamRow EMAIL_PARAM_WORDS[] = {
    {{{"recipient", "to", "email", "address"}}, "recipient", RECIPIENT_PARAMS},
    {{{"subject", "title"}}, "subject", SUBJECT_PARAMS},
    {{{"content", "body", "message", "text", "html"}}, "content", CONTENT_PARAMS},
    {{{"template"}}, "template", TEMPLATE_PARAMS | TEMPLATE},
    {{{"attachment", "file"}}, "attachment", ATTACHMENT_PARAMS | ATTACHMENTS},
};

// The body lists of an EmailInfo, in the record's key order.
enum EmailList {
    // Indexes into f.lists. The order must match list_keys in email_info_record, which writes list
    // i under key i.
    EMAIL_OPERATIONS, TEMPLATE_OPERATIONS, VALIDATION_OPERATIONS, QUEUE_OPERATIONS, SERVICE_OPERATIONS,
    // Sizes both f.lists (through CallFindings) and list_keys.
    EMAIL_LIST_COUNT
};
static_assert(EMAIL_OPERATIONS == 0, "group hits are listed first");

// The e-mail-system groups of body calls, then the pattern tests.
constexpr Rule DJANGO_CALLS[] = {
    {"send_mail"}, {"EmailMessage"}, {"send_mass_mail"}, {"EmailMultiAlternatives"}, {"get_connection"},
    {"mail_admins"},
};
// Each table is one system's call needles. EMAIL_CALL_SIGNATURES ties a table to its system name
// and flag.
constexpr Rule FLASK_MAIL_CALLS[] = {{"mail.send"}, {"Message("}, {"Mail("}, {"mail.connect"}, {"flask_mail"}};
constexpr Rule FASTAPI_MAIL_CALLS[] = {{"FastMail"}, {"fastmail.send"}, {"MessageSchema"}, {"fastapi_mail"}};
constexpr Rule SENDGRID_CALLS[] = {{"sendgrid"}, {"sg.send"}, {"SendGridAPIClient"}, {"sg.client"}};
// The requests.post row adds a second word, so a plain requests.post is not, by that row, a
// Mailgun call.
constexpr Rule MAILGUN_CALLS[] = {{"mailgun"}, {"requests.post", Match::Contains, {{"api.mailgun.net"}}}};
constexpr Rule POSTMARK_CALLS[] = {{"postmark"}, {"PMMail"}, {"PostmarkClient"}, {"postmarker"}};
constexpr Rule AWS_SES_CALLS[] = {
    {"ses.send"}, {"boto3.client"}, {"ses.send_email"}, {"ses.send_raw_email"}, {"ses.send_bulk_templated_email"},
};
constexpr Rule SMTP_CALLS[] = {{"smtplib"}, {"SMTP("}};

// The four hosted services name SERVICE_OPERATIONS as their list. The other groups give no list
// index.
constexpr CallGroup EMAIL_CALL_SIGNATURES[] = {
    {DJANGO_CALLS, "django", DJANGO},
    {FLASK_MAIL_CALLS, "flask-mail", FLASK_MAIL},
    {FASTAPI_MAIL_CALLS, "fastapi-mail", FASTAPI_MAIL},
    {SENDGRID_CALLS, "sendgrid", SENDGRID, SERVICE_OPERATIONS},
    {MAILGUN_CALLS, "mailgun", MAILGUN, SERVICE_OPERATIONS},
    {POSTMARK_CALLS, "postmark", POSTMARK, SERVICE_OPERATIONS},
    {AWS_SES_CALLS, "aws-ses", AWS_SES, SERVICE_OPERATIONS},
    {SMTP_CALLS, "smtp", SMTP},
};

// These tables feed EMAIL_PATTERN_TESTS rather than any system group, so they never name an
// email_system.
constexpr Rule TEMPLATE_CALLS[] = {{"render_template"}, {"template.render"}};
constexpr Rule VALIDATION_CALLS[] = {{"validate_email"}, {"is_valid_email"}};
constexpr Rule QUEUE_CALLS[] = {{"queue", Match::Contains, {{"email", "mail"}}}};
constexpr Rule HTML_CALLS[] = {{"html"}, {"HTML"}};
constexpr Rule ATTACHMENT_CALLS[] = {{"attach"}, {"attachment"}};

// The second field is a list index, or -1 for none. The HTML and attachment tests only set a flag.
// The first three only fill lists, and build_email_info turns a non-empty list into TEMPLATE,
// VALIDATION or QUEUE afterwards.
constexpr PatternTest EMAIL_PATTERN_TESTS[] = {
    {TEMPLATE_CALLS, TEMPLATE_OPERATIONS},
    {VALIDATION_CALLS, VALIDATION_OPERATIONS},
    {QUEUE_CALLS, QUEUE_OPERATIONS},
    {HTML_CALLS, -1, HTML},
    {ATTACHMENT_CALLS, -1, ATTACHMENTS},
};

// One positional parameter, recorded whether or not a row of EMAIL_PARAM_WORDS named it.
struct ParamFinding {
    std::string name;
    sv param_type;  // empty: no row hit
};

// The listed names are views into the facts' call names.
struct EmailFindings : CallFindings<sv, EMAIL_LIST_COUNT> {
    // Kept as "unknown" when no branch of apply_type_rules applies, e.g. for a function gated in
    // only by a decorator or a body call.
    sv email_type = "unknown";
    // Parameter order, "self" left out.
    std::vector<ParamFinding> params;
};

// An if/else chain on the function name in which only the first branch that applies sets the type.
// For example, "handle_queue" stops at the processor branch and never reaches the queue branch.
// "validate_template" is "validation", not "template".
void apply_type_rules(sv name, EmailFindings& f) {
    auto set_type = [&](sv type, unsigned flag) {
        f.email_type = type;
        f.flags |= flag;
    };
    if (name.starts_with("send_")) {
        // Set first, so a "send_" name keeps "sender" and adds no flag unless one of the three
        // words below refines it. For example, "send_newsletter" becomes "newsletter" with
        // NEWSLETTER set.
        set_type("sender", 0);
        if (contains(name, "notification")) set_type("notification", NOTIFICATION);
        else if (contains(name, "newsletter")) set_type("newsletter", NEWSLETTER);
        else if (contains(name, "template")) set_type("template", TEMPLATE);
    } else if (name.starts_with("validate_") || name.starts_with("verify_")) {
        set_type("validation", VALIDATION);
    } else if (name.starts_with("process_") || name.starts_with("handle_")) {
        set_type("processor", 0);
    } else if (contains(name, "template")) {
        set_type("template", TEMPLATE);
    } else if (contains(name, "queue")) {
        set_type("queue", QUEUE);
    } else if (contains(name, "newsletter") || contains(name, "subscription")) {
        set_type("newsletter", NEWSLETTER);
    } else if (contains(name, "notification") || contains(name, "notify")) {
        set_type("notification", NOTIFICATION);
    }
}

// Called once per decorator. Flags from all decorators accumulate, while a later decorator whose
// row names a system replaces the system an earlier one set.
void apply_decorator(sv name, EmailFindings& f) {
    const DecoratorRow* row = first_decorator_row(name, EMAIL_SYSTEM_DECORATORS);
    if (!row) return;
    if (!row->system.empty()) f.system = row->system;
    f.flags |= row->flags;
}

// Parameters from positional_parameter_names only. Each surviving name is moved into the finding,
// which is why `name` is taken by non-const reference.
void apply_parameters(py::handle node, EmailFindings& f) {
    for (std::string& name : positional_parameter_names(node)) {
        if (name == "self") continue;
        ParamFinding p{std::move(name), {}};
        for (const ParamRow& row : EMAIL_PARAM_WORDS) {
            if (!row.words.hit(p.name, Match::Contains)) continue;
            p.param_type = row.param_type;
            f.flags |= row.flags;
            // A content parameter whose name holds "html" also marks HTML content. For example,
            // "html_body" is labelled "content" and sets both CONTENT_PARAMS and HTML.
            if (row.flags & CONTENT_PARAMS && contains(p.name, "html")) f.flags |= HTML;
            break;
        }
        f.params.push_back(std::move(p));
    }
}

// Each parameter becomes a dict with "name". "param_type" is added only when a row labelled it.
py::object email_param_records(const std::vector<ParamFinding>& params) {
    py::object list = new_list();
    for (const ParamFinding& p : params) {
        py::object rec = new_dict();
        set_text(rec, key<"name">(), p.name);
        if (!p.param_type.empty()) set_text(rec, key<"param_type">(), p.param_type);
        append(list, rec);
    }
    return list;
}

py::object email_info_record(const EmailFindings& f) {
    // Built once, on the first call, and kept for the life of the process. Position must track
    // EmailFlag bit order.
    static PyObject* const flag_keys[EMAIL_FLAG_COUNT] = {
        key<"is_django_email">(),      key<"is_flask_mail">(),        key<"is_fastapi_mail">(),
        key<"is_sendgrid">(),          key<"is_mailgun">(),           key<"is_postmark">(),
        key<"is_aws_ses">(),           key<"is_smtp">(),              key<"is_template_email">(),
        key<"is_notification">(),      key<"is_newsletter">(),        key<"is_email_validation">(),
        key<"is_async_email">(),       key<"has_attachments">(),      key<"has_html_content">(),
        key<"has_email_queue">(),      key<"has_recipient_params">(), key<"has_subject_params">(),
        key<"has_content_params">(),   key<"has_template_params">(),  key<"has_attachment_params">(),
    };
    // Position must track EmailList.
    static PyObject* const list_keys[EMAIL_LIST_COUNT] = {
        key<"email_operations">(), key<"template_operations">(), key<"validation_operations">(),
        key<"queue_operations">(), key<"service_operations">(),
    };
    py::object info = new_dict();
    set_text(info, key<"email_system">(), f.system);
    set_text(info, key<"email_type">(), f.email_type);
    write_flag_bits(info, flag_keys, f.flags);
    set(info, key<"email_params">(), email_param_records(f.params));
    write_text_lists(info, list_keys, f.lists);
    return info;
}

// Fills one EmailFindings in a fixed order: async flag, name rules, decorators, parameters, body
// calls. The final three checks run last because they read the lists the body scan fills.
py::object build_email_info(const FunctionFacts& facts) {
    EmailFindings f;
    if (facts.is_async) f.flags |= ASYNC;
    apply_type_rules(facts.name, f);
    for (const DecoratorFact& d : facts.decorators) apply_decorator(d.name, f);
    apply_parameters(facts.node, f);
    // The body scan walks the statements the gate walked, and looks at calls only.
    for (const StatementValueName& v : facts.branch_values)
        if (v.is_call) f.classify(v.name, EMAIL_CALL_SIGNATURES, EMAIL_PATTERN_TESTS);
    // These flags come only from the lists, so they are set after the scan has finished, not
    // during classify.
    if (!f.lists[TEMPLATE_OPERATIONS].empty()) f.flags |= TEMPLATE;
    if (!f.lists[VALIDATION_OPERATIONS].empty()) f.flags |= VALIDATION;
    if (!f.lists[QUEUE_OPERATIONS].empty()) f.flags |= QUEUE;
    return email_info_record(f);
}

}  // namespace

// The three tests short-circuit left to right, and the findings are built only when one passes.
// Otherwise info stays empty and write_outcome writes the false outcome.
void detect_email_use(const FunctionFacts& facts, py::handle record) {
    bool found = decorator_gate(facts.decorators, EMAIL_DECORATORS, EMAIL_DECORATOR_MARKERS) ||
                 any_rule(facts.name, EMAIL_NAME_RULES) || has_email_calls(facts.branch_values);
    py::object info;
    if (found) info = build_email_info(facts);
    write_outcome(record, key<"email_info">(), key<"is_email">(), info);
}

}  // namespace qv
