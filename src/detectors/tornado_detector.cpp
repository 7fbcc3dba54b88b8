// Tornado request handlers, told from decorator names, handler method names
// and the calls of the body's top-level statements.
#include "detectors/tornado_detector.hpp"
#include "detectors/detector_shape.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// Decorator names are last name components, so the dotted entries never match.
constexpr std::array<sv, 8> TORNADO_DECORATORS = {
    "tornado.web.authenticated", "authenticated", "tornado.concurrent.run_on_executor", "run_on_executor",
    "tornado.gen.coroutine",     "gen.coroutine", "tornado.web.asynchronous",           "asynchronous",
};
// Decorator names are last components, so these substrings match where the dotted list above
// cannot: authenticated_user hits "authenticated".
constexpr std::array<sv, 4> TORNADO_DECORATOR_MARKERS = {"tornado", "authenticated", "asynchronous", "run_on_executor"};

// Compared exactly against the function's own name, so any module-level function called get or
// prepare passes the gate with no decorator at all.
constexpr std::array<sv, 12> TORNADO_HANDLER_METHODS = {
    "get", "post", "put", "delete", "patch", "head", "options",
    "prepare", "initialize", "on_finish", "write_error", "set_default_headers",
};

// Call names are dotted names and never hold "(": only "tornado.",
// "RequestHandler" and "IOLoop." can hit.
constexpr std::array<sv, 17> TORNADO_CALL_MARKERS = {
    "self.write(",        "self.finish(",          "self.redirect(",       "self.render(",
    "self.get_argument(", "self.get_arguments(",   "self.get_body_argument(", "self.set_header(",
    "self.set_status(",   "self.clear_header(",    "self.clear_all_cookies(", "self.set_cookie(",
    "self.clear_cookie(", "tornado.",              "RequestHandler",       "Application(",
    "IOLoop.",
};

// Handler methods named for an HTTP verb; the others are "HANDLER".
constexpr std::array<Labelled, 7> HTTP_VERB_METHODS = {{
    {"get", "GET"}, {"post", "POST"}, {"put", "PUT"}, {"delete", "DELETE"},
    {"patch", "PATCH"}, {"head", "HEAD"}, {"options", "OPTIONS"},
}};

bool is_tornado_handler_method(sv name) { return any_hit(name, TORNADO_HANDLER_METHODS, Match::Exact); }

bool is_tornado_call(sv call_name) { return any_hit(call_name, TORNADO_CALL_MARKERS, Match::Contains); }

// Holds everything tornado_info writes; http_method stays empty unless the function's name is a
// handler method.
struct TornadoFindings {
    bool is_handler_method = false;
    std::optional<sv> http_method;
    bool is_authenticated = false;
    bool is_async = false;
    bool uses_executor = false;
    std::vector<sv> handler_operations;  // views into the facts' call names
};

TornadoFindings tornado_findings(const FunctionFacts& facts) {
    TornadoFindings f;
    f.is_async = facts.is_async;
    if (is_tornado_handler_method(facts.name)) {
        f.is_handler_method = true;
        // A verb name maps to its upper-case label, for example delete gives "DELETE"; other
        // handler names such as on_finish fall through to "HANDLER".
        f.http_method = first_label(facts.name, HTTP_VERB_METHODS, Match::Exact).value_or("HANDLER");
    }
    for (const DecoratorFact& d : facts.decorators) {
        // Substring tests run on every decorator, so @authenticated_admin also sets
        // is_authenticated.
        if (matches(d.name, "authenticated", Match::Contains)) f.is_authenticated = true;
        if (matches(d.name, "run_on_executor", Match::Contains)) f.uses_executor = true;
    }
    // Keeps each top-level call that hits a marker, in order; tornado.ioloop.IOLoop.current counts
    // through "tornado.".
    for (const std::string& call : facts.top_level_calls)
        if (is_tornado_call(call)) f.handler_operations.push_back(call);
    return f;
}

py::object tornado_info(const TornadoFindings& f) {
    py::object info = new_dict();
    set_bool(info, key<"is_handler_method">(), f.is_handler_method);
    // None when the name is not a handler method.
    if (f.http_method) set_text(info, key<"http_method">(), *f.http_method);
    else set(info, key<"http_method">(), Py_None);
    set_bool(info, key<"is_authenticated">(), f.is_authenticated);
    set_bool(info, key<"is_async">(), f.is_async);
    set_bool(info, key<"uses_executor">(), f.uses_executor);
    set(info, key<"handler_operations">(), text_list(f.handler_operations));
    return info;
}

}  // namespace

void detect_tornado_handler(const FunctionFacts& facts, py::handle record) {
    // Any one test is enough; tornado_findings then repeats the method-name and call tests to fill
    // the record.
    bool found = decorator_gate(facts.decorators, TORNADO_DECORATORS, TORNADO_DECORATOR_MARKERS) ||
                 is_tornado_handler_method(facts.name) ||
                 std::ranges::any_of(facts.top_level_calls, [](const std::string& c) { return is_tornado_call(c); });
    py::object info;
    if (found) info = tornado_info(tornado_findings(facts));
    write_outcome(record, key<"tornado_info">(), key<"is_tornado">(), info);
}

}  // namespace qv
