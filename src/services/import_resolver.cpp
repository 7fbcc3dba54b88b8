/*
 * Builds, for one Python source file, a JSON record of each import it makes, and walks its syntax
 * tree to find a target definition and the names its annotations mention.
 * make_import_analysis_context fixes the root and the dotted package from the path.
 * collect_import_facts reads the tree into ImportFact values, and import_records turns those into
 * records, resolving each module to a file under the root through file-system calls alone.
 * find_function_node and collect_annotation_names are separate walks that recurse through node
 * fields read from the host.
 */
#include "services/import_resolver.hpp"

#include "services/file_system.hpp"
#include "text/path_text.hpp"
#include "text/unicode_text.hpp"

#include <vector>

namespace qv {

using nlohmann::json;

namespace {

constexpr std::string_view kRootMarkers[] = {
    "pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", ".git", "Pipfile", "poetry.lock",
};

// Only the first dotted segment is matched against this list, and a standard module that is not
// listed counts as not standard.
constexpr std::string_view kStdlibModules[] = {
    "os",     "sys",       "json",    "ast",   "pathlib",   "typing",          "collections", "itertools", "functools",
    "datetime", "time",    "random",  "math",  "urllib",    "http",            "socket",      "threading", "multiprocessing",
    "subprocess", "re",    "string",  "io",    "csv",       "xml",             "html",        "email",     "base64",
    "hashlib", "hmac",     "uuid",    "logging", "unittest", "doctest",        "pdb",         "profile",   "cProfile",
    "sqlite3", "pickle",   "shelve",  "gzip",  "zipfile",   "tarfile",
};

bool holds_marker(const std::string& dir) {
    for (std::string_view marker : kRootMarkers)
        if (fs::exists(paths::join(dir, marker))) return true;
    return false;
}

// The analysis root: the nearest directory, from the file's own upwards, that
// holds a marker; the file's directory when none does.
std::string find_root(std::string_view file_path) {
    // When the path has no parent, the path itself becomes the start, so the search always has a
    // directory to begin from.
    std::string start = paths::parent(file_path).value_or(std::string(file_path));
    // Climbs one parent at a time until parent gives none; the first directory with a marker wins,
    // so a marker nearer the file hides one further up.
    for (std::optional<std::string> dir = start; dir; dir = paths::parent(*dir))
        if (holds_marker(*dir)) return *dir;
    return start;
}

// "import numpy" with alias "np" gives "import numpy as np"; without an alias the statement is
// returned unchanged.
std::string statement_with_alias(std::string statement, std::optional<std::string_view> alias) {
    if (alias) statement.append(" as ").append(*alias);
    return statement;
}

// The module a from-import names, made absolute against the file's package.
std::optional<std::string> absolute_module(std::optional<std::string_view> module, unsigned long long level,
                                           std::string_view package) {
    std::optional<std::string> as_written;
    if (module) as_written = std::string(*module);
    // Absolute imports keep the module as written, which may be none, and so do relative ones in a
    // file with no package below the root.
    if (level == 0 || package.empty()) return as_written;
    std::string base(package);
    // Level 1 keeps the whole package, and each further dot drops one trailing part. For package
    // "a.b.c", level 2 and module "m", the parts are a, b and c; one is dropped, base is "a.b" and
    // the result is "a.b.m", while level 1 gives "a.b.c.m".
    if (level > 1) {
        std::vector<std::string_view> parts;
        for (std::size_t start = 0;;) {
            std::size_t dot = package.find('.', start);
            parts.push_back(package.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        // More dots than the package has parts, such as level 5 with "a.b.c", falls back to the
        // module as written.
        if (parts.size() < level - 1) return as_written;
        base.clear();
        for (std::size_t i = 0; i + (level - 1) < parts.size(); ++i) {
            if (i > 0) base.push_back('.');
            base.append(parts[i]);
        }
    }
    // Climbing exactly to the root leaves the module as written, at top level.
    if (base.empty()) return as_written;
    if (module) base.append(".").append(*module);
    return base;
}

}  // namespace

ImportAnalysisContext make_import_analysis_context(std::string_view file_path) {
    ImportAnalysisContext context;
    context.file_path = std::string(file_path);
    context.root = find_root(file_path);
    context.package = package_path_of_file(file_path, context.root);
    return context;
}

// Root "/p" and file "/p/a/b/c.py" give "a.b": "c.py" is dropped because it ends with ".py", while
// a file name without that suffix would be kept as a part.
std::string package_path_of_file(std::string_view file_path, std::string_view root) {
    std::optional<std::vector<std::string_view>> rest = paths::strip_prefix(file_path, root);
    std::string dotted;
    if (!rest) return dotted;
    for (std::string_view part : *rest) {
        // A segment that is not a normal name, is not valid UTF-8 or is a cache directory is left
        // out, and the segments around it are still joined.
        if (!paths::is_normal_name(part) || !unicode::is_valid_utf8(part) || part == "__pycache__" ||
            part.ends_with(".py"))
            continue;
        if (!dotted.empty()) dotted.push_back('.');
        dotted.append(part);
    }
    return dotted;
}

// Goes down one dotted part at a time and stops at the first prefix that is a plain module file.
// For "a.b" with no root/a/__init__.py but a root/a.py, the answer is root/a.py; with
// root/a/__init__.py present it goes on to root/a/b.py.
std::optional<std::string> resolve_module_path(std::string_view root, std::string_view module) {
    std::string dir(root);
    for (std::size_t start = 0;;) {
        std::size_t dot = module.find('.', start);
        std::string_view part = module.substr(start, dot == std::string_view::npos ? dot : dot - start);
        dir = paths::join(dir, part);
        if (!fs::exists(paths::join(dir, "__init__.py"))) {
            std::string file = dir + ".py";
            if (fs::exists(file)) return unicode::lossy_utf8(file);
        }
        // Reaching the last part without finding a file gives nullopt, including when that part is
        // a directory holding __init__.py.
        if (dot == std::string_view::npos) return std::nullopt;
        start = dot + 1;
    }
}

bool is_local_module(std::string_view root, std::string_view module) {
    return !module.empty() && resolve_module_path(root, module).has_value();
}

bool is_stdlib_module(std::string_view module) {
    std::string_view top = module.substr(0, module.find('.'));
    for (std::string_view name : kStdlibModules)
        if (top == name) return true;
    return false;
}

namespace {

json record_base(std::string_view root, std::string_view module, std::optional<std::string_view> alias,
                 unsigned long long line) {
    json record = json::object();
    record["module"] = std::string(module);
    record["alias"] = alias ? json(std::string(*alias)) : json(nullptr);
    record["line_number"] = line;
    const bool local = is_local_module(root, module);
    record["is_local"] = local;
    std::optional<std::string> resolved = local ? resolve_module_path(root, module) : std::nullopt;
    record["resolved_path"] = resolved ? json(*resolved) : json(nullptr);
    record["is_stdlib"] = is_stdlib_module(module);
    return record;
}

}  // namespace

json build_import_record(std::string_view root, std::string_view module, std::optional<std::string_view> alias,
                         unsigned long long line) {
    json record = record_base(root, module, alias, line);
    record["type"] = "import";
    record["name"] = nullptr;
    record["level"] = 0;
    record["import_statement"] = statement_with_alias("import " + std::string(module), alias);
    return record;
}

// import_records passes a module that is already absolute; the level is stored as the statement
// gave it.
json build_from_import_record(std::string_view root, std::optional<std::string_view> module, std::string_view name,
                              std::optional<std::string_view> alias, unsigned long long line,
                              unsigned long long level) {
    std::string_view module_text = module.value_or(std::string_view());
    json record = record_base(root, module_text, alias, line);
    record["type"] = "from_import";
    record["name"] = std::string(name);
    record["level"] = level;
    // A name imported from no module (a relative import that reaches the
    // top level) is a top-level module of its own.
    std::string statement = module_text.empty() ? "import " + std::string(name)
                                                : "from " + std::string(module_text) + " import " + std::string(name);
    record["import_statement"] = statement_with_alias(std::move(statement), alias);
    return record;
}

// Plain imports are keyed by their dotted name, and from-imports by absolute module plus name, so
// "from . import x" in package "pkg" gets key "pkg.x" and module "pkg".
json import_records(const ImportAnalysisContext& context, const std::vector<ImportFact>& imports) {
    json records = json::object();
    for (const ImportFact& fact : imports) {
        if (!fact.from_import) {
            records[fact.name] = build_import_record(context.root, fact.name, fact.alias, fact.line);
            continue;
        }
        std::optional<std::string> module = absolute_module(fact.module, fact.level, context.package);
        if (!module && fact.name == "*") continue;  // nothing to import from
        // With no module, or an empty one, the key is the bare name and the record's statement
        // becomes a plain import of that name.
        std::string import_key = module && !module->empty() ? *module + "." + fact.name : fact.name;
        records[import_key] =
            build_from_import_record(context.root, module, fact.name, fact.alias, fact.line, fact.level);
    }
    return records;
}

// ---------------------------------------------------------------------------
// Walks

namespace {

// The aliases of an import statement; none when "names" is unreadable or no list.
template <class F>
void for_each_alias(py::handle node, F&& f) {
    py::object names = attr_opt(node, key<"names">());
    if (!is_list(names)) return;
    for (Py_ssize_t i = 0; i < list_size(names); ++i) {
        py::object alias = list_item(names, i);
        py::object name_keep;
        std::string_view name = attr_text(alias, key<"name">(), name_keep);
        py::object asname = attr(alias, key<"asname">());
        f(name, text_view(asname));
    }
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Only nodes reachable through body lists are visited, so an import held in any other field of a
// statement is not collected.
void collect_import_nodes(py::handle node, std::vector<ImportFact>& imports) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Import:
            for_each_alias(node, [&](std::string_view name, std::optional<std::string_view> alias) {
                imports.push_back({false, std::nullopt, std::string(name), owned(alias), line_number_of(node), 0});
            });
            return;
        case Kind::ImportFrom: {
            py::object module_object = attr(node, key<"module">());
            py::object level_object = attr(node, key<"level">());
            const unsigned long long line = line_number_of(node);
            std::optional<long long> level_value = to_int64(level_object);
            const unsigned long long level = level_value && *level_value > 0 ? *level_value : 0;
            std::optional<std::string> module = owned(text_view(module_object));
            for_each_alias(node, [&](std::string_view name, std::optional<std::string_view> alias) {
                imports.push_back({true, module, std::string(name), owned(alias), line, level});
            });
            return;
        }
        default: {
            py::object body = attr_opt(node, key<"body">());
            if (!is_list(body)) return;
            for (Py_ssize_t i = 0; i < list_size(body); ++i) collect_import_nodes(list_item(body, i), imports);
        }
    }
}

}  // namespace

// Facts keep the walk order, and import_records depends on it: a later duplicate key overwrites
// the earlier one.
std::vector<ImportFact> collect_import_facts(py::handle module) {
    std::vector<ImportFact> imports;
    collect_import_nodes(module, imports);
    return imports;
}

namespace {

// outer is the name of the outermost function or class on the path down from the starting node, or
// empty at module level.
std::optional<FoundDefinition> find_below(py::handle node, std::string_view name, const std::string& outer) {
    DepthGuard guard;
    const Kind kind = kind_of(node);
    std::string enclosing = outer;  // the outermost definition around the nodes below
    if (kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef) {
        py::object keep;
        std::string_view own = attr_text(node, key<"name">(), keep);
        // A method m inside class C is found with import name "C"; a module-level function f gets
        // "f"; a function g nested in f also gets "f".
        if (own == name) return FoundDefinition{borrow(node.ptr()), outer.empty() ? std::string(own) : outer};
        if (enclosing.empty()) enclosing = own;
    } else if (kind == Kind::ClassDef && enclosing.empty()) {
        // A class becomes the enclosing name but never matches itself, because only function kinds
        // are compared with the name.
        py::object own = attr_opt(node, key<"name">());
        if (std::optional<std::string_view> text = text_view(own)) enclosing = *text;
    }
    py::object body = attr_opt(node, key<"body">());
    if (!is_list(body)) return std::nullopt;
    // Children are searched in order and the first match is returned. A discardable host error in
    // one child skips only that child's subtree; other errors still propagate.
    for (Py_ssize_t i = 0; i < list_size(body); ++i) {
        try {
            if (std::optional<FoundDefinition> found = find_below(list_item(body, i), name, enclosing)) return found;
        } catch (HostError& e) {
            if (!is_discardable(e)) throw;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FoundDefinition> find_function_node(py::handle node, std::string_view name) {
    return find_below(node, name, std::string());
}

// typing.Dict[str, "Node"] adds "Dict", "typing", "str" and "Node".
void collect_annotation_names(py::handle node, std::set<std::string>& names) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::Name: {
            py::object keep;
            names.emplace(attr_text(node, key<"id">(), keep));
            return;
        }
        case Kind::Attribute: {
            py::object attribute = attr_opt(node, key<"attr">());
            if (std::optional<std::string_view> text = text_view(attribute)) names.emplace(*text);
            if (py::object value = attr_opt(node, key<"value">())) collect_annotation_names(value, names);
            return;
        }
        case Kind::Subscript: {
            if (py::object value = attr_opt(node, key<"value">())) collect_annotation_names(value, names);
            py::object slice = attr_opt(node, key<"slice">());
            if (!slice) return;
            if (kind_of(slice) != Kind::Tuple) {
                collect_annotation_names(slice, names);
                return;
            }
            py::object elements = attr_opt(slice, key<"elts">());
            if (!is_list(elements)) return;
            for (Py_ssize_t i = 0; i < list_size(elements); ++i) collect_annotation_names(list_item(elements, i), names);
            return;
        }
        case Kind::Constant: {
            // A forward reference written as a string counts whole, unparsed.
            py::object value = attr_opt(node, key<"value">());
            if (std::optional<std::string_view> text = text_view(value)) names.emplace(*text);
            return;
        }
        // Any other node kind, such as a union written with |, adds no names.
        default: return;
    }
}

}  // namespace qv
