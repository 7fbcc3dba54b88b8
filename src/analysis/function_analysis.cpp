// The FunctionRecord of a module-level function with its detector steps.
#include "analysis/function_analysis.hpp"
#include "text/text_match.hpp"

#include "analysis/body_metrics.hpp"
#include "analysis/definition_helpers.hpp"
#include "analysis/definition_facts.hpp"
#include "detectors/data_access_detector.hpp"
#include "detectors/django_detector.hpp"
#include "detectors/email_detector.hpp"
#include "detectors/fastapi_detector.hpp"
#include "detectors/flask_detector.hpp"
#include "detectors/job_detector.hpp"
#include "detectors/ml_detectors.hpp"
#include "detectors/pyramid_detector.hpp"
#include "detectors/sanic_detector.hpp"
#include "detectors/tornado_detector.hpp"
#include "analysis/type_inference.hpp"
#include "text/type_texts.hpp"
#include "text/unicode_text.hpp"
#include "analysis/parameters.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace qv {

namespace {

// The comparison in is_builtin_decorator is exact, so only these nine spellings are reported as
// builtin.
constexpr std::array<std::string_view, 9> BUILTIN_DECORATORS = {
    "property", "staticmethod", "classmethod", "cached_property", "abstractmethod",
    "dataclass", "lru_cache", "wraps", "singledispatch",
};

bool is_builtin_decorator(std::string_view name) {
    return std::find(BUILTIN_DECORATORS.begin(), BUILTIN_DECORATORS.end(), name) != BUILTIN_DECORATORS.end();
}

// ---------------------------------------------------------------------------
// Function record

// The DecoratorRecord list of a definition.
py::object decorator_records(const std::vector<DecoratorFact>& decorators) {
    // One record per decorator, in the order given. num_args and num_kwargs are set only for a
    // call decorator whose args or keywords are lists, so a bare decorator has neither key.
    py::object list = new_list();
    for (const DecoratorFact& d : decorators) {
        py::object rec = new_dict();
        set_text(rec, key<"name">(), d.name);
        set_bool(rec, key<"is_builtin">(), is_builtin_decorator(d.name));
        set_bool(rec, key<"has_args">(), d.is_call);
        if (d.is_call) {
            py::object args = attr_opt(d.expr, key<"args">());
            if (is_list(args)) set_int(rec, key<"num_args">(), list_size(args));
            py::object keywords = attr_opt(d.expr, key<"keywords">());
            if (is_list(keywords)) set_int(rec, key<"num_kwargs">(), list_size(keywords));
        }
        append(list, rec);
    }
    return list;
}

// A parameter name as the docstring would mention it: the key with every
// "pos_", "kw_", "*" and "**" taken out.
std::string plain_parameter_name(std::string_view key_text) {
    // Each marker is removed in its own pass, wherever it occurs: "kw_pos_x" becomes "kw_x" after
    // the "pos_" pass and "x" after the "kw_" pass, and "my_kw_arg" becomes "my_arg".
    std::string s(key_text);
    for (std::string_view marker : {std::string_view("pos_"), std::string_view("kw_"),
                                    std::string_view("*"), std::string_view("**")}) {
        std::string out;
        out.reserve(s.size());
        std::size_t i = 0;
        while (i < s.size()) {
            // compare clamps the length at the end of s, so a tail shorter than the marker never
            // matches.
            if (s.compare(i, marker.size(), marker) == 0) {
                i += marker.size();
            } else {
                out.push_back(s[i]);
                ++i;
            }
        }
        // Swapping makes the next marker's pass run on the text already stripped.
        s.swap(out);
    }
    return s;
}

// A name counts when some occurrence is followed directly by ':' or a space, even one inside a
// longer word. It also counts when "param name" or "arg name" appears. With "x: the value", the
// name "x" is found at 0 and followed by ':'.
bool documents_parameter(std::string_view doc, const std::string& name) {
    // The search restarts one byte after each hit, so every occurrence is tried, including
    // overlapping ones.
    for (std::size_t pos = doc.find(name); pos != std::string_view::npos; pos = doc.find(name, pos + 1)) {
        std::size_t end = pos + name.size();
        if (end < doc.size() && (doc[end] == ':' || doc[end] == ' ')) return true;
    }
    return contains(doc, "param " + name) || contains(doc, "arg " + name);
}

py::object docstring_parity(py::handle docstring, const Parameters& parameters, const BodySummary& body) {
    py::object parity = new_dict();
    // A missing or None docstring gives only has_docstring False; none of the other keys are
    // written.
    if (!docstring.ptr() || is_none(docstring)) {
        set_bool(parity, key<"has_docstring">(), false);
        return parity;
    }
    std::string doc;
    // Lower-casing makes the keyword searches case-insensitive; when no text can be taken, doc
    // stays empty and nothing counts as documented.
    if (auto t = lossless_text(docstring)) doc = unicode::to_lower(t->view);

    long long documented = 0;
    const long long actual = static_cast<long long>(parameters.facts.size());
    for (const auto& [parameter_key, fact] : parameters.facts.entries())
        if (documents_parameter(doc, plain_parameter_name(parameter_key))) ++documented;
    // These are substring tests, so "returns", "raises" and "exception" match too.
    bool has_return_doc = contains(doc, "return") || contains(doc, "yields");
    const bool has_actual_return = body.has_explicit_return;
    bool has_raises_doc = contains(doc, "raise") || contains(doc, "except");
    const bool has_actual_raises = body.has_raises;
    bool return_parity = has_return_doc == has_actual_return;
    bool raises_parity = has_raises_doc == has_actual_raises;
    // With no parameters the ratio is 1.0. With 2 of 3 documented, return parity and no raises
    // parity, the score is (0.667 + 1 + 0) / 3 ≈ 0.556.
    double ratio = actual == 0 ? 1.0 : static_cast<double>(documented) / static_cast<double>(actual);

    set_bool(parity, key<"has_docstring">(), true);
    set_int(parity, key<"documented_params">(), documented);
    set_int(parity, key<"actual_params">(), actual);
    set_bool(parity, key<"param_parity">(), documented == actual);
    set_bool(parity, key<"has_return_doc">(), has_return_doc);
    set_bool(parity, key<"has_actual_return">(), has_actual_return);
    set_bool(parity, key<"return_parity">(), return_parity);
    set_bool(parity, key<"has_raises_doc">(), has_raises_doc);
    set_bool(parity, key<"has_actual_raises">(), has_actual_raises);
    set_bool(parity, key<"raises_parity">(), raises_parity);
    set(parity, key<"overall_parity_score">(),
        real((ratio + (return_parity ? 1.0 : 0.0) + (raises_parity ? 1.0 : 0.0)) / 3.0));
    return parity;
}

// Flags are ORed over the return annotation and every parameter's facts, depth is the maximum, and
// type parameter counts are summed. The return depth is clamped at 0 before the maximum is taken,
// so depth never goes below 0.
py::object function_type_summary(const std::optional<TypeFacts>& returns, const Parameters& parameters) {
    bool generics = false, unions = false, literals = false, protocols = false, callables = false;
    long long max_depth = 0, total_params = 0, mismatches = 0, mutable_defaults = 0;

    if (returns) {
        generics = returns->is_generic;
        unions = returns->is_union;
        literals = returns->is_literal;
        protocols = returns->is_protocol;
        callables = returns->is_callable;
        max_depth = std::max<long long>(0, returns->nesting_depth);
        total_params = returns->parameter_count;
    }
    for (const auto& [parameter_key, p] : parameters.facts.entries()) {
        if (const std::optional<TypeFacts>& a = p.analysis) {
            generics = generics || a->is_generic;
            unions = unions || a->is_union;
            literals = literals || a->is_literal;
            protocols = protocols || a->is_protocol;
            callables = callables || a->is_callable;
            max_depth = std::max<long long>(max_depth, a->nesting_depth);
            total_params += a->parameter_count;
        }
        if (p.default_mismatch) ++mismatches;
        if (p.default_mutable) ++mutable_defaults;
    }
    // Totals are narrowed to 32-bit integers before scoring and storing.
    auto i32 = [](long long v) { return static_cast<std::int32_t>(v); };
    std::int32_t depth = i32(max_depth);
    std::int32_t type_params = i32(total_params);
    std::int32_t issues = i32(mismatches + mutable_defaults);
    // Each true flag counts as 1 before weighting, and type_params / 2 is integer division.
    // Generics and callables with depth 2 and 5 type parameters give 2 + 2 + 2 + 2 = 8.
    std::int32_t sophistication = 2 * generics + unions + literals + 3 * protocols + 2 * callables +
                                  depth + type_params / 2;
    // Each default mismatch or mutable default costs 10 points, down to 0: 3 issues give 70, and
    // 10 or more give 0.
    std::int32_t quality = issues == 0 ? 100 : std::max(0, 100 - 10 * issues);

    py::object s = new_dict();
    set_bool(s, key<"uses_generics">(), generics);
    set_bool(s, key<"uses_unions">(), unions);
    set_bool(s, key<"uses_literals">(), literals);
    set_bool(s, key<"uses_protocols">(), protocols);
    set_bool(s, key<"uses_callables">(), callables);
    set_int(s, key<"max_type_nesting_depth">(), depth);
    set_int(s, key<"total_type_parameters">(), type_params);
    set_int(s, key<"type_mismatches">(), i32(mismatches));
    set_int(s, key<"mutable_defaults">(), i32(mutable_defaults));
    set_int(s, key<"type_sophistication_score">(), sophistication);
    set_int(s, key<"type_quality_score">(), quality);
    set_int(s, key<"type_quality_issues">(), issues);
    return s;
}

// The detector steps of a function record, in the order they run. Each step
// writes its flag False, or its info record and then its flag True; a step
// meeting its keys already in the record replaces their values in place.
constexpr FunctionDetector DETECTOR_STEPS[] = {
    detect_flask_view,        // 1: Flask routes
    detect_fastapi_route,     // 2: FastAPI routes
    detect_sanic_route,       // 3: Sanic routes, decorator form
    detect_django_view,       // 4: Django views and REST framework
    detect_data_access,       // 5: data access
    detect_background_job,    // 6: background jobs
    detect_email_use,         // 7: e-mail
    detect_tornado_handler,   // 8: Tornado handlers
    detect_sanic_handler,     // 9: Sanic, body form
    detect_pyramid_view,      // 10: Pyramid views
    detect_tensorflow_use,    // 11: TensorFlow / Keras
    detect_pytorch_use,       // 12: PyTorch
    detect_sklearn_use,       // 13: scikit-learn
    detect_transformers_use,  // 14: Transformers
    detect_mltracking_use,    // 15: experiment tracking (MLflow, Weights & Biases)
};

void run_detector_steps(const FunctionFacts& facts, py::handle record) {
    // Each step sees the record as the earlier steps left it, including their info records.
    for (FunctionDetector step : DETECTOR_STEPS) step(facts, record);
}

}  // namespace

// ---------------------------------------------------------------------------
// Function record

void analyze_function(py::handle node, py::handle functions) {
    // The name object itself becomes the record's "name" and the key in functions; facts keeps its
    // text.
    py::object name_obj = attr(node, key<"name">());
    FunctionFacts facts;
    facts.node = borrow(node.ptr());
    facts.name = text_of(name_obj);
    // About as many keys as a function record holds, so that it is sized once.
    py::object record = new_record(56);
    set(record, key<"name">(), name_obj);
    set(record, key<"line_number">(), attr(node, key<"lineno">()));
    // The docstring is extracted once and used both for the record and for the parity check.
    py::object docstring = extract_docstring(node);
    set(record, key<"docstring">(), docstring);
    facts.is_async = kind_of(node) == Kind::AsyncFunctionDef;
    set_bool(record, key<"is_async">(), facts.is_async);
    facts.decorators = decorator_facts(node);
    set(record, key<"decorators">(), decorator_records(facts.decorators));
    // Parameters are analysed once: their map goes into the record, and their facts feed the
    // parity check and the type summary.
    const Parameters parameters = analyze_parameters(node);
    set(record, key<"parameters">(), parameters.map);
    py::object returns = attr(node, key<"returns">());
    const std::optional<TypeFacts> return_facts = write_return_type(record, returns);

    // Body metrics must come before the parity check, which reads has_explicit_return and
    // has_raises, and before the detectors, which read the call names collected here.
    const BodySummary body = write_body_metrics(record, node, facts.name, facts.is_async, &facts.call_names);
    set(record, key<"docstring_parity">(), docstring_parity(docstring, parameters, body));
    set(record, key<"type_summary">(), function_type_summary(return_facts, parameters));

    // Top-level calls and branch values are filled in last, because the detectors read them from
    // facts.
    facts.top_level_calls = top_level_calls(node);
    facts.branch_values = branch_values(node);
    // The record is stored only after every detector step. A later module-level def with the same
    // name replaces the earlier record but keeps its place in functions.
    run_detector_steps(facts, record);
    set(functions, name_obj, record);
}

}  // namespace qv
