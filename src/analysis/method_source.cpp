/*
 * Cuts the source text of a named function or method out of a file's own lines. The text is first
 * split into lines the way the parser numbers them. The syntax tree is then searched depth-first
 * for the first definition with that name, and that node's line number picks the first line of the
 * cut. The cut runs on until the first non-blank, non-comment line indented no deeper than the def
 * line. read_method_source reads and parses the file itself, while method_source_of reuses a text
 * and tree already at hand.
 */
#include "analysis/method_source.hpp"

#include "host/python_source.hpp"
#include "text/unicode_text.hpp"

namespace qv {

std::vector<std::string_view> split_source_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // A "\r\n" pair counts as one break: "a\r\nb\rc\n" gives ["a", "b", "c"], and no empty
        // line follows the final break.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

namespace {

// The definition at `start` and every following line that is blank, indented
// deeper, or a comment at or left of the definition's column.
std::string cut_definition(const std::vector<std::string_view>& lines, std::size_t start) {
    // The column is the byte length of the leading whitespace, so it matches only when nested
    // lines are indented the same way.
    const std::size_t indent = lines[start].size() - unicode::trim_start(lines[start]).size();
    std::size_t end = start + 1;
    for (; end < lines.size(); ++end) {
        std::string_view rest = unicode::trim_start(lines[end]);
        // Blank lines never end the block, so blank lines between the definition and the next
        // statement are part of the cut.
        if (unicode::trim_end(rest).empty()) continue;
        if (lines[end].size() - rest.size() > indent) continue;
        // A comment at or left of the def's column also continues the block, so comments between
        // this definition and the next one are cut out with it.
        if (rest.starts_with('#')) continue;
        break;
    }
    std::string text;
    for (std::size_t i = start; i < end; ++i) {
        if (i > start) text.push_back('\n');
        text.append(lines[i]);
    }
    return text;
}

std::string search_definition(py::handle node, std::string_view name, const std::vector<std::string_view>& lines);

std::string search_body(py::handle node, std::string_view name, const std::vector<std::string_view>& lines) {
    py::object body = attr_opt(node, key<"body">());
    if (!is_list(body)) return {};
    for (Py_ssize_t i = 0; i < list_size(body); ++i) {
        std::string found = search_definition(list_item(body, i), name, lines);
        if (!found.empty()) return found;
    }
    return {};
}

std::string search_definition(py::handle node, std::string_view name, const std::vector<std::string_view>& lines) {
    DepthGuard guard;
    switch (kind_of(node)) {
        case Kind::FunctionDef:
        case Kind::AsyncFunctionDef: {
            py::object keep;
            // A function with another name is still searched, because a nested definition may
            // carry the name.
            if (attr_text(node, key<"name">(), keep) != name) return search_body(node, name, lines);
            const unsigned long long line = line_number_of(node);
            // A line number outside the text (a tree that does not belong to
            // these lines) finds nothing here; the search goes on.
            if (line == 0 || line > lines.size()) return {};
            return cut_definition(lines, static_cast<std::size_t>(line - 1));
        }
        case Kind::ClassDef:
        case Kind::Module: return search_body(node, name, lines);
        default: return {};
    }
}

}  // namespace

std::string extract_method_source(py::handle tree, std::string_view name,
                                  const std::vector<std::string_view>& lines) {
    return search_definition(tree, name, lines);
}

std::string read_method_source(std::string_view file_path, std::string_view name) {
    ReadResult read = read_source_file(file_path);
    if (!read.text) return {};
    SyntaxTree tree = parse_module(read.text).tree;
    return method_source_of(read.text, tree, name);
}

std::string method_source_of(py::handle source, py::handle tree, std::string_view name) {
    if (!source.ptr() || !tree.ptr()) return {};
    return extract_method_source(tree, name, split_source_lines(text_of(source)));
}

}  // namespace qv
