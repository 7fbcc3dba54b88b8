// The body-metrics entries of a function or method record: the walk's
// findings, then the quality, security, pattern and data-flow analyses of the
// same statements.
#include "analysis/body_metrics.hpp"

#include "analysis/body_walk.hpp"
#include "analysis/code_quality_analyzer.hpp"
#include "analysis/data_flow_analyzer.hpp"
#include "analysis/design_patterns.hpp"
#include "analysis/security_analyzer.hpp"
#include "analysis/statement_walker.hpp"
#include "text/text_match.hpp"
#include "text/unicode_text.hpp"
#include "text/word_scan.hpp"

#include <array>
#include <string>

namespace qv {

namespace {

// Stores unconditionally. It is used for entries whose value has no template default, such as
// walrus_count and sloc, and for num_returns once it is known to be nonzero.
inline void put_int(py::handle d, PyObject* k, long long v) { set_int(d, k, v); }

// Stores over a template's value only what differs from it.
inline void put_true(py::handle d, PyObject* k, bool v) {
    // A false value writes nothing, because every flag passed here has Py_False as its template
    // value.
    if (v) set(d, k, Py_True);
}
inline void put_int_unless(py::handle d, PyObject* k, long long v, long long template_value) {
    // `template_value` must equal the held integer in the template for that key. For example,
    // cyclomatic passes 1 and counts pass 0, so an unchanged value leaves the template's shared
    // object in place.
    if (v != template_value) set_int(d, k, v);
}

// A template's integer value, made once and held for the life of the
// process, so that rebuilding a template takes no new reference.
template <long long V>
PyObject* held_integer() {
    // This is a function-local static, so each distinct V gets its own object, built on the first
    // call. release() hands the owned reference to the static, and nothing ever decrements it.
    static PyObject* const i = integer(V).release().ptr();
    return i;
}

// These are the entries of a body with no return statement: every count is 0, there is no explicit
// return, and None may be returned by falling off the end. The list order is the key order of the
// built record.
const RecordTemplate returns_shape([] {
    return RecordTemplate::Entries{{key<"num_returns">(), held_integer<0>()},
                                   {key<"num_returns_with_value">(), held_integer<0>()},
                                   {key<"num_returns_without_value">(), held_integer<0>()},
                                   {key<"has_explicit_return">(), Py_False},
                                   {key<"may_return_none_implicitly">(), Py_True}};
});

py::object build_returns(const BodyAccumulators& a) {
    py::object r = returns_shape.make();
    // With no returns the template is already correct, so nothing is written over it.
    if (a.num_returns == 0) return r;
    // Written unconditionally because it is known to be nonzero here. The two split counts can
    // still be 0; for example, a body with only bare `return` statements keeps
    // num_returns_with_value at its template 0.
    put_int(r, key<"num_returns">(), a.num_returns);
    put_int_unless(r, key<"num_returns_with_value">(), a.num_returns_with_value, 0);
    put_int_unless(r, key<"num_returns_without_value">(), a.num_returns_without_value, 0);
    set(r, key<"has_explicit_return">(), Py_True);
    set(r, key<"may_return_none_implicitly">(), Py_False);
    // Whenever any return was seen, has_explicit_return becomes True and
    // may_return_none_implicitly becomes False. Which paths end in a return is not considered.
    return r;
}

const RecordTemplate async_info_shape([] {
    return RecordTemplate::Entries{{key<"await_count">(), held_integer<0>()},
                                   {key<"has_async_for">(), Py_False},
                                   {key<"has_async_with">(), Py_False}};
});
const RecordTemplate complexity_shape([] {
    return RecordTemplate::Entries{{key<"cyclomatic">(), held_integer<1>()}, {key<"max_nesting">(), held_integer<0>()}};
});
const RecordTemplate pattern_matching_shape([] {
    return RecordTemplate::Entries{{key<"has_match">(), Py_False}, {key<"match_count">(), held_integer<0>()}};
});
const RecordTemplate loop_traits_shape([] {
    return RecordTemplate::Entries{{key<"has_for_else">(), Py_False},
                                   {key<"has_while_else">(), Py_False},
                                   {key<"has_break">(), Py_False},
                                   {key<"has_continue">(), Py_False}};
});
const RecordTemplate state_effects_shape([] {
    return RecordTemplate::Entries{{key<"has_global">(), Py_False},
                                   {key<"has_nonlocal">(), Py_False},
                                   {key<"self_mutations">()}};
});
const RecordTemplate literals_shape([] {
    return RecordTemplate::Entries{{key<"has_fstring">(), Py_False}, {key<"large_literals">()}};
});
const RecordTemplate safety_smells_shape([] {
    return RecordTemplate::Entries{{key<"has_eval">(), Py_False},
                                   {key<"has_exec">(), Py_False},
                                   {key<"has_subprocess">(), Py_False},
                                   {key<"io_operations">()}};
});
const RecordTemplate type_checks_shape([] {
    return RecordTemplate::Entries{{key<"isinstance_count">(), held_integer<0>()},
                                   {key<"assert_count">(), held_integer<0>()},
                                   {key<"typing_cast_count">(), held_integer<0>()}};
});

// The order of the stores below is the order the walk entries take in the record. Each group is
// built from its template, and only values that differ from the template are written over it.
void store_walk_entries(py::handle out, BodyAccumulators& a, std::optional<bool> is_async) {
    set(out, key<"exceptions">(), dict_slot(a.exceptions));
    set(out, key<"control_flow">(), dict_slot(a.control_flow));
    set(out, key<"comprehensions">(), list_slot(a.comprehensions));
    set(out, key<"context_managers">(), list_slot(a.context_managers));
    // This entry is always present, whatever `is_async` holds.
    set_bool(out, key<"has_yield">(), a.has_yield);
    // Only a function record passes `is_async`. For example, `async def` with a yield gives True,
    // and a plain `def` with a yield gives False. A method record gets no such key.
    if (is_async) set_bool(out, key<"is_async_generator">(), *is_async && a.has_yield);
    set(out, key<"returns">(), build_returns(a));
    {
        py::object r = async_info_shape.make();
        put_int_unless(r, key<"await_count">(), a.await_count, 0);
        put_true(r, key<"has_async_for">(), a.has_async_for);
        put_true(r, key<"has_async_with">(), a.has_async_with);
        set(out, key<"async_info">(), r);
    }
    {
        py::object r = complexity_shape.make();
        // The template holds 1, the complexity of a body with no branches, so only a higher count
        // is written.
        put_int_unless(r, key<"cyclomatic">(), a.cyclomatic, 1);
        put_int_unless(r, key<"max_nesting">(), a.max_nesting, 0);
        set(out, key<"complexity">(), r);
    }
    {
        py::object r = pattern_matching_shape.make();
        put_true(r, key<"has_match">(), a.has_match);
        put_int_unless(r, key<"match_count">(), a.match_count, 0);
        set(out, key<"pattern_matching">(), r);
    }
    {
        py::object r = loop_traits_shape.make();
        put_true(r, key<"has_for_else">(), a.has_for_else);
        put_true(r, key<"has_while_else">(), a.has_while_else);
        put_true(r, key<"has_break">(), a.has_break);
        put_true(r, key<"has_continue">(), a.has_continue);
        set(out, key<"loop_traits">(), r);
    }
    set(out, key<"function_calls">(), list_slot(a.function_calls));
    // walrus_count and sloc sit directly on the record with no template, so they are always
    // written.
    put_int(out, key<"walrus_count">(), a.walrus_count);
    {
        py::object r = state_effects_shape.make();
        put_true(r, key<"has_global">(), a.has_global);
        put_true(r, key<"has_nonlocal">(), a.has_nonlocal);
        set(r, key<"self_mutations">(), list_slot(a.self_mutations));
        set(out, key<"state_effects">(), r);
    }
    set(out, key<"local_variables">(), dict_slot(a.local_variables));
    {
        py::object r = literals_shape.make();
        put_true(r, key<"has_fstring">(), a.has_fstring);
        set(r, key<"large_literals">(), list_slot(a.large_literals));
        set(out, key<"literals">(), r);
    }
    {
        py::object r = safety_smells_shape.make();
        put_true(r, key<"has_eval">(), a.has_eval);
        put_true(r, key<"has_exec">(), a.has_exec);
        put_true(r, key<"has_subprocess">(), a.has_subprocess);
        set(r, key<"io_operations">(), list_slot(a.io_operations));
        set(out, key<"safety_smells">(), r);
    }
    {
        py::object r = type_checks_shape.make();
        put_int_unless(r, key<"isinstance_count">(), a.isinstance_count, 0);
        put_int_unless(r, key<"assert_count">(), a.assert_count, 0);
        put_int_unless(r, key<"typing_cast_count">(), a.typing_cast_count, 0);
        set(out, key<"type_checks">(), r);
    }
    set(out, key<"logging_calls">(), list_slot(a.logging_calls));
    set_bool(out, key<"has_recursion">(), a.has_recursion);
    // sloc counts every statement the metrics rules visited, nested blocks included, because the
    // walk adds one per statement under the metrics mask.
    put_int(out, key<"sloc">(), a.sloc);
}

// Limits a score to 0..100. For example, -20 becomes 0 and 130 becomes 100.
inline long long clamp_score(long long v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

const RecordTemplate code_quality_shape([] {
    return RecordTemplate::Entries{{key<"has_long_parameter_list">(), Py_False},
                                   {key<"max_nesting_depth">(), held_integer<0>()},
                                   {key<"magic_numbers">()},
                                   {key<"magic_strings">()},
                                   {key<"is_god_function">(), Py_False},
                                   {key<"feature_envy_score">(), held_integer<0>()},
                                   {key<"function_sloc">(), held_integer<0>()},
                                   {key<"maintainability_score">(), held_integer<100>()},
                                   {key<"code_smells">()},
                                   {key<"code_smell_count">(), held_integer<0>()}};
});

// Combines the quality walk's counters with the definition's positional parameter count. The
// result is a 0..100 maintainability score, a list of smells, and the raw findings.
py::object build_code_quality(py::handle node, const QualityCounters& qc) {
    bool long_params = false;
    // A node with no `args` attribute never counts as having a long parameter list.
    if (py::object args = attr_opt(node, key<"args">())) {
        py::object plain = attr(args, key<"args">());
        // Only the plain positional `args` list is counted, and six or more entries is long.
        // Keyword-only, positional-only and star parameters do not count.
        long_params = is_list(plain) && list_size(plain) >= 6;
    }

    const long long sloc = qc.statement_count;
    const long long depth = qc.max_depth;
    const long long magic = static_cast<std::int32_t>(qc.magic_numbers.size());
    const long long envy = qc.attribute_uses;

    // Up to 50 statements costs nothing. Beyond that each full 10 costs 5; for example, sloc 75
    // gives 100 - 5*2 = 90.
    const long long base = sloc <= 50 ? 100 : 100 - 5 * ((sloc - 50) / 10);
    // A depth up to 3 adds 0. Deeper bodies add 30 - 10*depth, so depth 4 gives -10 and depth 6
    // gives -30.
    const long long nest = depth <= 3 ? 0 : 30 - 10 * depth;
    // Up to two magic numbers are free. After that the term is 10 - 5*magic, so 3 gives -5 and 5
    // gives -15.
    const long long magic_term = magic <= 2 ? 0 : 10 - 5 * magic;
    // Attribute uses above 10 cost half the excess, rounded down. For example, 15 uses cost 2.
    const long long envy_term = envy <= 10 ? 0 : (envy - 10) / 2;
    // Worked example: sloc 75, depth 4, three magic numbers, 15 attribute uses and a long
    // parameter list give 90 - 10 - 5 - 2 - 15 = 58.
    const long long score = clamp_score(base + nest + magic_term - envy_term - (long_params ? 15 : 0));
    // Both conditions are required. A 200-statement body of depth 5 is not a god function.
    const bool god = sloc >= 51 && depth >= 6;

    // The smell thresholds are separate from the score terms. For example, feature_envy is listed
    // from 6 attribute uses, although the score is only reduced above 10.
    py::object smells = new_list();
    if (long_params) append(smells, key<"long_parameter_list">());
    if (depth >= 5) append(smells, key<"deep_nesting">());
    if (god) append(smells, key<"god_function">());
    if (magic >= 4) append(smells, key<"magic_numbers">());
    if (envy >= 6) append(smells, key<"feature_envy">());

    py::object numbers = new_list();
    // Magic numbers become Python ints in the order the walk collected them.
    for (std::int64_t n : qc.magic_numbers) append(numbers, integer(n));
    py::object strings = new_list();
    // Magic strings are appended as the objects the walk holds, in walk order.
    for (const py::object& s : qc.magic_strings) append(strings, s);

    py::object r = code_quality_shape.make();
    put_true(r, key<"has_long_parameter_list">(), long_params);
    // Each integer here passes its template value, so defaults stay as the held objects.
    put_int_unless(r, key<"max_nesting_depth">(), depth, 0);
    set(r, key<"magic_numbers">(), numbers);
    set(r, key<"magic_strings">(), strings);
    put_true(r, key<"is_god_function">(), god);
    put_int_unless(r, key<"feature_envy_score">(), envy, 0);
    put_int_unless(r, key<"function_sloc">(), sloc, 0);
    // A perfect 100 leaves the template's held value.
    put_int_unless(r, key<"maintainability_score">(), score, 100);
    set(r, key<"code_smells">(), smells);
    // The count always equals the length of the smells list just built, and 0 is left to the
    // template.
    put_int_unless(r, key<"code_smell_count">(), list_size(smells), 0);
    return r;
}

// Messages may carry text taken from the source, lone surrogates included.
py::object message_list(const std::vector<std::string>& messages) {
    // A new list is built for each call, in message order, so no two records share it.
    py::object list = new_list();
    for (const std::string& m : messages)
        append(list, text(m));
    return list;
}

// A body with no findings keeps a score of 0, an empty vulnerability count and a security level of
// "high". The keys without values are always filled in by build_security.
const RecordTemplate security_shape([] {
    return RecordTemplate::Entries{{key<"sql_injection_risks">()},
                                   {key<"xss_risks">()},
                                   {key<"path_traversal_risks">()},
                                   {key<"pickle_usage">()},
                                   {key<"shell_injection_risks">()},
                                   {key<"hardcoded_secrets">()},
                                   {key<"unsafe_random_usage">()},
                                   {key<"unsafe_deserialization">()},
                                   {key<"weak_crypto_usage">()},
                                   {key<"security_risk_score">(), held_integer<0>()},
                                   {key<"vulnerabilities">()},
                                   {key<"vulnerability_count">(), held_integer<0>()},
                                   {key<"security_level">(), key<"high">()}};
});

py::object build_security(const SecurityFindings& f) {
    using L = SecurityFindings;
    // The count of messages in one finding list.
    auto count = [&](L::List l) { return static_cast<long long>(f.lists[l].size()); };
    const long long sql = count(L::Sql), xss = count(L::Xss), path = count(L::PathTraversal),
                    pickle = count(L::Pickle), shell = count(L::Shell), hardcoded = count(L::Hardcoded),
                    random = count(L::Random), deser = count(L::Deserialization),
                    crypto = count(L::Crypto);
    // The weights are 20 for SQL and shell findings, 15 for deserialization, 10 for XSS, path and
    // pickle, and 5 for the rest. For example, one SQL finding and two hardcoded secrets give 20 +
    // 10 = 30.
    const long long raw = 20 * (sql + shell) + 15 * deser + 10 * (xss + path + pickle) +
                          5 * (hardcoded + random + crypto);

    // The names follow a fixed order, and each appears at most once however many findings its list
    // holds.
    py::object vulns = new_list();
    if (sql > 0) append(vulns, key<"sql_injection">());
    if (xss > 0) append(vulns, key<"xss">());
    if (path > 0) append(vulns, key<"path_traversal">());
    // Pickle findings are listed under the name unsafe_deserialization. The Random and
    // Deserialization lists count only toward the score.
    if (pickle > 0) append(vulns, key<"unsafe_deserialization">());
    if (shell > 0) append(vulns, key<"shell_injection">());
    if (hardcoded > 0) append(vulns, key<"hardcoded_secrets">());
    if (crypto > 0) append(vulns, key<"weak_cryptography">());

    py::object r = security_shape.make();
    set(r, key<"sql_injection_risks">(), message_list(f.lists[L::Sql]));
    set(r, key<"xss_risks">(), message_list(f.lists[L::Xss]));
    set(r, key<"path_traversal_risks">(), message_list(f.lists[L::PathTraversal]));
    set(r, key<"pickle_usage">(), message_list(f.lists[L::Pickle]));
    set(r, key<"shell_injection_risks">(), message_list(f.lists[L::Shell]));
    set(r, key<"hardcoded_secrets">(), message_list(f.lists[L::Hardcoded]));
    set(r, key<"unsafe_random_usage">(), message_list(f.lists[L::Random]));
    set(r, key<"unsafe_deserialization">(), message_list(f.lists[L::Deserialization]));
    set(r, key<"weak_crypto_usage">(), message_list(f.lists[L::Crypto]));
    // The score is capped at 100; for example, raw 140 is stored as 100. The level below still
    // uses the uncapped raw value.
    put_int_unless(r, key<"security_risk_score">(), raw > 100 ? 100 : raw, 0);
    set(r, key<"vulnerabilities">(), vulns);
    // The count always equals the number of names just listed.
    put_int_unless(r, key<"vulnerability_count">(), list_size(vulns), 0);
    // Below 20 the level stays "high", 20 to 49 gives "medium", and 50 or more gives "low". For
    // example, raw 30 gives "medium".
    if (raw >= 20) set(r, key<"security_level">(), py::handle(raw < 50 ? key<"medium">() : key<"low">()));
    return r;
}

// These are distinct bits, so one scan can report several pattern words at once.
enum : std::uint32_t { kFactoryWord = 1, kBuilderWord = 2, kObserverWord = 4 };

// Words of a definition's lower-cased name that speak of a pattern.
constexpr Word kNameWords[] = {
    {"create", kFactoryWord},     {"make", kFactoryWord},         {"build", kFactoryWord},
    {"factory", kFactoryWord},    {"builder", kBuilderWord},      {"with_", kBuilderWord},
    {"notify", kObserverWord},    {"update", kObserverWord},      {"subscribe", kObserverWord},
    {"unsubscribe", kObserverWord}, {"observer", kObserverWord},  {"listener", kObserverWord},
};
// scan() returns a mask of the flags of the words it finds, and each bit is tested separately
// below.
constexpr WordSet<std::size(kNameWords)> kNameWordSet{kNameWords};

// The pattern flags the name gives; the body's evidence is added by the walk.
void name_patterns(py::handle node, PatternFlags& flags, bool& context_manager, bool& iterator) {
    // Without a name, the flags from the walk and the caller's false defaults stay as they are.
    py::object name_obj = attr_opt(node, key<"name">());
    if (!name_obj) return;
    std::string_view name = text_of(name_obj);
    // Words and prefixes are matched on the lower-cased name. The dunder checks below compare the
    // name as written, so `__ENTER__` is not a context manager.
    const std::string lower = unicode::to_lower(name);
    const std::string_view l = lower;
    const std::uint32_t found = kNameWordSet.scan(l);
    // A prefix alone is enough. For example, "get_user" and "new_session" both set factory.
    if ((found & kFactoryWord) || l.starts_with("get_") || l.starts_with("new_")) flags.factory = true;
    // For example, "set_name" and "add_item" set builder with no word from the table.
    if ((found & kBuilderWord) || l.starts_with("set_") || l.starts_with("add_")) flags.builder = true;
    // Observer is raised only by the word table and has no prefix rule.
    if (found & kObserverWord) flags.observer = true;
    // These are assigned rather than or-ed. They come from the name alone, since the walk does not
    // fill them.
    context_manager = name == "__enter__" || name == "__exit__";
    iterator = name == "__iter__" || name == "__next__";
}

const RecordTemplate design_patterns_shape([] {
    return RecordTemplate::Entries{{key<"singleton_pattern">(), Py_False},
                                   {key<"factory_pattern">(), Py_False},
                                   {key<"observer_pattern">(), Py_False},
                                   {key<"strategy_pattern">(), Py_False},
                                   {key<"decorator_pattern">(), Py_False},
                                   {key<"context_manager_pattern">(), Py_False},
                                   {key<"iterator_pattern">(), Py_False},
                                   {key<"generator_pattern">(), Py_False},
                                   {key<"builder_pattern">(), Py_False},
                                   {key<"detected_patterns">()},
                                   {key<"pattern_count">(), held_integer<0>()}};
});

// Seven of the nine flags combine the walk's evidence with the name. Context manager and iterator
// come only from name_patterns.
py::object build_design_patterns(const PatternFlags& flags, bool context_manager, bool iterator) {
    py::object r = design_patterns_shape.make();
    // The rows are listed in the same order as the boolean keys in the template.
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
                       key<"detected_patterns">(), key<"pattern_count">(), true);
    // Keys of flags that stay false keep their template Py_False.
    return r;
}

const RecordTemplate data_flow_shape([] {
    return RecordTemplate::Entries{{key<"variable_definitions">()},
                                   {key<"variable_usages">()},
                                   {key<"variable_mutations">()},
                                   {key<"unused_variables">()},
                                   {key<"shadowed_variables">()},
                                   {key<"scope_violations">()},
                                   {key<"closure_captures">()},
                                   {key<"total_variables">(), held_integer<0>()},
                                   {key<"unused_count">(), held_integer<0>()},
                                   {key<"shadowed_count">(), held_integer<0>()},
                                   {key<"mutation_count">(), held_integer<0>()},
                                   {key<"data_flow_quality_score">(), held_integer<100>()}};
});

// Derives unused and shadowed names from the definition and usage maps the walk filled. Their
// shares of all defined names then lower a 0..100 score.
py::object build_data_flow(const DataFlowMaps& maps) {
    py::object unused = new_list();
    py::object shadowed = new_list();
    // A defined name that was never read is unused. The list follows definition order.
    for (const VariableLines::Entry& e : maps.definitions.entries()) {
        if (!maps.usages.contains(e.name)) append(unused, e.name);
    }
    // A definition entry whose lines count is 2 or more is reported as shadowed.
    for (const VariableLines::Entry& e : maps.definitions.entries()) {
        if (e.lines >= 2) append(shadowed, e.name);
    }
    // Captures are copied into a new list in the order they were collected.
    py::object captures = list_of(maps.closure_captures, [](const py::object& c) { return c; });

    const long long total = static_cast<long long>(maps.definitions.size());
    const long long unused_count = list_size(unused);
    const long long shadowed_count = list_size(shadowed);
    // This counts the mutation map's lines, not its distinct names.
    const long long mutation_count = static_cast<long long>(maps.mutations.line_count());
    long long score = 100;
    // With no definitions there is nothing to weigh, and the score stays 100, which is also the
    // template value.
    if (total > 0) {
        const double t = static_cast<double>(total);
        const long long u = static_cast<long long>(static_cast<double>(unused_count) / t * 30.0);
        const long long s = static_cast<long long>(static_cast<double>(shadowed_count) / t * 20.0);
        // The fractions are truncated toward zero. For example, 10 names with 3 unused and 2
        // shadowed give u = 9 and s = 4, so the score is 87. The penalty can reach at most 50.
        score = clamp_score(100 - (u + s));
    }

    py::object r = data_flow_shape.make();
    set(r, key<"variable_definitions">(), maps.definitions.to_dict());
    set(r, key<"variable_usages">(), maps.usages.to_dict());
    set(r, key<"variable_mutations">(), maps.mutations.to_dict());
    set(r, key<"unused_variables">(), unused);
    set(r, key<"shadowed_variables">(), shadowed);
    set(r, key<"scope_violations">(), new_list());
    set(r, key<"closure_captures">(), captures);
    put_int_unless(r, key<"total_variables">(), total, 0);
    put_int_unless(r, key<"unused_count">(), unused_count, 0);
    put_int_unless(r, key<"shadowed_count">(), shadowed_count, 0);
    put_int_unless(r, key<"mutation_count">(), mutation_count, 0);
    put_int_unless(r, key<"data_flow_quality_score">(), score, 100);
    return r;
}

// The body analysis never sees the framework detectors' results, so every
// definition gets the plain form.
const RecordTemplate framework_security_shape([] {
    // Every definition gets an api_security_score of 20 and no framework features. The four list
    // keys are filled per record by build_framework_security.
    return RecordTemplate::Entries{{key<"framework_type">(), key<"none">()},
                                   {key<"requires_authentication">(), Py_False},
                                   {key<"has_rate_limiting">(), Py_False},
                                   {key<"has_input_validation">(), Py_False},
                                   {key<"has_output_sanitization">(), Py_False},
                                   {key<"has_csrf_protection">(), Py_False},
                                   {key<"has_cors_configuration">(), Py_False},
                                   {key<"uses_https_only">(), Py_False},
                                   {key<"has_request_size_limits">(), Py_False},
                                   {key<"has_timeout_configuration">(), Py_False},
                                   {key<"security_headers_present">()},
                                   {key<"authentication_methods">()},
                                   {key<"authorization_levels">()},
                                   {key<"api_security_score">(), held_integer<20>()},
                                   {key<"security_recommendations">()}};
});

py::object build_framework_security() {
    py::object r = framework_security_shape.make();
    // Each record has lists of its own.
    set(r, key<"security_headers_present">(), new_list());
    set(r, key<"authentication_methods">(), new_list());
    set(r, key<"authorization_levels">(), new_list());
    set(r, key<"security_recommendations">(),
        list_of(std::array{key<"Use a web framework">(), key<"Implement authentication">()},
                [](PyObject* t) { return borrow(t); }));
    // The two recommendations are always the same fixed strings, in this order.
    return r;
}

}  // namespace

// Runs one walk over the body with all five analyses attached. It then writes each analysis's
// entries into `record` and returns the few values the caller's summaries need.
BodySummary write_body_metrics(py::handle record, py::handle func_node, std::string_view name,
                               std::optional<bool> is_async, std::vector<std::string>* call_names) {
    BodyAccumulators acc;
    acc.function_name = name;
    // This may be null, in which case call names are not collected.
    acc.call_names = call_names;
    QualityCounters quality;
    SecurityFindings security;
    PatternFlags patterns;
    // These stay false unless name_patterns finds a name to test.
    bool context_manager = false;
    bool iterator = false;
    DataFlowMaps flow;
    py::object body = attr(func_node, key<"body">());
    // A body that is not a list is not walked. Every entry then takes its template or empty value,
    // with cyclomatic 1 and a maintainability score of 100.
    if (is_list(body)) walk_body(body, {&acc, &quality, &security, &patterns, &flow});
    // The walk entries are written first, and the analysis records follow in a fixed order, which
    // sets the record's key order.
    store_walk_entries(record, acc, is_async);
    set(record, key<"code_quality">(), build_code_quality(func_node, quality));
    set(record, key<"security_analysis">(), build_security(security));
    // The walk's evidence only raises flags; the name may raise more.
    name_patterns(func_node, patterns, context_manager, iterator);
    set(record, key<"design_patterns">(), build_design_patterns(patterns, context_manager, iterator));
    set(record, key<"data_flow">(), build_data_flow(flow));
    set(record, key<"framework_security_analysis">(), build_framework_security());
    // These fields mirror what was stored: an explicit return exists exactly when num_returns is
    // above 0, and sloc and cyclomatic are the walk's raw counts.
    return {acc.num_returns > 0, acc.has_raises, acc.sloc, acc.cyclomatic};
}

}  // namespace qv
