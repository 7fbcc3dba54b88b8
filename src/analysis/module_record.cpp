// The module analysis record: metadata, then the module-level classes,
// functions, imports and constants, and the summary over imports and constants.
#include "analysis/module_record.hpp"

#include "analysis/class_analysis.hpp"
#include "analysis/function_analysis.hpp"
#include "analysis/insertion_map.hpp"
#include "analysis/type_inference.hpp"
#include "host/python_source.hpp"
#include "text/import_classification.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qv {

// A failure dict with only "error" and "success" False, the shape that callers test through
// "success".
py::object error_result(std::string_view message) {
    py::object result = new_dict();
    set_text(result, key<"error">(), message);
    set_bool(result, key<"success">(), false);
    return result;
}

py::object module_body(py::handle tree) {
    py::object body = attr(tree, key<"body">());
    // Any other body type stops with TypeError instead of being iterated.
    if (!is_list(body)) raise(PyExc_TypeError, "module body is not a list");
    return body;
}

namespace {

// Counts '\n' bytes, plus one for a last line with no break: "a\nb" gives 2, "a\n" gives 1 and ""
// gives 0. A lone "\r" ends no line here.
long long count_lines(std::string_view code) {
    if (code.empty()) return 0;
    long long n = 0;
    // Whole sources pass through here: let memchr find the line ends.
    const char* p = code.data();
    const char* const end = p + code.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++n;
        p = static_cast<const char*>(nl) + 1;
    }
    if (code.back() != '\n') ++n;
    return n;
}

// Without a path the file_path is "string"; code_length is the size in UTF-8 bytes, not
// characters.
py::object build_metadata(py::handle code, std::string_view code_utf8, std::optional<std::string_view> file_path) {
    py::object meta = new_dict();
    set_text(meta, key<"file_path">(), file_path ? *file_path : std::string_view("string"));
    set_int(meta, key<"code_length">(), static_cast<long long>(code_utf8.size()));
    set_int(meta, key<"line_count">(), count_lines(code_utf8));
    set(meta, key<"original_code">(), plain_text(code));
    return meta;
}

// What the module summary counts of each import and constant record, kept
// under the record's key.
struct ImportFact {
    bool is_typing = false;
    bool is_stdlib = false;
    std::string_view framework;  // empty when none
};

struct ConstantFact {
    bool has_annotation = false;
    bool type_mismatch = false;  // an annotated value the annotation may not allow
    bool is_generic = false;
    bool is_union = false;
};

// Mirrors the imports and constants dicts key for key, so a name recorded twice counts once, with
// its last fact.
struct ModuleFacts {
    InsertionMap<ImportFact> imports;
    InsertionMap<ConstantFact> constants;
};

// framework and typing_category are written only when the classification yields them, so a record
// may lack either key.
ImportFact classify_import(std::string_view import_key, py::handle record) {
    ImportLabels labels = classify_import_key(import_key);
    set_bool(record, key<"is_typing">(), labels.is_typing);
    if (labels.framework) set_text(record, key<"framework">(), *labels.framework);
    set_bool(record, key<"is_stdlib">(), labels.is_stdlib);
    if (labels.typing_category) set_text(record, key<"typing_category">(), *labels.typing_category);
    return {labels.is_typing, labels.is_stdlib, labels.framework.value_or(std::string_view())};
}

// One record per alias of an import statement ("import a.b as c") or of a
// from-import ("from m import n as c"), stored under its import key.
void record_imports(py::handle stmt, py::handle imports, bool from_import, ModuleFacts& facts) {
    // module is read only for a from-import; "from . import x" has a None module, and its key is
    // then the bare name.
    py::object module;
    std::optional<std::string_view> module_text;
    if (from_import) {
        module = attr(stmt, key<"module">());
        if (!is_none(module)) module_text = text_of(module);
    }
    py::object names = attr(stmt, key<"names">());
    py::object lineno;
    std::string import_key;
    for (py::object alias : items(names)) {
        py::object name = attr(alias, key<"name">());
        std::string_view name_text = text_of(name);
        py::object asname = attr(alias, key<"asname">());
        // The line number is read once per statement and shared by every alias record of it.
        if (!lineno) lineno = attr(stmt, key<"lineno">());
        py::object record = new_dict();
        set_text(record, key<"type">(), from_import ? "from_import" : "import");
        set(record, from_import ? key<"name">() : key<"module">(), name);
        set(record, key<"line_number">(), lineno);
        // A from-import keeps the imported name under "name" and the source module under "module";
        // a plain import puts its dotted name under "module".
        if (module_text) set(record, key<"module">(), module);
        if (!is_none(asname)) set(record, key<"as">(), asname);
        if (module_text) {
            // The key buffer is reused across aliases: "from os import path" is keyed "os.path".
            import_key.assign(*module_text).append(".").append(name_text);
            ImportFact fact = classify_import(import_key, record);
            set(imports, text(import_key), record);
            facts.imports.put(import_key, fact);
        } else {
            ImportFact fact = classify_import(name_text, record);
            set(imports, name, record);
            facts.imports.put(name_text, fact);
        }
    }
}

// The start of a constant record for a target that has an "id" (a plain
// name): null when it has none. `id` receives the name.
py::object constant_record(py::handle stmt, py::handle target, bool annotated, py::object& id) {
    // Attribute, subscript and tuple targets have no id, so they produce no constant record.
    if (!has_attr(target, key<"id">())) return py::object();
    id = attr(target, key<"id">());
    text_of(id);
    py::object record = new_dict();
    set(record, key<"name">(), id);
    set(record, key<"line_number">(), attr(stmt, key<"lineno">()));
    set_bool(record, key<"has_annotation">(), annotated);
    return record;
}

void record_assign(py::handle stmt, py::handle constants, ModuleFacts& facts) {
    py::object targets = attr(stmt, key<"targets">());
    py::object value = attr(stmt, key<"value">());
    // A chained assignment "a = b = 1" records each name, with the same value and inferred type.
    for (py::object target : items(targets)) {
        py::object id;
        py::object record = constant_record(stmt, target, false, id);
        if (!record) continue;
        set(record, key<"value">(), literal_value(value));
        std::string t = infer_type(value);
        set_text(record, key<"type">(), t);
        const TypeFacts f = write_type_analysis_and_flags(record, t);
        set(constants, id, record);
        // A constant without an annotation never counts as annotated or as a mismatch.
        facts.constants.put(text_of(id), {false, false, f.is_generic, f.is_union});
    }
}

void record_ann_assign(py::handle stmt, py::handle constants, ModuleFacts& facts) {
    py::object target = attr(stmt, key<"target">());
    py::object annotation = attr(stmt, key<"annotation">());
    py::object value = attr(stmt, key<"value">());
    py::object id;
    py::object record = constant_record(stmt, target, true, id);
    if (!record) return;
    std::string a = annotation_text(annotation);
    set_text(record, key<"annotation">(), a);
    const TypeFacts f = write_annotation_analysis(record, a);
    bool mismatch = false;
    // An annotation with no value, such as "x: int", takes the None branch below.
    if (!is_none(value)) {
        set(record, key<"value">(), literal_value(value));
        std::string t = infer_type(value);
        set_text(record, key<"inferred_type">(), t);
        // mismatch is set only here, from the annotation and the inferred type.
        bool compatible = types_compatible(a, t);
        mismatch = !compatible;
        set_bool(record, key<"type_compatible">(), compatible);
        if (!compatible)
            set_text(record, key<"type_mismatch_warning">(),
                     "Annotation '" + a + "' may not match inferred type '" + t + "'");
        set(record, key<"inferred_type_analysis">(), build_type_analysis(t));
    } else {
        set(record, key<"value">(), none());
        set_text(record, key<"inferred_type">(), "None");
        // None is allowed only for an optional annotation, "None" or "Any". This branch may write
        // a warning, yet mismatch stays false, so the summary's type_mismatches does not count it.
        bool none_ok = is_optional_type(a) || a == "None" || a == "Any";
        set_bool(record, key<"none_compatible">(), none_ok);
        if (!none_ok)
            set_text(record, key<"type_mismatch_warning">(), "Annotation '" + a + "' does not allow None value");
    }
    set(constants, id, record);
    facts.constants.put(text_of(id), {true, mismatch, f.is_generic, f.is_union});
}

// Totals come from the facts beside the dicts, not from reading the finished records back.
py::object build_summary(const ModuleFacts& facts) {
    long long total_imports = 0, typing_imports = 0, stdlib_imports = 0, framework_imports = 0;
    std::vector<std::string_view> frameworks;  // in first-seen order
    for (const auto& [import_key, f] : facts.imports.entries()) {
        ++total_imports;
        if (f.is_typing) ++typing_imports;
        if (f.is_stdlib) ++stdlib_imports;
        if (!f.framework.empty()) {
            ++framework_imports;
            // A linear search keeps each framework once, in first-seen order; frameworks_used is
            // the number of distinct names.
            if (std::find(frameworks.begin(), frameworks.end(), f.framework) == frameworks.end())
                frameworks.push_back(f.framework);
        }
    }
    long long total_constants = 0, annotated = 0, mismatches = 0, generic = 0, unions = 0;
    for (const auto& [name, f] : facts.constants.entries()) {
        ++total_constants;
        if (f.has_annotation) ++annotated;
        if (f.type_mismatch) ++mismatches;
        if (f.is_generic) ++generic;
        if (f.is_union) ++unions;
    }
    const long long frameworks_used = static_cast<long long>(frameworks.size());
    const long long typing_pct = percentage(typing_imports, total_imports);
    const long long annotation_pct = percentage(annotated, total_constants);
    py::object summary = new_dict();
    set_int(summary, key<"total_imports">(), total_imports);
    set_int(summary, key<"typing_imports">(), typing_imports);
    set_int(summary, key<"stdlib_imports">(), stdlib_imports);
    set_int(summary, key<"framework_imports">(), framework_imports);
    set_int(summary, key<"frameworks_used">(), frameworks_used);
    set(summary, key<"framework_list">(), list_of(frameworks, [](std::string_view f) { return text(f); }));
    set_int(summary, key<"total_constants">(), total_constants);
    set_int(summary, key<"annotated_constants">(), annotated);
    set_int(summary, key<"type_mismatches">(), mismatches);
    set_int(summary, key<"generic_constants">(), generic);
    set_int(summary, key<"union_constants">(), unions);
    set_int(summary, key<"typing_import_percentage">(), typing_pct);
    set_int(summary, key<"constant_annotation_percentage">(), annotation_pct);
    // With 2 annotated, 1 generic, 3 typing imports, 1 union and 2 frameworks, the score is 6 + 8
    // + 1 + 2 = 17.
    set_int(summary, key<"module_sophistication_score">(),
            3 * annotated + 2 * (generic + typing_imports) + unions + frameworks_used);
    // Each mismatch takes 10 points from the annotation percentage, down to 0: 80 with 2
    // mismatches gives 60.
    set_int(summary, key<"module_type_quality_score">(), std::max(0LL, annotation_pct - 10 * mismatches));
    return summary;
}

}  // namespace

py::object analyze_module_source(py::handle code, std::optional<std::string_view> file_path, SyntaxTree* tree) {
    // The collector stays held off for the whole analysis, until the result is returned.
    GcPause gc_pause;
    std::string_view code_utf8 = text_of(code);
    py::object result = new_dict();
    set(result, key<"metadata">(), build_metadata(code, code_utf8, file_path));

    ParsedModule parsed = parse_module(code);
    if (!parsed.tree) {
        // A parse failure returns before classes, functions, imports, constants and module_summary
        // are set.
        set_text(result, key<"error">(), "Parse error: " + parsed.error_text());
        set_bool(result, key<"success">(), false);
        return result;
    }

    py::object classes = new_dict();
    py::object functions = new_dict();
    py::object imports = new_dict();
    py::object constants = new_dict();
    ModuleFacts facts;
    // Only top-level statements are recorded; definitions under if, try or with fall to the
    // default case.
    for (py::object stmt : items(module_body(parsed.tree))) {
        switch (kind_of(stmt)) {
            case Kind::ClassDef: analyze_class(stmt, classes); break;
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef: analyze_function(stmt, functions); break;
            case Kind::Import: record_imports(stmt, imports, false, facts); break;
            case Kind::ImportFrom: record_imports(stmt, imports, true, facts); break;
            case Kind::Assign: record_assign(stmt, constants, facts); break;
            case Kind::AnnAssign: record_ann_assign(stmt, constants, facts); break;
            default: break;
        }
    }
    set(result, key<"classes">(), classes);
    set(result, key<"functions">(), functions);
    set(result, key<"imports">(), imports);
    set(result, key<"constants">(), constants);
    set(result, key<"module_summary">(), build_summary(facts));
    set_bool(result, key<"success">(), true);
    // The tree is handed out only after a successful analysis and is left untouched on a parse
    // error.
    if (tree) *tree = std::move(parsed.tree);
    return result;
}

py::object analyze_file(std::string_view file_path) {
    return analyze_read_file(read_source_file(file_path), file_path, nullptr, nullptr);
}

py::object analyze_read_file(ReadResult read, std::string_view file_path, py::object* source, SyntaxTree* tree) {
    // A read failure yields an error_result without metadata, and source and tree are left as they
    // were.
    if (!read.text) return error_result("Failed to read file: " + read.error);
    // source is set before the analysis, so the caller gets it even when the parse then fails.
    if (source) *source = read.text;
    return analyze_module_source(read.text, file_path, tree);
}

}  // namespace qv
