/*
 * Splits slash-separated path texts into component views and rebuilds, compares, shortens, extends
 * or inspects them by text alone. components feeds strip_prefix and parent, and from_components
 * turns their results back into text.
 */
#include "text/path_text.hpp"

namespace qv::paths {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back(path.substr(0, 1));
        i = 1;
    }
    // Only a relative path may keep a leading ".": "./a" gives ".", "a", while "/./a" gives "/",
    // "a".
    bool first = out.empty();
    // The <= bound lets the piece after the last slash be read; an empty path yields no
    // components.
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view piece = path.substr(i, slash - i);
        if (piece == "." && first) out.push_back(piece);
        else if (!piece.empty() && piece != ".") out.push_back(piece);
        if (!piece.empty()) first = false;
        i = slash + 1;
    }
    return out;
}

std::string from_components(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view p : parts) {
        // No slash is added after a part ending in "/", so ["/", "a"] gives "/a", not "//a".
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(p);
    }
    return out;
}

std::optional<std::vector<std::string_view>> strip_prefix(std::string_view path, std::string_view base) {
    std::vector<std::string_view> p = components(path);
    std::vector<std::string_view> b = components(base);
    if (b.size() > p.size()) return std::nullopt;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (p[i] != b[i]) return std::nullopt;
    return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

std::optional<std::string> parent(std::string_view path) {
    std::vector<std::string_view> parts = components(path);
    // A bare name pops to an empty list and so gives ""; "/a" gives "/".
    if (parts.empty() || parts.back() == "/") return std::nullopt;
    parts.pop_back();
    return from_components(parts);
}

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string_view> extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // "a." gives an empty extension, not nullopt.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace qv::paths
