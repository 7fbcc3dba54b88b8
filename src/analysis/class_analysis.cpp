// ClassRecord and MethodRecord of module-level classes, with the class
// summaries computed from the facts gathered while the record is built.
#include "analysis/class_analysis.hpp"
#include "text/text_match.hpp"

#include "analysis/body_metrics.hpp"
#include "analysis/definition_facts.hpp"
#include "analysis/definition_helpers.hpp"
#include "analysis/insertion_map.hpp"
#include "analysis/parameters.hpp"
#include "analysis/type_inference.hpp"
#include "detectors/django_detector.hpp"
#include "text/type_texts.hpp"
#include "text/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace {

using sv = std::string_view;

// What the class summaries read of each method and attribute record, kept
// under the record's key.
struct MethodFact {
    // Empty when the method has no return annotation; the type summary then counts the method as
    // untyped and reads none of these type flags. sloc and cyclomatic come from the body metrics
    // and feed only the quality metrics.
    std::optional<TypeFacts> returns;  // of the return annotation, when there is one
    std::int64_t sloc = 0;
    std::int64_t cyclomatic = 1;
};

// Every attribute stored by add_attribute is marked typed, since a type is always inferred from
// its value; only the nested-classes entry added by analyze_class can be untyped.
struct AttributeFact {
    bool typed = false;
    bool is_generic = false;
    bool is_union = false;
};

// About as many keys as a method and a class record hold, so that they are
// sized once.
constexpr Py_ssize_t kMethodRecordKeys = 41;
constexpr Py_ssize_t kClassRecordKeys = 16;

// Kept beside the dictionary records while the class body is walked, so the summaries at the end
// read plain facts instead of reading the records back. Keys are the method or attribute names.
struct RecordFacts {
    InsertionMap<MethodFact> methods;
    InsertionMap<AttributeFact> instance_attributes;
    InsertionMap<AttributeFact> class_attributes;
};

// ---------------------------------------------------------------------------
// Method record

py::object method_parameters(py::handle node) {
    // Builds a dict of parameter records keyed by parameter name, each with its position and the
    // type fields written by write_parameter_type.
    py::object params = new_dict();
    py::object arguments = attr(node, key<"args">());
    // The position counts the receiver too, so for `def f(self, a)` the parameter a is stored with
    // position 1. Only a receiver at index 0 is skipped; only the positional args list is read.
    Py_ssize_t i = -1;
    for (py::object arg : items(attr(arguments, key<"args">()))) {
        ++i;
        py::object name_obj = attr(arg, key<"arg">());
        sv name = text_of(name_obj);
        // The receiver is not a parameter a caller passes.
        if (i == 0 && (name == "self" || name == "cls")) continue;
        py::object rec = new_dict();
        set(rec, key<"name">(), name_obj);
        set_int(rec, key<"position">(), i);
        std::optional<TypeFacts> analysis;
        write_parameter_type(rec, arg, &analysis);
        set(params, name_obj, rec);
    }
    return params;
}

// Stores the AttributeRecord of an assigned name (class attribute) or self
// attribute under the name, and its facts beside it.
void add_attribute(py::handle attributes, InsertionMap<AttributeFact>& facts, py::handle name, py::handle value,
                   py::handle line_number) {
    // Builds the record fields in order: name, literal value, inferred type text with its type
    // analysis flags, and line number.
    py::object rec = new_dict();
    set(rec, key<"name">(), name);
    set(rec, key<"value">(), literal_value(value));
    std::string t = infer_type(value);
    set_text(rec, key<"type">(), t);
    const TypeFacts f = write_type_analysis_and_flags(rec, t);
    set(rec, key<"line_number">(), line_number);
    set(attributes, name, rec);
    // The facts carry the generic and union flags of the inferred type, so the type summary counts
    // them without parsing the type text again.
    facts.put(text_of(name), {true, f.is_generic, f.is_union});
}

// Instance attributes: `self.x = ...` among the top-level statements of __init__.
void collect_instance_attributes(py::handle node, py::handle instance_attributes,
                                 InsertionMap<AttributeFact>& facts) {
    // Only top-level Assign statements of __init__ are read, so assignments inside if blocks or
    // loops, and annotated assignments, are not collected.
    for (py::object stmt : items(attr(node, key<"body">()))) {
        if (kind_of(stmt) != Kind::Assign) continue;
        py::object targets = attr(stmt, key<"targets">());
        py::object value = attr(stmt, key<"value">());
        for (py::object target : items(targets)) {
            // Each target is checked on its own, so `self.a = self.b = 0` adds both a and b with
            // the same value; targets such as `other.x` or `self.x.y` fail the owner checks and
            // are skipped.
            if (kind_of(target) != Kind::Attribute) continue;
            py::object owner = attr(target, key<"value">());
            if (kind_of(owner) != Kind::Name) continue;
            py::object keep;
            if (attr_text(owner, key<"id">(), keep) != "self") continue;
            py::object attr_name = attr(target, key<"attr">());
            text_of(attr_name);
            add_attribute(instance_attributes, facts, attr_name, value, attr(stmt, key<"lineno">()));
        }
    }
}

// ---------------------------------------------------------------------------
// Class record

struct InheritanceFacts {
    long long base_count = 0;
    bool generic = false, protocol = false, abc = false;
    std::int32_t complex_bases = 0;
};

// The InheritanceAnalysis record; `score` receives its complexity score.
py::object inheritance_analysis(py::handle bases, const std::vector<std::string>& names, std::int32_t& score) {
    // The score starts at zero; when bases is not a list, the record holds only base_count, the
    // score and mro_complexity, without the flag fields.
    py::object rec = new_dict();
    score = 0;
    if (!is_list(bases)) {
        set_int(rec, key<"base_count">(), 0);
        set_int(rec, key<"inheritance_complexity_score">(), 0);
        set_text(rec, key<"mro_complexity">(), "none");
        return rec;
    }
    InheritanceFacts f;
    f.base_count = static_cast<long long>(names.size());
    for (const std::string& n : names) {
        // A name counts as generic when it has brackets, e.g. "Generic[T]" or "List[int]", which
        // also adds one complex base, or when is_generic_type accepts it. Protocol and ABC checks
        // are plain substring tests, so "MyABCMixin" counts as an ABC base.
        bool bracketed = contains(n, "[") && contains(n, "]");
        if (bracketed) ++f.complex_bases;
        f.generic = f.generic || bracketed || is_generic_type(n);
        f.protocol = f.protocol || contains(n, "Protocol");
        f.abc = f.abc || contains(n, "ABC") || contains(n, "Abstract");
    }
    // Example: bases "Generic[T]" and "ABC" give base_count 2, complex_bases 1, abc and generic
    // set: 2 + 1 + 1 + 2 + 0 = 6, with multiple inheritance and mro_complexity "high".
    score = static_cast<std::int32_t>(f.base_count) + f.complex_bases + (f.abc ? 1 : 0) + (f.generic ? 2 : 0) +
            (f.protocol ? 3 : 0);
    set_int(rec, key<"base_count">(), f.base_count);
    set_bool(rec, key<"has_generic_bases">(), f.generic);
    set_bool(rec, key<"has_protocol_bases">(), f.protocol);
    set_bool(rec, key<"has_abc_bases">(), f.abc);
    set_int(rec, key<"complex_bases">(), f.complex_bases);
    set_int(rec, key<"inheritance_complexity_score">(), score);
    set_bool(rec, key<"has_multiple_inheritance">(), f.base_count >= 2);
    set_text(rec, key<"mro_complexity">(),
             f.base_count == 0 ? "none" : f.base_count == 1 ? "simple" : "high");
    return rec;
}

// A lighter record for a class nested in the class body: only name, line, docstring, bases and
// decorators; its own methods and attributes are not analysed.
py::object nested_class_record(py::handle node, py::handle name_obj) {
    py::object rec = new_dict();
    set(rec, key<"name">(), name_obj);
    set(rec, key<"line_number">(), attr(node, key<"lineno">()));
    set(rec, key<"docstring">(), extract_docstring(node));
    set(rec, key<"base_classes">(), base_class_names(attr(node, key<"bases">())));
    set(rec, key<"decorators">(), decorator_name_list(decorator_facts(node)));
    return rec;
}

// The Django view check of a class: "is_django" False, or "django_info"
// and then "is_django" True.
void django_view_check(const ClassFacts& facts, py::handle record) { detect_django_class_view(facts, record); }

// Facts gathered from the class body while its statements are analysed, for
// the design-pattern evidence and the anti-pattern counts.
struct BodyFacts {
    // Filled by note_method for each method statement and by the Assign branch of analyze_class;
    // read by class_design_patterns and anti_patterns. Dunder methods count in methods but in
    // neither accessors nor others.
    long long methods = 0;
    long long accessors = 0;  // get_* / set_*
    long long others = 0;     // neither accessors nor dunder
    bool has_new = false;
    bool factory_methods = false;
    bool observer_methods = false;
    bool builder_methods = false;
    // Set when a class-level assigned name contains "instance"; together with has_new it is
    // singleton evidence.
    bool instance_holder = false;
};

// Matched as substrings of the lowercased method name, so "remake_cache" counts as a factory
// method and "update_cache" as an observer method. Builder words are tested as prefixes only.
constexpr std::array<sv, 4> FACTORY_METHOD_WORDS = {"create", "make", "build", "factory"};
constexpr std::array<sv, 4> OBSERVER_METHOD_WORDS = {"notify", "subscribe", "unsubscribe", "update"};
constexpr std::array<sv, 3> BUILDER_METHOD_PREFIXES = {"with_", "set_", "add_"};

template <std::size_t N>
bool has_any(sv s, const std::array<sv, N>& parts) {
    for (sv p : parts)
        if (contains(s, p)) return true;
    return false;
}

// The accessor test runs on the raw name and is case-sensitive, while the pattern tests run on the
// lowercased name; a method named "set_x" counts both as an accessor and as a builder method.
void note_method(BodyFacts& f, sv name) {
    ++f.methods;
    bool accessor = name.starts_with("get_") || name.starts_with("set_");
    if (accessor) ++f.accessors;
    else if (!name.starts_with("__")) ++f.others;
    if (name == "__new__") f.has_new = true;
    std::string lower = unicode::to_lower(name);
    if (has_any(lower, FACTORY_METHOD_WORDS)) f.factory_methods = true;
    if (has_any(lower, OBSERVER_METHOD_WORDS)) f.observer_methods = true;
    for (sv p : BUILDER_METHOD_PREFIXES)
        if (sv(lower).starts_with(p)) f.builder_methods = true;
}

// ---------------------------------------------------------------------------
// Class summaries

py::object class_type_summary(const RecordFacts& facts, std::int32_t inheritance_complexity) {
    // Counts every method, but only those with a return annotation as typed; max_complexity is the
    // deepest nesting_depth among the annotated return types, zero when there are none.
    long long total_methods = static_cast<long long>(facts.methods.size());
    long long typed_methods = 0, generic_m = 0, union_m = 0, protocol_m = 0, callable_m = 0;
    long long max_complexity = 0;
    for (const auto& [method_name, m] : facts.methods.entries()) {
        if (!m.returns) continue;
        ++typed_methods;
        if (m.returns->is_generic) ++generic_m;
        if (m.returns->is_union) ++union_m;
        if (m.returns->is_protocol) ++protocol_m;
        if (m.returns->is_callable) ++callable_m;
        max_complexity = std::max<long long>(max_complexity, m.returns->nesting_depth);
    }
    long long total_attributes =
        static_cast<long long>(facts.instance_attributes.size() + facts.class_attributes.size());
    long long typed_attributes = 0, generic_a = 0, union_a = 0;
    // Instance and class attributes are counted together; a name present in both maps counts
    // twice.
    for (const InsertionMap<AttributeFact>* attributes : {&facts.instance_attributes, &facts.class_attributes}) {
        for (const auto& [attribute_name, a] : attributes->entries()) {
            if (!a.typed) continue;
            ++typed_attributes;
            if (a.is_generic) ++generic_a;
            if (a.is_union) ++union_a;
        }
    }
    auto i32 = [](long long x) { return static_cast<std::int32_t>(x); };
    std::int32_t method_coverage = percentage(typed_methods, total_methods);
    std::int32_t attribute_coverage = percentage(typed_attributes, total_attributes);
    // Example: inheritance 6, 3 typed attributes, max depth 2, 4 typed methods of which 1 generic
    // and 1 union: 6 + 3 + 2 + 3 + 0 + 2 × (1 + 0 + 4) = 24, which reaches 21 and adds the
    // 10-point bonus to the quality score.
    std::int32_t sophistication = inheritance_complexity + i32(typed_attributes) + i32(max_complexity) +
                                  3 * i32(generic_m) + 4 * i32(protocol_m) +
                                  2 * (i32(union_m) + i32(callable_m) + i32(typed_methods));
    // Average of the two coverage percentages, truncated by integer division, plus the bonus,
    // capped at 100 so full coverage with the bonus stays at 100.
    std::int32_t quality = std::min<std::int32_t>(
        100, (method_coverage + attribute_coverage) / 2 + (sophistication >= 21 ? 10 : 0));

    py::object s = new_dict();
    set_int(s, key<"total_methods">(), i32(total_methods));
    set_int(s, key<"typed_methods">(), i32(typed_methods));
    set_int(s, key<"method_type_coverage">(), method_coverage);
    set_int(s, key<"total_attributes">(), i32(total_attributes));
    set_int(s, key<"typed_attributes">(), i32(typed_attributes));
    set_int(s, key<"attribute_type_coverage">(), attribute_coverage);
    set_bool(s, key<"uses_generics">(), generic_m > 0 || generic_a > 0);
    set_bool(s, key<"uses_unions">(), union_m > 0 || union_a > 0);
    set_bool(s, key<"uses_protocols">(), protocol_m > 0);
    set_bool(s, key<"uses_callables">(), callable_m > 0);
    set_int(s, key<"generic_methods">(), i32(generic_m));
    set_int(s, key<"union_methods">(), i32(union_m));
    set_int(s, key<"protocol_methods">(), i32(protocol_m));
    set_int(s, key<"callable_methods">(), i32(callable_m));
    set_int(s, key<"generic_attributes">(), i32(generic_a));
    set_int(s, key<"union_attributes">(), i32(union_a));
    set_int(s, key<"max_method_type_complexity">(), i32(max_complexity));
    set_int(s, key<"inheritance_complexity">(), inheritance_complexity);
    set_int(s, key<"class_sophistication_score">(), sophistication);
    set_int(s, key<"type_quality_score">(), quality);
    return s;
}

// Evidence comes from substrings of the lowercased class name and from the method facts; a class
// named "DataAdapterInterface" is flagged both adapter and facade.
py::object class_design_patterns(sv class_name, const BodyFacts& f) {
    std::string lower = unicode::to_lower(class_name);
    bool factory_name = contains(lower, "factory");
    // Without the word in the name, a singleton needs both a __new__ method and a class attribute
    // whose name contains "instance".
    bool singleton = contains(lower, "singleton") || (f.has_new && f.instance_holder);
    bool factory = factory_name || f.factory_methods;
    bool observer = contains(lower, "observer") || contains(lower, "listener") || contains(lower, "subscriber") ||
                    f.observer_methods;
    bool strategy = contains(lower, "strategy") || contains(lower, "algorithm");
    // Needs both words in the name: "AbstractFactory" is flagged factory and abstract_factory,
    // while "WidgetFactory" is flagged factory only.
    bool abstract_factory = factory_name && contains(lower, "abstract");
    bool builder = contains(lower, "builder") || f.builder_methods;
    bool adapter = contains(lower, "adapter") || contains(lower, "wrapper");
    bool facade = contains(lower, "facade") || contains(lower, "interface");

    py::object rec = new_dict();
    write_flag_summary(rec,
                       {{singleton, key<"singleton_class">(), key<"singleton">()},
                        {factory, key<"factory_class">(), key<"factory">()},
                        {observer, key<"observer_class">(), key<"observer">()},
                        {strategy, key<"strategy_class">(), key<"strategy">()},
                        {abstract_factory, key<"abstract_factory">(), key<"abstract_factory">()},
                        {builder, key<"builder_class">(), key<"builder">()},
                        {adapter, key<"adapter_class">(), key<"adapter">()},
                        {facade, key<"facade_class">(), key<"facade">()}},
                       key<"detected_class_patterns">(), key<"class_pattern_count">());
    return rec;
}

// Reads only the sloc and cyclomatic facts; a method counts as a god method above 50 lines and as
// complex above 10 in cyclomatic complexity.
py::object quality_metrics(const InsertionMap<MethodFact>& methods) {
    std::int32_t total_methods = static_cast<std::int32_t>(methods.size());
    std::int32_t god_methods = 0, complex_methods = 0, total_sloc = 0, max_complexity = 0;
    for (const auto& [method_name, m] : methods.entries()) {
        std::int32_t sloc = static_cast<std::int32_t>(m.sloc);
        total_sloc += sloc;
        if (sloc >= 51) ++god_methods;
        std::int32_t cyclomatic = static_cast<std::int32_t>(m.cyclomatic);
        if (cyclomatic >= 11) ++complex_methods;
        max_complexity = std::max(max_complexity, cyclomatic);
    }
    // Integer average, zero for a class with no methods so nothing divides by zero.
    std::int32_t avg = total_methods == 0 ? 0 : total_sloc / total_methods;
    std::int32_t god_ratio = percentage(god_methods, total_methods);
    std::int32_t complex_ratio = percentage(complex_methods, total_methods);
    // A class is a god class with 21 or more methods or more than 1000 lines across its methods.
    bool god_class = total_methods >= 21 || total_sloc >= 1001;
    // Example: 10 methods, not a god class, god ratio 30, complex ratio 20, average size 40: 100 -
    // 20 - 0 - 10 = 70. The lowest possible score is 70 - 20 - 15 - 10 = 25.
    std::int32_t score = (god_class ? 70 : 100) - (god_ratio >= 21 ? 20 : 0) -
                         (complex_ratio >= 31 ? 15 : 0) - (avg >= 31 ? 10 : 0);

    py::object rec = new_dict();
    set_int(rec, key<"total_methods">(), total_methods);
    set_int(rec, key<"god_methods">(), god_methods);
    set_int(rec, key<"complex_methods">(), complex_methods);
    set_int(rec, key<"total_sloc">(), total_sloc);
    set_int(rec, key<"avg_method_size">(), avg);
    set_int(rec, key<"max_method_complexity">(), max_complexity);
    set_int(rec, key<"god_method_ratio">(), god_ratio);
    set_int(rec, key<"complex_method_ratio">(), complex_ratio);
    set_bool(rec, key<"is_god_class">(), god_class);
    set_int(rec, key<"class_quality_score">(), score);
    return rec;
}

// Works on name counts only. Example: __init__, get_x and set_x give methods 3, accessors 2,
// others 0, so anemic model and data class are flagged, and lazy class is not since methods is not
// below 3.
py::object anti_patterns(const BodyFacts& f) {
    bool god_object = f.methods >= 21;
    bool anemic_model = f.accessors > f.others && f.others < 3;
    bool lazy_class = f.methods < 3;
    bool data_class = f.others == 0 && f.accessors > 0;
    // Judging envy and intimacy would need the methods' bodies; a class is
    // not judged on them.
    bool feature_envy = false;
    bool inappropriate_intimacy = false;

    py::object rec = new_dict();
    write_flag_summary(rec,
                       {{god_object, key<"god_object">(), key<"god_object">()},
                        {anemic_model, key<"anemic_model">(), key<"anemic_model">()},
                        {feature_envy, key<"feature_envy">(), key<"feature_envy">()},
                        {inappropriate_intimacy, key<"inappropriate_intimacy">(), key<"inappropriate_intimacy">()},
                        {lazy_class, key<"lazy_class">(), key<"lazy_class">()},
                        {data_class, key<"data_class">(), key<"data_class">()}},
                       key<"detected_anti_patterns">(), key<"anti_pattern_count">());
    return rec;
}

// ---------------------------------------------------------------------------
// Method record

void analyze_method(py::handle node, py::handle methods, py::handle constructor_params,
                    py::handle instance_attributes, RecordFacts& facts) {
    // Fills the method record, registers the method's facts in `facts`, and for __init__ also
    // fills the constructor parameters and instance attributes.
    py::object name_obj = attr(node, key<"name">());
    sv name = text_of(name_obj);
    py::object record = new_record(kMethodRecordKeys);
    set(record, key<"name">(), name_obj);
    set(record, key<"line_number">(), attr(node, key<"lineno">()));
    set(record, key<"docstring">(), extract_docstring(node));
    set_bool(record, key<"is_async">(), kind_of(node) == Kind::AsyncFunctionDef);

    const std::vector<DecoratorFact> decorators = decorator_facts(node);
    set(record, key<"decorators">(), decorator_name_list(decorators));
    sv method_type = "instance";
    bool is_property = false;
    // Decorators are read in order, so with both staticmethod and classmethod the later one sets
    // method_type; a property keeps its method_type as well.
    for (const DecoratorFact& d : decorators) {
        if (d.name == "staticmethod") method_type = "static";
        else if (d.name == "classmethod") method_type = "class";
        else if (d.name == "property") is_property = true;
    }
    set_text(record, key<"method_type">(), method_type);
    set_bool(record, key<"is_property">(), is_property);

    py::object parameters = method_parameters(node);
    set(record, key<"parameters">(), parameters);
    MethodFact fact;
    // Empty when there is no return annotation, which leaves the method untyped in the type
    // summary.
    fact.returns = write_return_type(record, attr(node, key<"returns">()));

    // The constructor parameters record holds the same parameters dict object as the __init__
    // method record.
    if (name == "__init__") {
        set(constructor_params, key<"parameters">(), parameters);
        collect_instance_attributes(node, instance_attributes, facts.instance_attributes);
    }

    // The body metrics supply sloc and cyclomatic, the only body facts the class quality metrics
    // read.
    const BodySummary body = write_body_metrics(record, node, name, std::nullopt);
    fact.sloc = body.sloc;
    fact.cyclomatic = body.cyclomatic;
    set(methods, name_obj, record);
    facts.methods.put(name, fact);
}

}  // namespace

// ---------------------------------------------------------------------------

void analyze_class(py::handle node, py::handle classes) {
    // Builds the class record in a fixed order: header fields, bases and inheritance, decorators,
    // the Django check, then one pass over the body statements, and last the four summaries, which
    // need every method and attribute fact gathered by that pass.
    py::object name_obj = attr(node, key<"name">());
    sv name = text_of(name_obj);
    py::object record = new_record(kClassRecordKeys);
    set(record, key<"name">(), name_obj);
    set(record, key<"line_number">(), attr(node, key<"lineno">()));
    set(record, key<"docstring">(), extract_docstring(node));

    ClassFacts facts;
    facts.node = borrow(node.ptr());
    facts.name = name;
    // base_class_names also fills facts.base_names, which inheritance_analysis and the Django
    // check read, so it runs before both.
    py::object bases = attr(node, key<"bases">());
    set(record, key<"base_classes">(), base_class_names(bases, &facts.base_names));
    std::int32_t inheritance_score = 0;
    set(record, key<"inheritance_analysis">(), inheritance_analysis(bases, facts.base_names, inheritance_score));
    facts.decorators = decorator_facts(node);
    set(record, key<"decorators">(), decorator_name_list(facts.decorators));

    // Runs once name, node, base names and decorators are set in facts; it writes its keys into
    // the record.
    django_view_check(facts, record);

    py::object methods = new_dict();
    py::object constructor_params = new_dict();
    py::object instance_attributes = new_dict();
    py::object class_attributes = new_dict();
    py::object nested = new_dict();
    bool nested_type = false;  // a nested class named "type"
    BodyFacts body_facts;
    RecordFacts record_facts;

    // A body that is not a list raises TypeError before any method or attribute is recorded.
    py::object body = attr(node, key<"body">());
    if (!is_list(body)) raise(PyExc_TypeError, "class body is not a list");
    for (py::object stmt : items(body)) {
        switch (kind_of(stmt)) {
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef: {
                analyze_method(stmt, methods, constructor_params, instance_attributes, record_facts);
                py::object keep;
                // Method facts reach record_facts through analyze_method and name facts reach
                // body_facts here; the first feed the type and quality summaries, the second the
                // patterns and anti-patterns.
                note_method(body_facts, attr_text(stmt, key<"name">(), keep));
                break;
            }
            case Kind::Assign: {
                py::object targets = attr(stmt, key<"targets">());
                py::object value = attr(stmt, key<"value">());
                for (py::object target : items(targets)) {
                    // Targets without an "id" are skipped; only ordinary
                    // errors may be taken for a missing one.
                    py::object id = attr_opt(target, key<"id">());
                    if (!id) continue;
                    // Case-sensitive substring test on the target name: `_instance = None` marks
                    // the class as holding an instance for the singleton check.
                    if (contains(text_of(id), "instance")) body_facts.instance_holder = true;
                    add_attribute(class_attributes, record_facts.class_attributes, id, value,
                                  attr(stmt, key<"lineno">()));
                }
                break;
            }
            case Kind::ClassDef: {
                py::object nested_name = attr(stmt, key<"name">());
                // Nested classes are kept apart from the class attributes during the loop and
                // added as one entry afterwards.
                if (text_of(nested_name) == "type") nested_type = true;
                set(nested, nested_name, nested_class_record(stmt, nested_name));
                break;
            }
            default: break;
        }
    }
    // Only a class with at least one nested class gets the "__nested_classes__" entry, so an empty
    // dict never appears among the class attributes.
    if (dict_size(nested) > 0) {
        set(class_attributes, key<"__nested_classes__">(), nested);
        // The summary sees the nested classes as one more attribute, typed
        // when one of them is named "type".
        record_facts.class_attributes.put("__nested_classes__", {nested_type, false, false});
    }

    set(record, key<"methods">(), methods);
    set(record, key<"constructor_params">(), constructor_params);
    set(record, key<"instance_attributes">(), instance_attributes);
    set(record, key<"class_attributes">(), class_attributes);

    set(record, key<"type_summary">(), class_type_summary(record_facts, inheritance_score));
    set(record, key<"design_patterns">(), class_design_patterns(name, body_facts));
    set(record, key<"quality_metrics">(), quality_metrics(record_facts.methods));
    set(record, key<"anti_patterns">(), anti_patterns(body_facts));

    set(classes, name_obj, record);
}

}  // namespace qv
