// Flask use told from a function's decorators; once found, the decorators
// classify it and two body scans collect its responses and request reads.
#include "detectors/flask_detector.hpp"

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

// Decorator names hold no ".": the dotted entries are kept as written but
// never match.
constexpr std::array<sv, 100> FLASK_DECORATORS = {
    "app.route", "route", "app.before_request", "before_request", "app.after_request", "after_request",
    "app.teardown_request", "teardown_request", "app.before_first_request", "before_first_request",
    "app.teardown_appcontext", "teardown_appcontext", "app.context_processor", "context_processor",
    "app.template_filter", "template_filter", "app.template_global", "template_global",
    "app.template_test", "template_test", "app.url_defaults", "url_defaults",
    "app.url_value_preprocessor", "url_value_preprocessor", "app.errorhandler", "errorhandler",
    "bp.route", "blueprint.route", "bp.before_request", "blueprint.before_request",
    "bp.after_request", "blueprint.after_request", "bp.teardown_request", "blueprint.teardown_request",
    "bp.before_app_request", "blueprint.before_app_request", "bp.after_app_request",
    "blueprint.after_app_request", "bp.teardown_app_request", "blueprint.teardown_app_request",
    "bp.context_processor", "blueprint.context_processor", "bp.app_context_processor",
    "blueprint.app_context_processor", "bp.errorhandler", "blueprint.errorhandler",
    "bp.app_errorhandler", "blueprint.app_errorhandler", "api.route", "marshal_with", "expect",
    "ns.route", "namespace.route", "api.doc", "ns.doc", "namespace.doc", "api.expect", "ns.expect",
    "namespace.expect", "api.marshal_with", "ns.marshal_with", "namespace.marshal_with",
    "api.marshal_list_with", "ns.marshal_list_with", "namespace.marshal_list_with", "api.response",
    "ns.response", "namespace.response", "api.param", "ns.param", "namespace.param", "api.produces",
    "ns.produces", "namespace.produces", "api.consumes", "ns.consumes", "namespace.consumes",
    "api.deprecated", "ns.deprecated", "namespace.deprecated", "api.hide", "ns.hide", "namespace.hide",
    "api.vendor", "ns.vendor", "namespace.vendor",
    // authentication
    "login_required", "fresh_login_required", "permission_required", "identity_required",
    "auth_required", "roles_required", "roles_accepted", "jwt_required", "fresh_jwt_required",
    "verify_jwt_in_request",
    // caching
    "cache.cached", "cached", "cache.memoize", "memoize",
};

// Substring markers handed to decorator_gate with the exact list. For example, any decorator whose
// name contains "flask" or "blueprint" passes.
constexpr std::array<sv, 6> FLASK_DECORATOR_MARKERS = {
    ".route", "flask", "blueprint", "api.", "ns.", "namespace.",
};

// Bits collected by classify_decorators from FLASK_DECORATOR_RULES and written as the booleans in
// flask_info.
enum FlaskFlag : unsigned { ApiEndpoint = 1, RestfulResource = 2, RestxResource = 4, AuthRequired = 8, CacheEnabled = 16 };

// An exact-name row that sets only the route kind.
constexpr DecoratorRule route_type(sv needle, sv kind) { return {needle, Match::Exact, kind}; }
// An exact-name row that leaves the kind unset, stores the auth label as the outcome's detail and
// sets AuthRequired. The detail becomes auth_type in flask_info.
constexpr DecoratorRule auth(sv needle, sv auth_type) {
    return {needle, Match::Exact, {}, auth_type, AuthRequired};
}

// Per decorator, the first row that matches applies.
constexpr DecoratorRule FLASK_DECORATOR_RULES[] = {
    {"route", Match::Contains, "http_endpoint", {}, 0, true},
    route_type("before_request", "before_request"),
    route_type("app.before_request", "before_request"),
    route_type("bp.before_request", "before_request"),
    route_type("after_request", "after_request"),
    route_type("app.after_request", "after_request"),
    route_type("bp.after_request", "after_request"),
    route_type("teardown_request", "teardown_request"),
    route_type("app.teardown_request", "teardown_request"),
    route_type("bp.teardown_request", "teardown_request"),
    route_type("before_first_request", "before_first_request"),
    route_type("app.before_first_request", "before_first_request"),
    {"errorhandler", Match::Contains, "error_handler"},
    route_type("template_filter", "template_filter"),
    route_type("app.template_filter", "template_filter"),
    route_type("template_global", "template_global"),
    route_type("app.template_global", "template_global"),
    route_type("template_test", "template_test"),
    route_type("app.template_test", "template_test"),
    route_type("context_processor", "context_processor"),
    route_type("app.context_processor", "context_processor"),
    route_type("bp.context_processor", "context_processor"),
    route_type("url_defaults", "url_defaults"),
    route_type("app.url_defaults", "url_defaults"),
    route_type("url_value_preprocessor", "url_value_preprocessor"),
    route_type("app.url_value_preprocessor", "url_value_preprocessor"),
    {"marshal_with", Match::Exact, {}, {}, RestfulResource | ApiEndpoint},
    {"expect", Match::Exact, {}, {}, RestfulResource | ApiEndpoint},
    {"ns.", Match::Contains, {}, {}, RestxResource | ApiEndpoint},
    {"namespace.", Match::Contains, {}, {}, RestxResource | ApiEndpoint},
    {"api.", Match::Contains, {}, {}, RestxResource | ApiEndpoint},
    auth("login_required", "login"),
    auth("fresh_login_required", "login"),
    auth("jwt_required", "jwt"),
    auth("fresh_jwt_required", "jwt"),
    auth("verify_jwt_in_request", "jwt"),
    auth("permission_required", "permission"),
    auth("identity_required", "permission"),
    auth("auth_required", "role"),
    auth("roles_required", "role"),
    auth("roles_accepted", "role"),
    {"cached", Match::Contains, {}, {}, CacheEnabled},
    {"memoize", Match::Contains, {}, {}, CacheEnabled},
};

// Substrings of a called function's dotted name; the first hit labels the response.
constexpr Labelled FLASK_RESPONSE_MARKERS[] = {
    {"render_template", "template"}, {"redirect", "redirect"}, {"url_for", "url_for"},
    {"jsonify", "json"},             {"make_response", "response"}, {"abort", "abort"},
    {"send_file", "file"},           {"send_from_directory", "file"},
};

// Labels a call by the first marker its function's dotted name contains. For example,
// flask.jsonify gives "json". For redirect(url_for(...)) only the outer func is read, giving
// "redirect".
std::optional<sv> call_response_label(py::handle call) {
    return first_label(dotted_name(attr(call, key<"func">())), FLASK_RESPONSE_MARKERS, Match::Contains);
}

// Tuples cover the (body, status) return form. Any other kind, a bare return included, adds
// nothing.
std::optional<sv> returned_response_label(py::handle value) {
    switch (kind_of(value)) {
        case Kind::Call: return call_response_label(value);
        case Kind::Tuple: return "tuple";
        case Kind::Dict: return "dict";
        case Kind::Str:
        case Kind::Constant: return "string";
        default: return std::nullopt;  // a bare return's None included
    }
}

// Response kinds of returned values and of call statements (abort(404),
// r = jsonify(...)), through the branches of if/for/while/try.
std::vector<sv> response_types(py::handle body) {
    // Labels in the order the statements are visited, with repeats kept.
    std::vector<sv> out;
    auto add = [&](std::optional<sv> label) {
        if (label) out.push_back(*label);
    };
    each_branch_statement(body, [&](py::handle stmt) {
        switch (kind_of(stmt)) {
            case Kind::Return: add(returned_response_label(attr(stmt, key<"value">()))); break;
            case Kind::Expr:
            case Kind::Assign: {
                py::object value = attr(stmt, key<"value">());
                if (kind_of(value) == Kind::Call) add(call_response_label(value));
                break;
            }
            default: break;
        }
    });
    return out;
}

// `request.<name>` as a whole expression: the attribute name.
void request_attribute(py::handle node, std::vector<std::string>& out) {
    // Only a one-level read on a plain name is taken. For example, request.json gives "json", but
    // request.form.x does not, since its value is itself an attribute.
    py::object value = attr_opt(node, key<"value">());
    if (!value || kind_of(value) != Kind::Name) return;
    py::object id = attr_opt(value, key<"id">());
    if (!id || text_view(id) != sv("request")) return;
    py::object name = attr_opt(node, key<"attr">());
    if (!name) return;
    if (auto t = text_view(name)) out.emplace_back(*t);
}

// Statements whose whole value is an attribute read on the name `request`,
// anywhere in the blocks of the body, nested definitions included.
std::vector<std::string> request_attributes(py::handle body) {
    // A missing or non-list body yields an empty list. Only a statement whose whole value is an
    // attribute counts. request.args.get("x") is a call and request.form["x"] is a subscript, so
    // neither is recorded.
    std::vector<std::string> out;
    if (!is_list(body)) return out;
    auto visit = [&](py::handle node) {
        switch (kind_of(node)) {
            case Kind::Expr:
            case Kind::Assign:
                if (py::object value = attr_opt(node, key<"value">()); value && kind_of(value) == Kind::Attribute)
                    request_attribute(value, out);
                return true;
            default: return false;
        }
    };
    for (Py_ssize_t i = 0; i < list_size(body); ++i) each_block_node(list_item(body, i), visit);
    return out;
}

// Both scans read the same body node. blueprint_name takes the text before the first "." of the
// last decorator that holds "bp." or "blueprint.". http_methods, error_codes, api_models and
// api_doc are always empty, and route_path and cache_timeout are always None.
py::object flask_info(const FunctionFacts& facts) {
    sv blueprint_name;
    RuleOutcome rules = classify_decorators(facts.decorators, FLASK_DECORATOR_RULES, [&](sv name) {
        if (contains_any(name, {"bp.", "blueprint."})) blueprint_name = name.substr(0, name.find('.'));
    });
    std::vector<sv> responses = response_types(attr(facts.node, key<"body">()));
    std::vector<std::string> request_reads = request_attributes(attr(facts.node, key<"body">()));

    py::object info = new_dict();
    set_text(info, key<"route_type">(), rules.kind);
    set(info, key<"http_methods">(), new_list());
    set(info, key<"route_path">(), none());
    set(info, key<"blueprint_name">(), text_or_none(blueprint_name));
    set_bool(info, key<"is_api_endpoint">(), rules.has(ApiEndpoint));
    set_bool(info, key<"is_restful_resource">(), rules.has(RestfulResource));
    set_bool(info, key<"is_restx_resource">(), rules.has(RestxResource));
    set_bool(info, key<"auth_required">(), rules.has(AuthRequired));
    set(info, key<"auth_type">(), text_or_none(rules.detail));
    set_bool(info, key<"cache_enabled">(), rules.has(CacheEnabled));
    set(info, key<"cache_timeout">(), none());
    set(info, key<"error_codes">(), new_list());
    set(info, key<"api_models">(), new_dict());
    set(info, key<"api_doc">(), new_dict());
    set(info, key<"request_methods">(), text_list(request_reads));
    set(info, key<"response_types">(), text_list(responses));
    return info;
}

}  // namespace

// Flask details are built only when decorator_gate passes on the decorators, whatever the
// function's name or body.
void detect_flask_view(const FunctionFacts& facts, py::handle record) {
    py::object info;
    if (decorator_gate(facts.decorators, FLASK_DECORATORS, FLASK_DECORATOR_MARKERS)) info = flask_info(facts);
    write_outcome(record, key<"flask_info">(), key<"is_flask">(), info);
}

}  // namespace qv
