// The body-metrics entries of a function or method record: the walk's
// findings, then the quality, security, pattern and data-flow analyses of the
// same statements.
#include "analysis/body_metrics.hpp"

#include "analysis/body_walk.hpp"
#include "analysis/code_quality_analyzer.hpp"
#include "analysis/data_flow_analyzer.hpp"
#include "analysis/design_patterns.hpp"
#include "analysis/security_analyzer.hpp"
#include "text/text_match.hpp"
#include "text/unicode_text.hpp"

#include <string>

namespace qv {

namespace {

inline void put_int(py::handle d, PyObject* k, long long v) { set_int(d, k, v); }

py::object build_returns(const BodyAccumulators& a) {
    py::object r = new_dict();
    put_int(r, key<"num_returns">(), a.num_returns);
    put_int(r, key<"num_returns_with_value">(), a.num_returns_with_value);
    put_int(r, key<"num_returns_without_value">(), a.num_returns_without_value);
    set_bool(r, key<"has_explicit_return">(), a.num_returns > 0);
    set_bool(r, key<"may_return_none_implicitly">(), a.num_returns == 0);
    return r;
}

void store_walk_entries(py::handle out, const BodyAccumulators& a, std::optional<bool> is_async) {
    set(out, key<"exceptions">(), a.exceptions);
    set(out, key<"control_flow">(), a.control_flow);
    set(out, key<"comprehensions">(), a.comprehensions);
    set(out, key<"context_managers">(), a.context_managers);
    set_bool(out, key<"has_yield">(), a.has_yield);
    if (is_async) set_bool(out, key<"is_async_generator">(), *is_async && a.has_yield);
    set(out, key<"returns">(), build_returns(a));
    {
        py::object r = new_dict();
        put_int(r, key<"await_count">(), a.await_count);
        set_bool(r, key<"has_async_for">(), a.has_async_for);
        set_bool(r, key<"has_async_with">(), a.has_async_with);
        set(out, key<"async_info">(), r);
    }
    {
        py::object r = new_dict();
        put_int(r, key<"cyclomatic">(), a.cyclomatic);
        put_int(r, key<"max_nesting">(), a.max_nesting);
        set(out, key<"complexity">(), r);
    }
    {
        py::object r = new_dict();
        set_bool(r, key<"has_match">(), a.has_match);
        put_int(r, key<"match_count">(), a.match_count);
        set(out, key<"pattern_matching">(), r);
    }
    {
        py::object r = new_dict();
        set_bool(r, key<"has_for_else">(), a.has_for_else);
        set_bool(r, key<"has_while_else">(), a.has_while_else);
        set_bool(r, key<"has_break">(), a.has_break);
        set_bool(r, key<"has_continue">(), a.has_continue);
        set(out, key<"loop_traits">(), r);
    }
    set(out, key<"function_calls">(), a.function_calls);
    put_int(out, key<"walrus_count">(), a.walrus_count);
    {
        py::object r = new_dict();
        set_bool(r, key<"has_global">(), a.has_global);
        set_bool(r, key<"has_nonlocal">(), a.has_nonlocal);
        set(r, key<"self_mutations">(), a.self_mutations);
        set(out, key<"state_effects">(), r);
    }
    set(out, key<"local_variables">(), a.local_variables);
    {
        py::object r = new_dict();
        set_bool(r, key<"has_fstring">(), a.has_fstring);
        set(r, key<"large_literals">(), a.large_literals);
        set(out, key<"literals">(), r);
    }
    {
        py::object r = new_dict();
        set_bool(r, key<"has_eval">(), a.has_eval);
        set_bool(r, key<"has_exec">(), a.has_exec);
        set_bool(r, key<"has_subprocess">(), a.has_subprocess);
        set(r, key<"io_operations">(), a.io_operations);
        set(out, key<"safety_smells">(), r);
    }
    {
        py::object r = new_dict();
        put_int(r, key<"isinstance_count">(), a.isinstance_count);
        put_int(r, key<"assert_count">(), a.assert_count);
        put_int(r, key<"typing_cast_count">(), a.typing_cast_count);
        set(out, key<"type_checks">(), r);
    }
    set(out, key<"logging_calls">(), a.logging_calls);
    set_bool(out, key<"has_recursion">(), a.has_recursion);
    put_int(out, key<"sloc">(), a.sloc);
}

inline long long clamp_score(long long v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

py::object build_code_quality(py::handle node, py::handle body) {
    bool long_params = false;
    if (py::object args = attr_opt(node, key<"args">())) {
        py::object plain = attr(args, key<"args">());
        long_params = is_list(plain) && list_size(plain) >= 6;
    }
    QualityCounters qc;
    if (is_list(body)) analyze_code_quality(body, qc, 0);

    const long long sloc = qc.statement_count;
    const long long depth = qc.max_depth;
    const long long magic = static_cast<std::int32_t>(qc.magic_numbers.size());
    const long long envy = qc.attribute_uses;

    const long long base = sloc <= 50 ? 100 : 100 - 5 * ((sloc - 50) / 10);
    const long long nest = depth <= 3 ? 0 : 30 - 10 * depth;
    const long long magic_term = magic <= 2 ? 0 : 10 - 5 * magic;
    const long long envy_term = envy <= 10 ? 0 : (envy - 10) / 2;
    const long long score = clamp_score(base + nest + magic_term - envy_term - (long_params ? 15 : 0));
    const bool god = sloc >= 51 && depth >= 6;

    py::object smells = new_list();
    if (long_params) append(smells, key<"long_parameter_list">());
    if (depth >= 5) append(smells, key<"deep_nesting">());
    if (god) append(smells, key<"god_function">());
    if (magic >= 4) append(smells, key<"magic_numbers">());
    if (envy >= 6) append(smells, key<"feature_envy">());

    py::object numbers = new_list();
    for (std::int64_t n : qc.magic_numbers) append(numbers, integer(n));
    py::object strings = new_list();
    for (const py::object& s : qc.magic_strings) append(strings, s);

    py::object r = new_dict();
    set_bool(r, key<"has_long_parameter_list">(), long_params);
    put_int(r, key<"max_nesting_depth">(), depth);
    set(r, key<"magic_numbers">(), numbers);
    set(r, key<"magic_strings">(), strings);
    set_bool(r, key<"is_god_function">(), god);
    put_int(r, key<"feature_envy_score">(), envy);
    put_int(r, key<"function_sloc">(), sloc);
    put_int(r, key<"maintainability_score">(), score);
    set(r, key<"code_smells">(), smells);
    put_int(r, key<"code_smell_count">(), list_size(smells));
    return r;
}

// Messages may carry text taken from the source, lone surrogates included.
py::object message_list(const std::vector<std::string>& messages) {
    py::object list = new_list();
    for (const std::string& m : messages)
        append(list, text(m));
    return list;
}

py::object build_security(py::handle body) {
    SecurityFindings f;
    if (is_list(body)) scan_security_statements(body, f);
    using L = SecurityFindings;
    auto count = [&](L::List l) { return static_cast<long long>(f.lists[l].size()); };
    const long long sql = count(L::Sql), xss = count(L::Xss), path = count(L::PathTraversal),
                    pickle = count(L::Pickle), shell = count(L::Shell), hardcoded = count(L::Hardcoded),
                    random = count(L::Random), deser = count(L::Deserialization),
                    crypto = count(L::Crypto);
    const long long raw = 20 * (sql + shell) + 15 * deser + 10 * (xss + path + pickle) +
                          5 * (hardcoded + random + crypto);

    py::object vulns = new_list();
    if (sql > 0) append(vulns, key<"sql_injection">());
    if (xss > 0) append(vulns, key<"xss">());
    if (path > 0) append(vulns, key<"path_traversal">());
    if (pickle > 0) append(vulns, key<"unsafe_deserialization">());
    if (shell > 0) append(vulns, key<"shell_injection">());
    if (hardcoded > 0) append(vulns, key<"hardcoded_secrets">());
    if (crypto > 0) append(vulns, key<"weak_cryptography">());

    py::object r = new_dict();
    set(r, key<"sql_injection_risks">(), message_list(f.lists[L::Sql]));
    set(r, key<"xss_risks">(), message_list(f.lists[L::Xss]));
    set(r, key<"path_traversal_risks">(), message_list(f.lists[L::PathTraversal]));
    set(r, key<"pickle_usage">(), message_list(f.lists[L::Pickle]));
    set(r, key<"shell_injection_risks">(), message_list(f.lists[L::Shell]));
    set(r, key<"hardcoded_secrets">(), message_list(f.lists[L::Hardcoded]));
    set(r, key<"unsafe_random_usage">(), message_list(f.lists[L::Random]));
    set(r, key<"unsafe_deserialization">(), message_list(f.lists[L::Deserialization]));
    set(r, key<"weak_crypto_usage">(), message_list(f.lists[L::Crypto]));
    put_int(r, key<"security_risk_score">(), raw > 100 ? 100 : raw);
    set(r, key<"vulnerabilities">(), vulns);
    put_int(r, key<"vulnerability_count">(), list_size(vulns));
    set(r, key<"security_level">(),
        py::handle(raw < 20 ? key<"high">() : raw < 50 ? key<"medium">() : key<"low">()));
    return r;
}

py::object build_design_patterns(py::handle node, py::handle body) {
    PatternFlags flags;
    bool context_manager = false;
    bool iterator = false;
    if (py::object name_obj = attr_opt(node, key<"name">())) {
        std::string_view name = text_of(name_obj);
        std::string lower = unicode::to_lower(name);
        std::string_view l = lower;
        if (contains(l, "create") || contains(l, "make") || contains(l, "build") ||
            contains(l, "factory") || l.starts_with("get_") || l.starts_with("new_"))
            flags.factory = true;
        if (contains(l, "builder") || contains(l, "with_") || l.starts_with("set_") ||
            l.starts_with("add_"))
            flags.builder = true;
        if (contains(l, "notify") || contains(l, "update") || contains(l, "subscribe") ||
            contains(l, "unsubscribe") || contains(l, "observer") || contains(l, "listener"))
            flags.observer = true;
        context_manager = name == "__enter__" || name == "__exit__";
        iterator = name == "__iter__" || name == "__next__";
    }
    if (is_list(body)) detect_design_patterns(body, flags);

    py::object r = new_dict();
    write_flag_summary(r,
                       {{flags.singleton, key<"singleton_pattern">(), key<"singleton">()},
                        {flags.factory, key<"factory_pattern">(), key<"factory">()},
                        {flags.observer, key<"observer_pattern">(), key<"observer">()},
                        {flags.strategy, key<"strategy_pattern">(), key<"strategy">()},
                        {flags.decorator, key<"decorator_pattern">(), key<"decorator">()},
                        {context_manager, key<"context_manager_pattern">(), key<"context_manager">()},
                        {iterator, key<"iterator_pattern">(), key<"iterator">()},
                        {flags.generator, key<"generator_pattern">(), key<"generator">()},
                        {flags.builder, key<"builder_pattern">(), key<"builder">()}},
                       key<"detected_patterns">(), key<"pattern_count">());
    return r;
}

py::object build_data_flow(py::handle body) {
    DataFlowMaps maps;
    if (is_list(body)) analyze_data_flow(body, maps);

    py::object unused = new_list();
    py::object shadowed = new_list();
    for (const VariableLines::Entry& e : maps.definitions.entries()) {
        if (!maps.usages.contains(e.view)) append(unused, e.name);
    }
    for (const VariableLines::Entry& e : maps.definitions.entries()) {
        if (e.lines.size() >= 2) append(shadowed, e.name);
    }
    py::object captures = new_list();
    for (const py::object& c : maps.closure_captures) append(captures, c);

    const long long total = static_cast<long long>(maps.definitions.size());
    const long long unused_count = list_size(unused);
    const long long shadowed_count = list_size(shadowed);
    long long mutation_count = 0;
    for (const VariableLines::Entry& e : maps.mutations.entries())
        mutation_count += static_cast<long long>(e.lines.size());
    long long score = 100;
    if (total > 0) {
        const double t = static_cast<double>(total);
        const long long u = static_cast<long long>(static_cast<double>(unused_count) / t * 30.0);
        const long long s = static_cast<long long>(static_cast<double>(shadowed_count) / t * 20.0);
        score = clamp_score(100 - (u + s));
    }

    py::object r = new_dict();
    set(r, key<"variable_definitions">(), line_map_to_dict(maps.definitions));
    set(r, key<"variable_usages">(), line_map_to_dict(maps.usages));
    set(r, key<"variable_mutations">(), line_map_to_dict(maps.mutations));
    set(r, key<"unused_variables">(), unused);
    set(r, key<"shadowed_variables">(), shadowed);
    set(r, key<"scope_violations">(), new_list());
    set(r, key<"closure_captures">(), captures);
    put_int(r, key<"total_variables">(), total);
    put_int(r, key<"unused_count">(), unused_count);
    put_int(r, key<"shadowed_count">(), shadowed_count);
    put_int(r, key<"mutation_count">(), mutation_count);
    put_int(r, key<"data_flow_quality_score">(), score);
    return r;
}

// The body analysis never sees the framework detectors' results, so every
// definition gets the plain form.
py::object build_framework_security() {
    py::object r = new_dict();
    set(r, key<"framework_type">(), py::handle(key<"none">()));
    set_bool(r, key<"requires_authentication">(), false);
    set_bool(r, key<"has_rate_limiting">(), false);
    set_bool(r, key<"has_input_validation">(), false);
    set_bool(r, key<"has_output_sanitization">(), false);
    set_bool(r, key<"has_csrf_protection">(), false);
    set_bool(r, key<"has_cors_configuration">(), false);
    set_bool(r, key<"uses_https_only">(), false);
    set_bool(r, key<"has_request_size_limits">(), false);
    set_bool(r, key<"has_timeout_configuration">(), false);
    set(r, key<"security_headers_present">(), new_list());
    set(r, key<"authentication_methods">(), new_list());
    set(r, key<"authorization_levels">(), new_list());
    put_int(r, key<"api_security_score">(), 20);
    py::object recs = new_list();
    append(recs, key<"Use a web framework">());
    append(recs, key<"Implement authentication">());
    set(r, key<"security_recommendations">(), recs);
    return r;
}

}  // namespace

BodySummary write_body_metrics(py::handle record, py::handle func_node, std::string_view name,
                               std::optional<bool> is_async, std::vector<std::string>* call_names) {
    BodyAccumulators acc;
    acc.call_names = call_names;
    // Read once: every walker below looks at the same statement list.
    py::object body = attr(func_node, key<"body">());
    if (is_list(body)) walk_body(body, acc, name);
    store_walk_entries(record, acc, is_async);
    set(record, key<"code_quality">(), build_code_quality(func_node, body));
    set(record, key<"security_analysis">(), build_security(body));
    set(record, key<"design_patterns">(), build_design_patterns(func_node, body));
    set(record, key<"data_flow">(), build_data_flow(body));
    set(record, key<"framework_security_analysis">(), build_framework_security());
    return {acc.num_returns > 0, acc.has_raises, acc.sloc, acc.cyclomatic};
}

}  // namespace qv
