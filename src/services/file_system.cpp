#include "services/file_system.hpp"

#include "services/interrupt_poll.hpp"
#include "text/path_text.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv::fs {

namespace {

// The interruptible walk this thread is in, if any.
struct Walk {
    InterruptPoll poll;
    const WorkingDirectory& cwd;
};
thread_local Walk* current_walk = nullptr;

// Asked before each question: in a walk run by walk_interruptibly, it asks
// whether to stop when that is due.
void poll_walk() {
    Walk* walk = current_walk;
    if (!walk) return;
    // What the check runs (a signal handler) is no part of the walk: the
    // module's calls it makes walk on their own terms.
    struct Resume {
        Walk* walk;
        ~Resume() { current_walk = walk; }
    } resume{walk};
    current_walk = nullptr;
    if (walk->poll.due()) throw WalkInterrupted{};
}

// The path the kernel is asked about: relative paths against the walk's
// working directory. Nullopt when it names nothing: a relative path outside
// a walk or when that directory is unknown, and a path holding a NUL byte
// (the C calls would see a shorter one).
std::optional<std::string> located(const std::string& path) {
    poll_walk();
    if (path.find('\0') != std::string::npos) return std::nullopt;
    static const WorkingDirectory unknown;
    return absolute(path, current_walk ? current_walk->cwd : unknown);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool status(const std::string& path, struct stat& st) {
    std::optional<std::string> at = located(path);
    return at && ::stat(at->c_str(), &st) == 0;
}

}  // namespace

WorkingDirectory working_directory() {
    WorkingDirectory cwd;
    std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
    if (path) cwd.path = std::string(path.get());
    return cwd;
}

std::optional<std::string> absolute(std::string_view path, const WorkingDirectory& cwd) {
    if (path.empty() || path.starts_with('/')) return std::string(path);
    if (!cwd.path) return std::nullopt;
    return paths::join(*cwd.path, path);
}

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
    std::optional<std::string> at = located(path);
    if (!at) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(at->c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> current_directory() {
    poll_walk();
    if (!current_walk) return std::nullopt;
    return current_walk->cwd.path;
}

ListOutcome for_each_entry(const std::string& dir, const std::function<bool(std::string_view)>& visit) {
    ListOutcome out;
    std::optional<std::string> at = located(dir);
    if (!at) return out;
    std::unique_ptr<DIR, DirCloser> d(::opendir(at->c_str()));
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
        poll_walk();
        if (!visit(name)) return out;
    }
}

bool walk_interruptibly(const WorkingDirectory& cwd, std::function<bool()> interrupted,
                        const std::function<void()>& walk) {
    Walk this_walk{InterruptPoll(std::move(interrupted)), cwd};
    struct Scope {
        Walk* outer = current_walk;
        ~Scope() { current_walk = outer; }
    } scope;
    current_walk = &this_walk;
    try {
        walk();
    } catch (const WalkInterrupted&) {
        return false;
    }
    return true;
}

}  // namespace qv::fs
