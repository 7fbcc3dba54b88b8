/*
 * Labels an imported dotted name by plain text tests: a fixed prefix table names the framework, a
 * fixed list of top-level modules marks the standard library, and names starting with "typing" get
 * a category from substring rules.
 */
#include "text/import_classification.hpp"

#include <array>
#include <utility>

namespace qv {

namespace {

// Prefixes are tested in this order and the first match wins; a match is a bare starts_with, so
// "tfx" counts as TensorFlow and "torchvision" as PyTorch.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kFrameworkPrefixes = {{
    {"django", "Django"},
    {"flask", "Flask"},
    {"fastapi", "FastAPI"},
    {"tornado", "Tornado"},
    {"sanic", "Sanic"},
    {"pyramid", "Pyramid"},
    {"numpy", "NumPy"},
    {"pandas", "Pandas"},
    {"torch", "PyTorch"},
    {"pytorch", "PyTorch"},
    {"tensorflow", "TensorFlow"},
    {"tf", "TensorFlow"},
    {"sklearn", "Scikit-learn"},
    {"scikit", "Scikit-learn"},
    {"transformers", "Transformers"},
    {"mlflow", "MLflow"},
    {"wandb", "Wandb"},
    {"requests", "Requests"},
    {"aiohttp", "aiohttp"},
    {"pydantic", "Pydantic"},
    {"sqlalchemy", "SQLAlchemy"},
}};

constexpr std::array<std::string_view, 48> kKnownStdlibModules = {
    "os",          "sys",        "json",      "re",       "datetime",        "collections",
    "itertools",   "functools",  "pathlib",   "urllib",   "http",            "logging",
    "unittest",    "asyncio",    "concurrent", "multiprocessing", "threading", "queue",
    "socket",      "ssl",        "hashlib",   "base64",   "pickle",          "csv",
    "xml",         "html",       "email",     "mimetypes", "tempfile",       "shutil",
    "glob",        "fnmatch",    "linecache", "textwrap", "string",          "math",
    "random",      "statistics", "decimal",   "fractions", "copy",           "pprint",
    "enum",        "dataclasses", "contextlib", "abc",    "typing",          "typing_extensions",
};

struct CategoryRule {
    // Rules with fewer than four words leave the rest empty, and typing_category skips empty
    // words.
    std::array<std::string_view, 4> words;
    std::string_view category;
};

// Substring tests on the whole key; the first rule with a hit wins.
constexpr std::array<CategoryRule, 6> kTypingCategoryRules = {{
    {{"List", "Dict", "Set", "Tuple"}, "containers"},
    {{"Optional", "Union"}, "unions"},
    {{"Callable", "Protocol"}, "protocols"},
    {{"Generic", "TypeVar"}, "generics"},
    {{"Literal"}, "literals"},
    {{"Any", "NoReturn"}, "special"},
}};

// The test looks for a word anywhere in the key, so "typing.OrderedDict" lands in containers
// because it contains "Dict".
std::string_view typing_category(std::string_view key) {
    for (const CategoryRule& rule : kTypingCategoryRules)
        for (std::string_view word : rule.words)
            if (!word.empty() && key.find(word) != std::string_view::npos) return rule.category;
    return "other";
}

}  // namespace

ImportLabels classify_import_key(std::string_view key) {
    ImportLabels labels;
    // This is a prefix test, so "typing_extensions.Literal" also counts as typing.
    labels.is_typing = key.starts_with("typing");
    for (const auto& [prefix, name] : kFrameworkPrefixes) {
        if (key.starts_with(prefix)) {
            labels.framework = name;
            break;
        }
    }
    // Only the part before the first dot is compared, and it must match a listed module exactly:
    // "os.path" is stdlib, "osx" is not.
    const std::string_view head = key.substr(0, key.find('.'));
    for (std::string_view module : kKnownStdlibModules) {
        if (head == module) {
            labels.is_stdlib = true;
            break;
        }
    }
    if (labels.is_typing) labels.typing_category = typing_category(key);
    return labels;
}

}  // namespace qv
