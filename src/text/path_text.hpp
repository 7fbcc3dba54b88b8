// Path texts taken apart and put together by component, without touching the
// file system. Paths are byte texts; "/" is the only separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::paths {

// The components of a path: "/" first for an absolute path, "." first for a
// relative path that starts with it, then the names (".." included). Empty
// pieces and "." elsewhere are dropped, so "a//b/./c/" gives a, b, c. The
// views point into `path`.
std::vector<std::string_view> components(std::string_view path);

// Components put back together ("/" and "." as written, names joined by "/").
std::string from_components(const std::vector<std::string_view>& parts);

// The components of `path` after the leading components of `base`, or nullopt
// when `base` is not a leading part of it (whole components compared; the
// empty base is a leading part of every path).
std::optional<std::vector<std::string_view>> strip_prefix(std::string_view path, std::string_view base);

// The path without its last component; nullopt for "/" and for the empty
// path. A bare name has the empty parent.
std::optional<std::string> parent(std::string_view path);

// `name` appended as a new component: the empty base gives the name itself,
// and no "/" is doubled after a base that ends with one.
std::string join(std::string_view base, std::string_view name);

// A component that is a plain name (not "/", "." or "..").
inline bool is_normal_name(std::string_view part) { return part != "/" && part != "." && part != ".."; }

// The text after the last ".", when there is a "." that is not the first
// character ("a.py" and "b.c.py" give "py"; ".py" and "py" give nullopt).
std::optional<std::string_view> extension(std::string_view name);

inline bool has_py_extension(std::string_view name) { return extension(name) == std::string_view("py"); }

}  // namespace qv::paths
