// The ParameterMap of a function: positional-only parameters under "pos_"
// + name, regular ones under their name, keyword-only ones under "kw_" +
// name, *args and **kwargs under "*" and "**" + name; defaults attached to
// the parameters they belong to.
#include "analysis/parameters.hpp"

#include "analysis/type_inference.hpp"

#include <string_view>

namespace qv {

namespace {

// Builds the ParameterMap key prefix + name.
std::string prefixed_key(std::string_view prefix, std::string_view name) {
    std::string k;
    k.reserve(prefix.size() + name.size());
    k.append(prefix).append(name);
    return k;
}

// Positional-only and regular parameters carry the full annotation analysis;
// the others only their "type".
enum class Detail { full, type_only };

// Fills `name_out` and `fact` for the caller, which needs the name to choose the map key.
// "has_default" starts false and is flipped only by attach_default once the defaults are matched
// up.
py::object parameter_record(py::handle param, std::string_view kind, std::optional<long long> position,
                            Detail detail, py::object& name_out, ParameterFact& fact) {
    name_out = attr(param, key<"arg">());
    text_of(name_out);
    py::object record = new_dict();
    set(record, key<"name">(), name_out);
    if (position) set_int(record, key<"position">(), *position);
    set_text(record, key<"kind">(), kind);
    set_bool(record, key<"has_default">(), false);
    // Only Detail::full passes the analysis slot, so keyword-only and star parameters get their
    // "type" without write_annotation_analysis and their fact.analysis stays empty.
    fact.type = write_parameter_type(record, param, detail == Detail::full ? &fact.analysis : nullptr);
    return record;
}

// Stores a parameter's record and facts under prefix + its name.
void add_parameter(Parameters& out, py::handle param, std::string_view kind, std::optional<long long> position,
                   Detail detail, std::string_view prefix) {
    py::object name;
    ParameterFact fact;
    py::object record = parameter_record(param, kind, position, detail, name, fact);
    // Unprefixed parameters are keyed by the AST name object itself, prefixed ones by a new str.
    // The facts use the same string, so attach_default_to can find both again from prefix and
    // name.
    if (prefix.empty()) {
        set(out.map, name, record);
        out.facts.put(text_of(name), std::move(fact));
    } else {
        std::string k = prefixed_key(prefix, text_of(name));
        set(out.map, text(k), record);
        out.facts.put(k, std::move(fact));
    }
}

// Writes the default's literal value and inferred type into an existing record and notes in `fact`
// whether the default is mutable and whether the annotation may reject it.
void attach_default(py::handle record, ParameterFact& fact, py::handle default_node) {
    py::object value = literal_value(default_node);
    std::string default_type = infer_type(default_node);
    set(record, key<"default">(), value);
    set_text(record, key<"default_type">(), default_type);
    set_bool(record, key<"has_default">(), true);
    fact.default_mutable = is_mutable_default(default_node);
    set_bool(record, key<"default_is_mutable">(), fact.default_mutable);
    // Unannotated parameters get no "default_type_compatible" key, and their default_mismatch
    // stays false.
    if (!fact.type) return;
    const bool compatible = types_compatible(*fact.type, default_type);
    fact.default_mismatch = !compatible;
    set_bool(record, key<"default_type_compatible">(), compatible);
    // When types_compatible rejects the pair, the warning names both texts, e.g. "Parameter type
    // 'int' may not match default type 'str'".
    if (!compatible) {
        std::string warning = "Parameter type '";
        warning.append(*fact.type).append("' may not match default type '").append(default_type).append("'");
        set_text(record, key<"type_mismatch_warning">(), warning);
    }
}

// Attaches a default to the parameter `param` stored under prefix + its
// name, when there is one.
void attach_default_to(Parameters& out, py::handle param, std::string_view prefix, py::handle default_node) {
    py::object name = attr(param, key<"arg">());
    std::string k = prefixed_key(prefix, text_of(name));
    // The record and the fact are both looked up under the key add_parameter used. If either is
    // missing, the default is dropped without error.
    ParameterFact* fact = out.facts.find(k);
    py::object record = get_object(out.map, prefix.empty() ? name.ptr() : text(k).ptr());
    if (!record || !fact) return;
    attach_default(record, *fact, default_node);
}

void add_star_parameter(Parameters& out, py::handle param, std::string_view kind, std::string_view prefix) {
    // vararg and kwarg are None on functions without *args or **kwargs.
    if (is_none(param)) return;
    add_parameter(out, param, kind, std::nullopt, Detail::type_only, prefix);
}

}  // namespace

// Returns nullopt for an unannotated parameter and then writes nothing, so such a record has no
// "type" key.
std::optional<std::string> write_parameter_type(py::handle record, py::handle param,
                                                std::optional<TypeFacts>* analysis) {
    py::object annotation = attr(param, key<"annotation">());
    if (is_none(annotation)) return std::nullopt;
    std::string t = annotation_text(annotation);
    set_text(record, key<"type">(), t);
    if (analysis) *analysis = write_annotation_analysis(record, t);
    return t;
}

// Records must exist before their defaults can be attached, so each group of parameters is added
// first and its defaults are matched after. The star parameters come last and carry no position.
Parameters analyze_parameters(py::handle func_node) {
    py::object args = attr(func_node, key<"args">());
    Parameters out;
    out.map = new_dict();

    py::object posonly = attr_opt(args, key<"posonlyargs">());
    // A missing or non-list posonlyargs is treated as having no positional-only parameters.
    if (posonly && !is_list(posonly)) posonly = py::object();
    const Py_ssize_t posonly_count = posonly ? list_size(posonly) : 0;

    Py_ssize_t i = 0;
    // Positions run across both groups: in def f(a, /, b, c), a is 0, b is 1 and c is 2.
    for (py::object param : items(posonly)) add_parameter(out, param, "positional_only", i++, Detail::full, "pos_");

    i = 0;
    for (py::object param : items(attr(args, key<"args">())))
        add_parameter(out, param, "regular", posonly_count + i++, Detail::full, "");

    py::object defaults = attr(args, key<"defaults">());
    if (is_list(defaults)) {
        py::object positional = attr(args, key<"args">());
        if (is_list(positional)) {
            // Defaults belong to the last positional parameters, the
            // positional-only ones counting first.
            const Py_ssize_t p_only = posonly ? list_size(posonly) : 0;
            const Py_ssize_t total = p_only + list_size(positional);
            const Py_ssize_t d = list_size(defaults);
            for (Py_ssize_t k = 0; k < d && k < list_size(defaults); ++k) {
                // Defaults align to the right end of all positional parameters. In def f(a, /, b,
                // c=1, d=2), p_only is 1, total is 4 and d is 2, so k 0 gives at 2 (c) and k 1
                // gives at 3 (d). In def f(a=1, /, b=2), at 0 lands on the positional-only a.
                const Py_ssize_t at = total - d + k;
                // A negative index means there are more defaults than parameters, and the extra
                // defaults are skipped.
                if (at < 0) continue;
                if (at < p_only) {
                    if (at >= list_size(posonly)) continue;
                    attach_default_to(out, list_item(posonly, at), "pos_", list_item(defaults, k));
                } else {
                    if (at - p_only >= list_size(positional)) continue;
                    attach_default_to(out, list_item(positional, at - p_only), "", list_item(defaults, k));
                }
            }
        }
    }

    i = 0;
    // Keyword-only positions restart at 0 and count only among themselves.
    for (py::object param : items(attr(args, key<"kwonlyargs">())))
        add_parameter(out, param, "keyword_only", i++, Detail::type_only, "kw_");
    py::object kw_defaults = attr(args, key<"kw_defaults">());
    if (is_list(kw_defaults)) {
        py::object kwonly = attr(args, key<"kwonlyargs">());
        if (is_list(kwonly)) {
            Py_ssize_t k = 0;
            // kw_defaults pairs one-to-one with kwonlyargs, with None standing for a keyword-only
            // parameter that has no default, so the index advances even for skipped entries.
            for (py::object default_node : items(kw_defaults)) {
                const Py_ssize_t at = k++;
                if (is_none(default_node)) continue;
                if (at >= list_size(kwonly)) continue;
                attach_default_to(out, list_item(kwonly, at), "kw_", default_node);
            }
        }
    }

    // The star parameters are stored under "*" + name and "**" + name, e.g. "*args" and
    // "**kwargs".
    add_star_parameter(out, attr(args, key<"vararg">()), "vararg", "*");
    add_star_parameter(out, attr(args, key<"kwarg">()), "kwarg", "**");
    return out;
}

}  // namespace qv
