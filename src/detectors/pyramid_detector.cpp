// Pyramid views, told from decorator names and the calls of the body's
// top-level statements.
#include "detectors/pyramid_detector.hpp"
#include "detectors/detector_shape.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

constexpr std::array<sv, 5> PYRAMID_DECORATORS = {
    "view_config", "view_defaults", "forbidden_view_config", "notfound_view_config", "exception_view_config",
};
constexpr std::array<sv, 4> PYRAMID_DECORATOR_MARKERS = {"pyramid", "view_config", "view_defaults", "_view_config"};

// Call names are dotted names and never hold "(": only "pyramid." and
// "request." can hit.
constexpr std::array<sv, 12> PYRAMID_CALL_MARKERS = {
    "pyramid.",      "request.",          "Response(",     "HTTPFound(",
    "HTTPNotFound(", "HTTPForbidden(",    "render_to_response(", "render(",
    "Configurator(", "config.add_route(", "config.add_view(",    "config.scan(",
};

bool is_pyramid_call(sv call_name) { return any_hit(call_name, PYRAMID_CALL_MARKERS, Match::Contains); }

struct PyramidFindings {
    bool is_view = false;
    std::vector<sv> request_operations;   // views into the facts' call names
    std::vector<sv> response_operations;
};

PyramidFindings pyramid_findings(const FunctionFacts& facts, bool decorated) {
    PyramidFindings f;
    f.is_view = decorated;
    for (const std::string& call : facts.top_level_calls) {
        if (matches(call, "request.", Match::Contains))
            f.request_operations.push_back(call);
        else if (matches(call, "Response(", Match::Contains) || matches(call, "HTTP", Match::Contains))
            f.response_operations.push_back(call);
    }
    return f;
}

py::object pyramid_info(const PyramidFindings& f) {
    py::object info = new_dict();
    set_bool(info, key<"is_view">(), f.is_view);
    // Route, renderer, permission and context live in the decorator's
    // arguments, which the facts do not carry.
    set(info, key<"route_name">(), Py_None);
    set(info, key<"route_path">(), Py_None);
    set(info, key<"http_methods">(), new_list());
    set(info, key<"renderer">(), Py_None);
    set(info, key<"permission">(), Py_None);
    set(info, key<"context">(), Py_None);
    set(info, key<"request_operations">(), text_list(f.request_operations));
    set(info, key<"response_operations">(), text_list(f.response_operations));
    return info;
}

}  // namespace

void detect_pyramid_view(const FunctionFacts& facts, py::handle record) {
    // A view decorator both opens the gate and marks the function a view.
    bool decorated = decorator_gate(facts.decorators, PYRAMID_DECORATORS, PYRAMID_DECORATOR_MARKERS);
    bool found = decorated ||
                 std::ranges::any_of(facts.top_level_calls, [](const std::string& c) { return is_pyramid_call(c); });
    py::object info;
    if (found) info = pyramid_info(pyramid_findings(facts, decorated));
    write_outcome(record, key<"pyramid_info">(), key<"is_pyramid">(), info);
}

}  // namespace qv
