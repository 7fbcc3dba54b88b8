// FastAPI use told from a function's decorators; once found, the decorators
// classify it and its parameters, return annotation and body are described.
#include "detectors/fastapi_detector.hpp"

#include "host/dotted_name.hpp"
#include "detectors/detector_shape.hpp"
#include "text/text_match.hpp"
#include "text/unicode_text.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// Decorator names hold no ".": the dotted entries are kept as written but
// never match.
constexpr std::array<sv, 34> FASTAPI_DECORATORS = {
    "app.get", "get", "app.post", "post", "app.put", "put", "app.delete", "delete", "app.patch", "patch",
    "app.head", "head", "app.options", "options", "app.trace", "trace", "router.get", "router.post",
    "router.put", "router.delete", "router.patch", "router.head", "router.options", "router.trace",
    "app.websocket", "websocket", "router.websocket", "app.middleware", "middleware", "app.on_event",
    "on_event", "app.exception_handler", "exception_handler", "Depends",
};
// Tried only on a name that contains "app.".
constexpr std::array<sv, 9> FASTAPI_APP_MARKERS = {
    "get", "post", "put", "delete", "patch", "head", "options", "trace", "websocket",
};
// Substring markers tried on every decorator after the exact list and the "app." test. For
// example, any name containing "fastapi" passes.
constexpr std::array<sv, 2> FASTAPI_GATE_MARKERS = {"router.", "fastapi"};

// Bits OR'd into the RuleOutcome by classify_decorators and read back with rules.has in
// fastapi_info and its middleware branch.
enum FastapiFlag : unsigned { Websocket = 1, Middleware = 2, EventHandler = 4, ExceptionHandler = 8 };

// Per decorator, the first row that matches applies.
constexpr DecoratorRule FASTAPI_ROUTE_WORDS[] = {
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
    {"on_event", Match::Contains, "event_handler", {}, EventHandler},
    {"exception_handler", Match::Contains, "exception_handler", {}, ExceptionHandler},
    // Its dependency name would come from the decorator's arguments.
    {"Depends", Match::Exact},
};

// Where a parameter is reported: path_params, query_params or body_params.
enum class ParamPlace { Path, Query, Body };
// Looked for as substrings of an annotation's text, first hit only. Text holding both "Path" and
// "Query" counts as path. "Form" and "File" both go to the body list.
constexpr struct {
    sv needle;
    ParamPlace place;
} FASTAPI_PARAM_MARKERS[] = {
    {"Path", ParamPlace::Path}, {"Query", ParamPlace::Query}, {"Body", ParamPlace::Body},
    {"Form", ParamPlace::Body}, {"File", ParamPlace::Body},
};

// Compared exactly with the id of a bare-name annotation in dependencies(), so a dotted or
// subscripted annotation never matches.
constexpr std::array<sv, 11> FASTAPI_DEPENDENCY_TYPES = {
    "Request", "Response", "HTTPException", "Depends", "Security", "HTTPBearer", "HTTPBasic",
    "APIKeyHeader", "APIKeyQuery", "APIKeyCookie", "OAuth2PasswordBearer",
};

// The first hit is itself the label.
constexpr std::array<sv, 7> FASTAPI_RESPONSE_CLASSES = {
    "JSONResponse", "PlainTextResponse", "HTMLResponse", "RedirectResponse", "FileResponse",
    "StreamingResponse", "Response",
};

// True when the text holds a model word, or starts with an upper-case letter and holds none of the
// four primitive names. For example, "UserIn" is true and "int" is false.
bool is_model_type_name(sv t) {
    if (contains_any(t, {"BaseModel", "Schema", "Model"})) return true;
    return unicode::starts_upper(t) && !contains_any(t, {"str", "int", "float", "bool"});
}

// Accepts the usual suffixes first and then falls back to the model test. For example, "UserOut"
// passes by the upper-case rule even without a suffix.
bool is_response_model_name(sv t) {
    return t.ends_with("Response") || t.ends_with("Model") || t.ends_with("Schema") || is_model_type_name(t);
}

// Tests each decorator three ways and returns on the first pass. FastAPI handling depends only on
// decorators, never on the function name or body.
bool fastapi_gate(const std::vector<DecoratorFact>& decorators) {
    for (const DecoratorFact& d : decorators) {
        if (any_hit(d.name, FASTAPI_DECORATORS, Match::Exact)) return true;
        if (contains(d.name, "app.") && any_hit(d.name, FASTAPI_APP_MARKERS, Match::Contains)) return true;
        if (any_hit(d.name, FASTAPI_GATE_MARKERS, Match::Contains)) return true;
    }
    return false;
}

// annotation holds the argument's annotation attribute as-is, which may be None.
struct Parameter {
    std::string name;
    py::object annotation;
};

// each_plain_parameter decides which parameters are visited.
std::vector<Parameter> plain_parameters(py::handle node) {
    std::vector<Parameter> out;
    each_plain_parameter(node, [&](py::handle p) {
        py::object keep;
        // keep holds the Python string that attr_text's view points into. The view is copied into
        // a std::string before keep goes out of scope.
        out.push_back({std::string(attr_text(p, key<"arg">(), keep)), attr(p, key<"annotation">())});
    });
    return out;
}

struct ParameterPlaces {
    std::vector<sv> path, query, body, models;
};

// Where each annotated parameter goes, by the words of its annotation text.
ParameterPlaces parameter_places(const std::vector<Parameter>& params) {
    ParameterPlaces out;
    for (const Parameter& p : params) {
        if (is_none(p.annotation)) continue;
        std::string t = str_of(p.annotation);
        std::optional<ParamPlace> place;
        for (const auto& m : FASTAPI_PARAM_MARKERS)
            if (contains(t, m.needle)) {
                place = m.place;
                break;
            }
        if (place == ParamPlace::Path) out.path.push_back(p.name);
        else if (place == ParamPlace::Query) out.query.push_back(p.name);
        else if (place == ParamPlace::Body) out.body.push_back(p.name);
        else if (is_model_type_name(t)) {
            out.models.push_back(p.name);
            out.body.push_back(p.name);
        }
    }
    return out;
}

// {"type": "Depends", "function": D} for a Depends(...) annotation, {"type": N}
// for an annotation naming one of the dependency types.
py::object dependencies(const std::vector<Parameter>& params) {
    py::object list = new_list();
    for (const Parameter& p : params) {
        switch (kind_of(p.annotation)) {
            case Kind::Call: {
                // A call node without a func attribute is passed over rather than treated as an
                // error.
                py::object func = attr_opt(p.annotation, key<"func">());
                if (!func) break;
                std::string d = dotted_name(func);
                if (!contains(d, "Depends")) break;
                py::object dep = new_dict();
                set_text(dep, key<"type">(), "Depends");
                set_text(dep, key<"function">(), d);
                append(list, dep);
                break;
            }
            case Kind::Name: {
                py::object keep;
                sv id = attr_text(p.annotation, key<"id">(), keep);
                if (!any_hit(id, FASTAPI_DEPENDENCY_TYPES, Match::Exact)) break;
                py::object dep = new_dict();
                set_text(dep, key<"type">(), id);
                append(list, dep);
                break;
            }
            default: break;
        }
    }
    return list;
}

struct ResponseModel {
    std::string name;
    sv source;
};

// The model a return annotation names: a name, or the innermost one-argument
// subscript's name (List[UserOut], Optional[UserOut]).
void annotation_response_model(py::handle returns, std::vector<ResponseModel>& out) {
    py::object node = borrow(returns.ptr());
    ChainWalk chain;
    while (kind_of(node) == Kind::Subscript) {
        chain.step(node);
        node = attr(node, key<"slice">());
    }
    if (kind_of(node) != Kind::Name) return;
    py::object keep;
    sv id = attr_text(node, key<"id">(), keep);
    if (is_response_model_name(id)) out.push_back({std::string(id), "return_annotation"});
}

// Collects candidates from the return annotation first, then from return statements in body order.
// The same name can therefore appear twice, with different sources.
std::vector<ResponseModel> response_models(py::handle node) {
    std::vector<ResponseModel> out;
    if (py::object returns = attr_opt(node, key<"returns">()); returns && !is_none(returns))
        annotation_response_model(returns, out);
    py::object body = attr_opt(node, key<"body">());
    // A missing or non-list body leaves only the annotation's candidate.
    if (!is_list(body)) return out;
    // Returned names and attribute chains anywhere in the body's blocks.
    auto visit = [&](py::handle stmt) {
        if (kind_of(stmt) != Kind::Return) return false;
        std::string d = dotted_name(attr(stmt, key<"value">()));
        if (is_response_model_name(d)) out.push_back({std::move(d), "return_statement"});
        return true;
    };
    for (Py_ssize_t i = 0; i < list_size(body); ++i) each_block_node(list_item(body, i), visit);
    return out;
}

py::object response_model_list(const std::vector<ResponseModel>& models) {
    py::object list = new_list();
    for (const ResponseModel& m : models) {
        py::object rec = new_dict();
        set_text(rec, key<"name">(), m.name);
        set_text(rec, key<"source">(), m.source);
        append(list, rec);
    }
    return list;
}

// Built only for a middleware-flagged function. is_valid_middleware needs parameters named exactly
// "request" and "call_next". patterns gets one entry per expression or assignment statement whose
// value's dotted name mentions call_next.
py::object middleware_analysis(py::handle node, const std::vector<Parameter>& params) {
    py::object analysis = new_dict();
    bool has_request = false, has_call_next = false;
    for (const Parameter& p : params) {
        has_request = has_request || p.name == "request";
        has_call_next = has_call_next || p.name == "call_next";
    }
    std::vector<sv> patterns;
    if (py::object body = attr_opt(node, key<"body">()); is_list(body)) {
        auto visit = [&](py::handle stmt) {
            Kind k = kind_of(stmt);
            if (k != Kind::Expr && k != Kind::Assign) return false;
            if (contains(dotted_name(attr(stmt, key<"value">())), "call_next"))
                patterns.push_back(k == Kind::Expr ? "call_next_invocation" : "response_modification");
            return true;
        };
        for (Py_ssize_t i = 0; i < list_size(body); ++i) each_block_node(list_item(body, i), visit);
    }
    set_bool(analysis, key<"has_request_param">(), has_request);
    set_bool(analysis, key<"has_call_next_param">(), has_call_next);
    set_bool(analysis, key<"is_valid_middleware">(), has_request && has_call_next);
    set(analysis, key<"patterns">(), text_list(patterns));
    return analysis;
}

// Returns nothing for a call to an unlisted function, so only known response classes are labelled.
std::optional<sv> response_label(py::handle value) {
    switch (kind_of(value)) {
        case Kind::Call: {
            std::string d = dotted_name(attr(value, key<"func">()));
            if (auto i = first_hit(d, FASTAPI_RESPONSE_CLASSES, Match::Contains)) return FASTAPI_RESPONSE_CLASSES[*i];
            return std::nullopt;
        }
        case Kind::Dict: return "dict";
        case Kind::List: return "list";
        case Kind::Str:
        // Every Constant is labelled "string", numbers and `return None` included.
        case Kind::Constant: return "string";
        default:
            // A bare return has no value to describe (`return None` is a
            // Constant and labelled above).
            if (is_none(value)) return std::nullopt;
            if (is_model_type_name(str_of(value))) return "pydantic_model";
            return std::nullopt;
    }
}

struct BodyFindings {
    std::vector<sv> responses;
    std::vector<sv> http_exceptions;
    std::vector<std::string> async_operations;
};

// Return, raise and expression/assignment statements are read through the branches that
// each_branch_statement visits. Only raises whose exception is a call to a name holding
// "HTTPException" are recorded.
BodyFindings scan_body(py::handle body) {
    BodyFindings out;
    each_branch_statement(body, [&](py::handle stmt) {
        switch (kind_of(stmt)) {
            case Kind::Return:
                if (auto label = response_label(attr(stmt, key<"value">()))) out.responses.push_back(*label);
                break;
            case Kind::Raise: {
                py::object exc = attr(stmt, key<"exc">());
                if (kind_of(exc) == Kind::Call && contains(dotted_name(attr(exc, key<"func">())), "HTTPException"))
                    out.http_exceptions.push_back("HTTPException");
                break;
            }
            case Kind::Expr:
            case Kind::Assign: {
                py::object value = attr(stmt, key<"value">());
                Kind k = kind_of(value);
                // An awaited value is recorded only as "await". A call whose dotted name holds
                // "async" or "await" is recorded by its full name.
                if (k == Kind::Await) {
                    out.async_operations.emplace_back("await");
                } else if (k == Kind::Call) {
                    std::string d = dotted_name(attr(value, key<"func">()));
                    if (contains_any(d, {"async", "await"})) out.async_operations.push_back(std::move(d));
                }
                break;
            }
            default: break;
        }
    });
    return out;
}

// router_name is the literal "router" when any decorator name starts with "router.", otherwise
// None. route_path, event_type and middleware_type are always None, and exception_types is always
// empty.
py::object fastapi_info(const FunctionFacts& facts) {
    sv router_name;
    RuleOutcome rules = classify_decorators(facts.decorators, FASTAPI_ROUTE_WORDS, [&](sv name) {
        if (name.starts_with("router.")) router_name = "router";
    });
    // Read once and shared by the parameter places, the dependency list and the middleware
    // analysis.
    std::vector<Parameter> params = plain_parameters(facts.node);
    ParameterPlaces places = parameter_places(params);
    py::object deps = dependencies(params);
    std::vector<ResponseModel> models = response_models(facts.node);
    // A non-middleware function still gets the key, as an empty dict.
    py::object middleware = rules.has(Middleware) ? middleware_analysis(facts.node, params) : new_dict();
    BodyFindings body = scan_body(attr(facts.node, key<"body">()));

    py::object info = new_dict();
    set_text(info, key<"route_type">(), rules.kind);
    set(info, key<"http_method">(), text_or_none(rules.detail));
    set(info, key<"route_path">(), none());
    set(info, key<"router_name">(), text_or_none(router_name));
    set_bool(info, key<"is_websocket">(), rules.has(Websocket));
    set_bool(info, key<"is_middleware">(), rules.has(Middleware));
    set_bool(info, key<"is_event_handler">(), rules.has(EventHandler));
    set_bool(info, key<"is_exception_handler">(), rules.has(ExceptionHandler));
    set(info, key<"event_type">(), none());
    set(info, key<"exception_types">(), new_list());
    set(info, key<"middleware_type">(), none());
    set(info, key<"dependencies">(), deps);
    set(info, key<"path_params">(), text_list(places.path));
    set(info, key<"query_params">(), text_list(places.query));
    set(info, key<"body_params">(), text_list(places.body));
    set(info, key<"pydantic_models">(), text_list(places.models));
    set(info, key<"response_types">(), text_list(body.responses));
    set(info, key<"http_exceptions">(), text_list(body.http_exceptions));
    set(info, key<"async_operations">(), text_list(body.async_operations));
    set_bool(info, key<"is_async">(), facts.is_async);
    set(info, key<"response_models">(), response_model_list(models));
    set(info, key<"middleware_analysis">(), middleware);
    return info;
}

}  // namespace

// info stays empty unless the gate passes, and write_outcome then writes only the false flag.
void detect_fastapi_route(const FunctionFacts& facts, py::handle record) {
    py::object info;
    if (fastapi_gate(facts.decorators)) info = fastapi_info(facts);
    write_outcome(record, key<"fastapi_info">(), key<"is_fastapi">(), info);
}

}  // namespace qv
