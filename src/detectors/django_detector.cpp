// Django views and REST framework views, told from decorator names and, for
// classes, from their bases; described by their decorators, class attributes
// and the ORM and context calls of their body.
#include "detectors/django_detector.hpp"
#include "detectors/detector_shape.hpp"

// Only for dotted_name.
#include "host/dotted_name.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// Decorator names are last name components, so the dotted entries never match.
constexpr std::array<sv, 15> DJANGO_VIEW_DECORATORS = {
    "api_view",      "APIView",      "permission_classes", "authentication_classes", "throttle_classes",
    "action",        "detail_route", "list_route",         "admin.register",         "admin.action",
    "cache_page",    "cache_control", "login_required",    "permission_required",    "user_passes_test",
};
constexpr std::array<sv, 4> DJANGO_VIEW_DECORATOR_MARKERS = {"django", "admin.", "api_view", "permission_"};

constexpr std::array<sv, 19> DJANGO_VIEW_BASES = {
    "View",          "TemplateView",    "ListView",       "DetailView",        "CreateView",
    "UpdateView",    "DeleteView",      "FormView",       "APIView",           "GenericAPIView",
    "ListAPIView",   "RetrieveAPIView", "CreateAPIView",  "UpdateAPIView",     "DestroyAPIView",
    "ListCreateAPIView", "RetrieveUpdateAPIView", "RetrieveDestroyAPIView", "RetrieveUpdateDestroyAPIView",
};
constexpr std::array<sv, 2> DJANGO_VIEW_BASE_SUFFIXES = {"View", "APIView"};

constexpr std::array<sv, 7> DJANGO_QUERYSET_WORDS = {"filter", "exclude", "get", "all", "create", "update", "delete"};

// What a decorator says about the view; the first rule whose name equals the
// decorator's applies, and a later decorator overrides the framework type.
enum class DecoratorEffect { RestFramework, Nothing, LoginRequired, Auth, Admin, Cache };
struct DecoratorRule {
    sv name;
    DecoratorEffect effect;
};
constexpr std::array<DecoratorRule, 9> DJANGO_DECORATOR_RULES = {{
    {"api_view", DecoratorEffect::RestFramework},
    {"action", DecoratorEffect::RestFramework},
    {"permission_classes", DecoratorEffect::Nothing},
    {"authentication_classes", DecoratorEffect::Nothing},
    {"throttle_classes", DecoratorEffect::Nothing},
    {"login_required", DecoratorEffect::LoginRequired},
    {"permission_required", DecoratorEffect::Auth},
    {"admin.register", DecoratorEffect::Admin},
    {"cache_page", DecoratorEffect::Cache},
}};

struct DjangoFindings {
    sv framework_type = "unknown";
    std::optional<std::string> view_type;
    std::optional<std::string> model_name;
    py::object template_name;  // the assigned str itself, or null
    std::optional<std::string> form_class;
    std::optional<std::string> serializer_class;
    bool login_required = false;  // "permission_classes" holds "login_required"
    std::vector<sv> queryset_operations;  // entries of DJANGO_QUERYSET_WORDS
    std::vector<std::string> context_processors;
    bool is_generic_view = false;
    bool is_api_view = false;
    bool is_admin_view = false;
    bool is_function_based = false;
    bool is_class_based = false;
    bool has_custom_queryset = false;
};

bool is_django_view_base(sv base) {
    return any_hit(base, DJANGO_VIEW_BASES, Match::Exact) || any_hit(base, DJANGO_VIEW_BASE_SUFFIXES, Match::Suffix);
}

void apply_decorator_rules(const std::vector<DecoratorFact>& decorators, DjangoFindings& f) {
    for (const DecoratorFact& d : decorators) {
        for (const DecoratorRule& rule : DJANGO_DECORATOR_RULES) {
            if (d.name != rule.name) continue;
            switch (rule.effect) {
                case DecoratorEffect::RestFramework:
                    f.framework_type = "django_rest_framework";
                    f.is_api_view = true;
                    break;
                case DecoratorEffect::Nothing: break;
                case DecoratorEffect::LoginRequired:
                    f.framework_type = "django_auth";
                    f.login_required = true;
                    break;
                case DecoratorEffect::Auth: f.framework_type = "django_auth"; break;
                case DecoratorEffect::Admin:
                    f.framework_type = "django_admin";
                    f.is_admin_view = true;
                    break;
                case DecoratorEffect::Cache: f.framework_type = "django_cache"; break;
            }
            break;
        }
    }
}

// The bases of a class view, as dotted names; the last one names the view type.
void read_view_bases(py::handle class_node, DjangoFindings& f) {
    py::object bases = attr_opt(class_node, key<"bases">());
    if (!is_list(bases)) return;
    for (Py_ssize_t i = 0; i < list_size(bases); ++i) {
        std::string d = dotted_name(list_item(bases, i));
        if (matches(d, "APIView", Match::Contains)) {
            f.framework_type = "django_rest_framework";
            f.is_api_view = true;
        } else if (matches(d, "View", Match::Contains)) {
            f.framework_type = "django";
        }
        if (matches(d, "Generic", Match::Contains)) f.is_generic_view = true;
        f.view_type = std::move(d);
    }
}

// A model, form or serializer named by a class attribute.
std::string django_model_name(py::handle expr) {
    switch (kind_of(expr)) {
        case Kind::Name:
            if (py::object id = attr_opt(expr, key<"id">()))
                if (auto t = text_view(id)) return std::string(*t);
            return "Unknown";
        case Kind::Attribute: return dotted_name(expr);
        default: return "Unknown";
    }
}

// Class attributes that configure a generic view: `model = Book` and the
// like, by the first target of each plain assignment in the class body.
void read_view_attributes(py::handle class_node, DjangoFindings& f) {
    py::object body = attr_opt(class_node, key<"body">());
    if (!is_list(body)) return;
    for (Py_ssize_t i = 0; i < list_size(body); ++i) {
        py::object stmt = list_item(body, i);
        if (kind_of(stmt) != Kind::Assign) continue;
        py::object targets = attr_opt(stmt, key<"targets">());
        if (!is_list(targets) || list_size(targets) == 0) continue;
        py::object target = list_item(targets, 0);
        if (kind_of(target) != Kind::Name) continue;
        py::object id = attr_opt(target, key<"id">());
        std::optional<sv> name = text_view(id);
        if (!name) continue;
        py::object value = attr_opt(stmt, key<"value">());
        if (!value) continue;
        if (*name == "model") {
            f.model_name = django_model_name(value);
        } else if (*name == "template_name") {
            if (kind_of(value) != Kind::Constant) continue;
            py::object constant = attr_opt(value, key<"value">());
            if (is_text(constant)) f.template_name = std::move(constant);
        } else if (*name == "form_class") {
            f.form_class = django_model_name(value);
        } else if (*name == "serializer_class") {
            f.serializer_class = django_model_name(value);
        } else if (*name == "queryset") {
            f.has_custom_queryset = true;
        }
    }
}

// ORM calls (`Model.objects.<operation>`) give their operation word; calls
// whose name mentions "context" are listed as they are. The word is looked
// for after "objects." only, so that a model such as Widget or Budget does
// not turn every operation on it into "get".
void classify_django_call(py::handle value, DjangoFindings& f) {
    if (kind_of(value) != Kind::Call) return;
    std::string d = dotted_name(attr(value, key<"func">()));
    constexpr sv manager = "objects.";
    if (std::size_t at = d.find(manager); at != std::string::npos) {
        sv operation = sv(d).substr(at + manager.size());
        if (auto i = first_hit(operation, DJANGO_QUERYSET_WORDS, Match::Contains))
            f.queryset_operations.push_back(DJANGO_QUERYSET_WORDS[*i]);
    }
    if (matches(d, "context", Match::Contains)) f.context_processors.push_back(std::move(d));
}

// Expression statements and assignments of the body and of the branches of
// if, for, while and try; nested definitions, handlers and with blocks are
// not looked into.
void scan_django_view_body(py::handle node, DjangoFindings& f) {
    py::object body = attr(node, key<"body">());
    each_branch_statement(body, [&](py::handle stmt) {
        Kind k = kind_of(stmt);
        if (k == Kind::Expr || k == Kind::Assign) classify_django_call(attr(stmt, key<"value">()), f);
    });
}

DjangoFindings analyze_django_view(const std::vector<DecoratorFact>& decorators, py::handle node, bool class_form) {
    DjangoFindings f;
    f.is_function_based = kind_of(node) == Kind::FunctionDef;
    f.is_class_based = class_form;
    apply_decorator_rules(decorators, f);
    if (class_form) {
        read_view_bases(node, f);
        read_view_attributes(node, f);
    }
    scan_django_view_body(node, f);
    return f;
}

py::object text_or_none(const std::optional<std::string>& t) { return t ? text(*t) : py::object(none()); }

py::object django_info(const DjangoFindings& f) {
    py::object info = new_dict();
    set_text(info, key<"framework_type">(), f.framework_type);
    set(info, key<"view_type">(), text_or_none(f.view_type));
    set(info, key<"http_methods">(), new_list());
    set(info, key<"url_pattern">(), Py_None);
    set(info, key<"model_name">(), text_or_none(f.model_name));
    set(info, key<"template_name">(), f.template_name ? f.template_name : py::object(none()));
    set(info, key<"form_class">(), text_or_none(f.form_class));
    set(info, key<"serializer_class">(), text_or_none(f.serializer_class));
    py::object permissions = new_list();
    if (f.login_required) append(permissions, text("login_required"));
    set(info, key<"permission_classes">(), permissions);
    set(info, key<"authentication_classes">(), new_list());
    set(info, key<"throttle_classes">(), new_list());
    set(info, key<"queryset_operations">(), text_list(f.queryset_operations));
    set(info, key<"context_processors">(), text_list(f.context_processors));
    set(info, key<"middleware_classes">(), new_list());
    set_bool(info, key<"is_generic_view">(), f.is_generic_view);
    set_bool(info, key<"is_api_view">(), f.is_api_view);
    set_bool(info, key<"is_admin_view">(), f.is_admin_view);
    set_bool(info, key<"is_function_based">(), f.is_function_based);
    set_bool(info, key<"is_class_based">(), f.is_class_based);
    if (f.has_custom_queryset) set_bool(info, key<"has_custom_queryset">(), true);
    return info;
}

}  // namespace

void detect_django_view(const FunctionFacts& facts, py::handle record) {
    py::object info;
    if (decorator_gate(facts.decorators, DJANGO_VIEW_DECORATORS, DJANGO_VIEW_DECORATOR_MARKERS))
        info = django_info(analyze_django_view(facts.decorators, facts.node, false));
    write_outcome(record, key<"django_info">(), key<"is_django">(), info);
}

void detect_django_class_view(const ClassFacts& facts, py::handle record) {
    // The facts' base names render every base that is neither a name nor an
    // attribute chain in angle brackets, never ending in "View", as the
    // dotted names the rule reads would not either: the test is the same.
    bool found = decorator_gate(facts.decorators, DJANGO_VIEW_DECORATORS, DJANGO_VIEW_DECORATOR_MARKERS) ||
                 std::ranges::any_of(facts.base_names, [](const std::string& b) { return is_django_view_base(b); });
    py::object info;
    if (found) info = django_info(analyze_django_view(facts.decorators, facts.node, true));
    write_outcome(record, key<"django_info">(), key<"is_django">(), info);
}

}  // namespace qv
