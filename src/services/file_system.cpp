#include "services/file_system.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv::fs {

namespace {

// A path holding a NUL byte names nothing: the C calls would see a shorter one.
bool usable(const std::string& path) { return path.find('\0') == std::string::npos; }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool status(const std::string& path, struct stat& st) {
    return usable(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool exists(const std::string& path) {
    struct stat st;
    return status(path, st);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return status(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return status(path, st) && S_ISREG(st.st_mode);
}

std::optional<std::string> canonical(const std::string& path) {
    if (!usable(path)) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> current_directory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return std::nullopt;
    return std::string(cwd.get());
}

ListOutcome for_each_entry(const std::string& dir, const std::function<bool(std::string_view)>& visit) {
    ListOutcome out;
    if (!usable(dir)) return out;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return out;
    out.opened = true;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d.get());
        if (!e) {
            out.entry_failed = errno != 0;
            return out;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (!visit(name)) return out;
    }
}

}  // namespace qv::fs
