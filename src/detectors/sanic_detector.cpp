// Sanic use: the decorator form classifies route-like decorators and scans
// the body for responses, request reads and asynchronous calls; the body
// form looks at other decorator names and at the calls of the body's own
// statements.
#include "detectors/sanic_detector.hpp"

#include "host/dotted_name.hpp"
#include "detectors/detector_shape.hpp"
#include "text/text_match.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// ---------------------------------------------------------------------------
// Decorator form

// Decorator names hold no ".": the dotted entries are kept as written but
// never match.
constexpr std::array<sv, 52> SANIC_DECORATORS = {
    "app.get", "get", "app.post", "post", "app.put", "put", "app.delete", "delete", "app.patch", "patch",
    "app.head", "head", "app.options", "options", "app.trace", "trace", "bp.get", "bp.post", "bp.put",
    "bp.delete", "bp.patch", "bp.head", "bp.options", "bp.trace", "blueprint.get", "blueprint.post",
    "blueprint.put", "blueprint.delete", "blueprint.patch", "blueprint.head", "blueprint.options",
    "blueprint.trace", "app.websocket", "websocket", "bp.websocket", "blueprint.websocket",
    "app.middleware", "middleware", "app.listener", "listener", "app.before_server_start",
    "before_server_start", "app.after_server_start", "after_server_start", "app.before_server_stop",
    "before_server_stop", "app.after_server_stop", "after_server_stop", "app.exception", "exception",
    "app.static", "static",
};
// Decorator names hold no dots, so "sanic" is the only entry here that a substring test can find
// in one.
constexpr std::array<sv, 4> SANIC_DECORATOR_MARKERS = {"app.", "bp.", "blueprint.", "sanic"};

// Each value is a distinct bit, so rules.has can test each one on its own for its is_* key.
enum SanicFlag : unsigned { Websocket = 1, Middleware = 2, Listener = 4, ExceptionHandler = 8 };

// Per decorator, the first row that matches applies.
constexpr DecoratorRule SANIC_ROUTE_WORDS[] = {
    http_endpoint_rule("get", "GET"),
    http_endpoint_rule("post", "POST"),
    http_endpoint_rule("put", "PUT"),
    http_endpoint_rule("delete", "DELETE"),
    http_endpoint_rule("patch", "PATCH"),
    http_endpoint_rule("head", "HEAD"),
    http_endpoint_rule("options", "OPTIONS"),
    http_endpoint_rule("trace", "TRACE"),
    {"websocket", Match::Contains, "websocket", {}, Websocket, true},
    {"middleware", Match::Contains, "middleware", {}, Middleware},
    {"listener", Match::Contains, "listener", {}, Listener},
    {"before_server", Match::Contains, "listener", {}, Listener},
    {"after_server", Match::Contains, "listener", {}, Listener},
    {"exception", Match::Contains, "exception_handler", {}, ExceptionHandler},
    {"static", Match::Contains, "static_files"},
};

// Substrings of a returned call's dotted name; the hit is itself the label.
constexpr std::array<sv, 5> SANIC_RESPONSE_MARKERS = {"json", "text", "html", "file", "redirect"};

constexpr Labelled SANIC_REQUEST_SOURCES[] = {
    {"request.json", "json"}, {"request.form", "form"}, {"request.args", "args"}, {"request.files", "files"},
};

// Parameters whose annotation text names a Request.
std::vector<std::string> request_parameters(py::handle node) {
    std::vector<std::string> out;
    each_plain_parameter(node, [&](py::handle p) {
        py::object annotation = attr_opt(p, key<"annotation">());
        // Parameters with no annotation, or whose annotation field is None, are left out.
        if (!annotation || is_none(annotation)) return;
        // The test is a substring search on the str() text of the annotation node, which str_of
        // gets by running that object's __str__.
        if (!contains(str_of(annotation), "Request")) return;
        // keep holds the arg string, so the view that attr_text returns stays valid until
        // emplace_back copies it into an owned std::string.
        py::object keep;
        out.emplace_back(attr_text(p, key<"arg">(), keep));
    });
    return out;
}

// A call is labelled by the first response marker its callee's dotted name contains, so
// response.json(...) gives "json"; a dict display gives "dict".
std::optional<sv> returned_response_label(py::handle value) {
    switch (kind_of(value)) {
        case Kind::Call: {
            std::string d = dotted_name(attr(value, key<"func">()));
            if (auto i = first_hit(d, SANIC_RESPONSE_MARKERS, Match::Contains)) return SANIC_RESPONSE_MARKERS[*i];
            return std::nullopt;
        }
        case Kind::Dict: return "dict";
        // Any constant, not only text, is labelled "string": return None parses to a Constant and
        // so gives "string".
        case Kind::Str:
        case Kind::Constant: return "string";
        default: return std::nullopt;
    }
}

// The first two lists view labels in the constant tables, which live for the whole program;
// async_operations owns its strings because each dotted name is built afresh for each call.
struct BodyFindings {
    std::vector<sv> responses;
    std::vector<sv> request_sources;
    std::vector<std::string> async_operations;
};

// Only return, expression and plain assignment statements are examined; each hit is appended in
// walk order, so a label can appear more than once.
BodyFindings scan_body(py::handle body) {
    BodyFindings out;
    each_branch_statement(body, [&](py::handle stmt) {
        switch (kind_of(stmt)) {
            case Kind::Return:
                if (auto label = returned_response_label(attr(stmt, key<"value">()))) out.responses.push_back(*label);
                break;
            case Kind::Expr:
            case Kind::Assign: {
                py::object value = attr(stmt, key<"value">());
                // Only a value that is itself a call counts: in x = await request.json() the value
                // is an Await node, so that statement adds nothing.
                if (kind_of(value) != Kind::Call) break;
                std::string d = dotted_name(attr(value, key<"func">()));
                if (contains(d, "request."))
                    if (auto label = first_label(d, SANIC_REQUEST_SOURCES, Match::Contains))
                        out.request_sources.push_back(*label);
                // A dotted name holds only identifiers, so this fires on names such as
                // asyncio.sleep, whose text contains "async"; d is moved only after its last read.
                if (contains_any(d, {"await", "async"})) out.async_operations.push_back(std::move(d));
                break;
            }
            default: break;
        }
    });
    return out;
}

// Decorator rules give the route kind, method and flags, the signature gives body_params, and the
// body scan gives responses, request sources and async calls; route_path, listener_event and
// middleware_type stay None.
py::object sanic_route_info(const FunctionFacts& facts) {
    sv blueprint_name;
    // On a bp. or blueprint. prefix, blueprint_name gets the literal "blueprint", never the
    // blueprint's own name; otherwise it stays empty.
    RuleOutcome rules = classify_decorators(facts.decorators, SANIC_ROUTE_WORDS, [&](sv name) {
        if (name.starts_with("bp.") || name.starts_with("blueprint.")) blueprint_name = "blueprint";
    });
    std::vector<std::string> body_params = request_parameters(facts.node);
    BodyFindings body = scan_body(attr(facts.node, key<"body">()));

    py::object info = new_dict();
    set_text(info, key<"route_type">(), rules.kind);
    set(info, key<"http_method">(), text_or_none(rules.detail));
    set(info, key<"route_path">(), none());
    set(info, key<"blueprint_name">(), text_or_none(blueprint_name));
    // Each decorator is settled by its first matching row, so before_server_start reaches the
    // before_server row and sets Listener, and a decorator named exception sets ExceptionHandler.
    set_bool(info, key<"is_websocket">(), rules.has(Websocket));
    set_bool(info, key<"is_middleware">(), rules.has(Middleware));
    set_bool(info, key<"is_listener">(), rules.has(Listener));
    set_bool(info, key<"is_exception_handler">(), rules.has(ExceptionHandler));
    set(info, key<"listener_event">(), none());
    set(info, key<"exception_types">(), new_list());
    set(info, key<"middleware_type">(), none());
    set(info, key<"path_params">(), new_list());
    set(info, key<"query_params">(), new_list());
    set(info, key<"body_params">(), text_list(body_params));
    set(info, key<"response_types">(), text_list(body.responses));
    set(info, key<"request_methods">(), text_list(body.request_sources));
    set(info, key<"async_operations">(), text_list(body.async_operations));
    // is_async comes from the facts, not from async_operations, so an async def with no matching
    // calls still reports True.
    set_bool(info, key<"is_async">(), facts.is_async);
    return info;
}

// ---------------------------------------------------------------------------
// Body form

constexpr std::array<sv, 19> ROUTE_DECORATOR_NAMES = {
    "app.route", "app.get", "app.post", "app.put", "app.delete", "app.patch", "app.head", "app.options",
    "bp.route", "bp.get", "bp.post", "bp.put", "bp.delete", "bp.patch", "bp.head", "bp.options",
    "authorized", "inject", "validate",
};
// These substrings widen the exact list: a decorator named inject_session or login_authorized
// counts through "inject" or "authorized".
constexpr std::array<sv, 6> ROUTE_DECORATOR_MARKERS = {"sanic", ".route", ".get", ".post", "authorized", "inject"};

// A call name never holds "(": the entries ending in one are kept as written
// but never match.
constexpr std::array<sv, 14> SANIC_BODY_MARKERS = {
    "sanic.", "Sanic(", "Blueprint(", "response.json(", "response.text(", "response.html(",
    "response.file(", "response.redirect(", "request.json", "request.form", "request.files",
    "request.args", "request.headers", "request.cookies",
};

// The first matching pair wins for each decorator name, so app.post gives "POST", while a route
// decorator such as authorized gives no method.
constexpr Labelled SANIC_METHOD_MARKERS[] = {
    {".get", "GET"},     {".post", "POST"},       {".put", "PUT"},   {".delete", "DELETE"},
    {".patch", "PATCH"}, {".head", "HEAD"}, {".options", "OPTIONS"},
};

bool is_route_decorator(sv name) {
    return any_hit(name, ROUTE_DECORATOR_NAMES, Match::Exact) || any_hit(name, ROUTE_DECORATOR_MARKERS, Match::Contains);
}

// Opens on the first route decorator, or else on the first top-level call that contains a body
// marker, such as request.headers.get.
bool sanic_handler_gate(const FunctionFacts& facts) {
    for (const DecoratorFact& d : facts.decorators)
        if (is_route_decorator(d.name)) return true;
    for (const std::string& call : facts.top_level_calls)
        if (any_hit(call, SANIC_BODY_MARKERS, Match::Contains)) return true;
    return false;
}

// methods gets one entry per route decorator that names a verb, so two get decorators give GET
// twice.
py::object sanic_handler_info(const FunctionFacts& facts) {
    bool route_handler = false, uses_blueprint = false;
    std::vector<sv> methods;
    for (const DecoratorFact& d : facts.decorators) {
        if (!is_route_decorator(d.name)) continue;
        route_handler = true;
        if (auto method = first_label(d.name, SANIC_METHOD_MARKERS, Match::Contains)) methods.push_back(*method);
        // Only the substring "bp." sets uses_blueprint here.
        if (contains(d.name, "bp.")) uses_blueprint = true;
    }
    std::vector<sv> request_ops, response_ops;
    for (const std::string& call : facts.top_level_calls) {
        // A call containing both "request." and "response." is filed under request operations
        // only.
        if (contains(call, "request.")) request_ops.push_back(call);
        else if (contains(call, "response.")) response_ops.push_back(call);
    }

    py::object info = new_dict();
    set_bool(info, key<"is_route_handler">(), route_handler);
    set(info, key<"http_methods">(), text_list(methods));
    set(info, key<"route_path">(), none());
    set_bool(info, key<"is_async">(), facts.is_async);
    set_bool(info, key<"uses_blueprint">(), uses_blueprint);
    // Always False in this form: no decorator or call sets it.
    set_bool(info, key<"has_middleware">(), false);
    set(info, key<"request_operations">(), text_list(request_ops));
    set(info, key<"response_operations">(), text_list(response_ops));
    return info;
}

}  // namespace

void detect_sanic_route(const FunctionFacts& facts, py::handle record) {
    py::object info;
    if (decorator_gate(facts.decorators, SANIC_DECORATORS, SANIC_DECORATOR_MARKERS)) info = sanic_route_info(facts);
    write_outcome(record, key<"sanic_info">(), key<"is_sanic">(), info);
}

void detect_sanic_handler(const FunctionFacts& facts, py::handle record) {
    py::object info;
    // When the gate stays shut, info stays null, and write_outcome receives it as the not-found
    // case.
    if (sanic_handler_gate(facts)) info = sanic_handler_info(facts);
    write_outcome(record, key<"sanic_info">(), key<"is_sanic">(), info);
}

}  // namespace qv
