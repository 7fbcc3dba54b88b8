#include "services/file_system.hpp"

#include "services/interrupt_poll.hpp"
#include "text/path_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qv::fs {

namespace {

// A directory held by the call: O_PATH needs no read permission on it (as
// chdir needs none), and no descriptor of the call outlives an exec.
constexpr int kHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// As realpath(3): more links than this in one path is a loop.
constexpr int kMostLinks = 40;

// Ancestors of the working directory held at most, counted from it: a search
// that climbs to "/" from a directory nested thousands deep would otherwise
// hold a descriptor for each level and run out of them. A project's root
// lies well within this; a path further up is taken by its text from "/".
constexpr std::size_t kMostHeldLevels = 16;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void close_descriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

// The names of an absolute path, in order.
std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    for (std::string_view part : paths::components(path))
        if (part != "/") names.emplace_back(part);
    return names;
}

}  // namespace

WorkingDirectory::WorkingDirectory(WorkingDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      open_error_(other.open_error_),
      text_(std::move(other.text_)),
      names_(std::move(other.names_)),
      ancestors_(std::move(other.ancestors_)),
      ancestor_errors_(std::move(other.ancestor_errors_)) {
    other.ancestors_.clear();
}

WorkingDirectory::~WorkingDirectory() {
    close_descriptor(fd_);
    for (int fd : ancestors_) close_descriptor(fd);
}

WorkingDirectory working_directory() {
    WorkingDirectory cwd;
    cwd.fd_ = ::open(".", kHandleFlags);
    if (cwd.fd_ < 0) {
        cwd.open_error_ = errno;
        return cwd;
    }
    struct stat held;
    if (::fstat(cwd.fd_, &held) != 0) return cwd;
    // The text is kept only when it names the held directory: the directory
    // is still the working directory after getcwd (another thread's os.chdir
    // runs without the interpreter lock), and the text leads to it where it
    // can be followed at all (too long, or through an ancestor that may not
    // be searched, it cannot).
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::unique_ptr<char, decltype(&std::free)> text(::getcwd(nullptr, 0), &std::free);
        if (!text || text.get()[0] != '/') break;  // removed, or out of reach
        const int again = ::open(".", kHandleFlags);
        if (again < 0) break;
        struct stat now;
        bool named = ::fstat(again, &now) == 0 && same_file(now, held);
        ::close(again);
        if (named) {
            struct stat st;
            if (::stat(text.get(), &st) == 0)
                named = same_file(st, held);
            else
                named = errno == ENAMETOOLONG || errno == EACCES;
        }
        if (named) {
            cwd.text_ = std::string(text.get());
            cwd.names_ = names_of(*cwd.text_);
            break;
        }
    }
    return cwd;
}

// The directory `levels` up from the held one, by ".." from the nearest one
// below it that is known, in one call (so that only the directories asked
// about are held). Where ".." may not be looked up (a directory that may not
// be searched), each level is opened in turn, by its text where ".." is
// refused, and kept only when it holds the directory below it.
int WorkingDirectory::ancestor(std::size_t levels) {
    if (ancestors_.size() < levels) {
        ancestors_.resize(levels, -1);
        ancestor_errors_.resize(levels, 0);
    }
    auto known = [&](std::size_t level) {
        return level == 0 || ancestors_[level - 1] >= 0 || ancestor_errors_[level - 1] != 0;
    };
    if (known(levels)) {
        errno = ancestor_errors_[levels - 1];
        return ancestors_[levels - 1];
    }
    std::size_t level = levels - 1;
    while (!known(level)) --level;
    // Well under PATH_MAX.
    constexpr std::size_t kMostHopsAtOnce = 1000;
    const int nearest = level == 0 ? fd_ : ancestors_[level - 1];
    if (nearest >= 0 && levels - level > 1 && levels - level <= kMostHopsAtOnce) {
        std::string up = "..";
        for (std::size_t i = level + 1; i < levels; ++i) up += "/..";
        if (const int fd = ::openat(nearest, up.c_str(), kHandleFlags); fd >= 0) return ancestors_[levels - 1] = fd;
    }
    for (; level < levels; ++level) {
        const int below = level == 0 ? fd_ : ancestors_[level - 1];
        int& fd = ancestors_[level];
        int& error = ancestor_errors_[level];
        if (below < 0) {
            error = level == 0 ? EBADF : ancestor_errors_[level - 1];
            continue;
        }
        fd = ::openat(below, "..", kHandleFlags);
        if (fd < 0 && errno == EACCES) {
            const std::size_t kept = names_.size() - (level + 1);
            fd = ::open(leading_text(kept).c_str(), kHandleFlags);
            struct stat child, held;
            if (fd >= 0 && !(::fstatat(fd, names_[kept].c_str(), &child, AT_SYMLINK_NOFOLLOW) == 0 &&
                             ::fstat(below, &held) == 0 && same_file(child, held))) {
                ::close(fd);
                fd = -1;
                errno = ENOENT;
            }
        }
        if (fd < 0) error = errno ? errno : ENOENT;
    }
    errno = ancestor_errors_[levels - 1];
    return ancestors_[levels - 1];
}

std::string WorkingDirectory::leading_text(std::size_t names) const {
    std::string text = "/";
    for (std::size_t i = 0; i < names; ++i) text = paths::join(text, names_[i]);
    return text;
}

WorkingDirectory::Shared WorkingDirectory::shared_with(std::string_view path) const {
    Shared shared{0, path.size()};
    for (std::size_t pos = 0;;) {
        const std::size_t start = path.find_first_not_of('/', pos);
        if (start == std::string_view::npos) return shared;
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name != ".") {
            if (!(shared.names < names_.size() && name == names_[shared.names])) {
                shared.rest = start;
                return shared;
            }
            ++shared.names;
        }
        pos = end;
    }
}

WorkingDirectory::Location WorkingDirectory::locate(std::string_view path) {
    if (path.empty()) return {-1, "", ENOENT};
    if (path.find('\0') != std::string_view::npos) return {AT_FDCWD, std::string(path), 0};
    if (!path.starts_with('/')) {
        if (fd_ < 0) return {-1, "", open_error_ ? open_error_ : ENOENT};
        return {fd_, std::string(path), 0};
    }
    if (!text_) return {AT_FDCWD, std::string(path), 0};
    // The leading names the path shares with the working directory's text
    // lead to the held directory or one of its ancestors; the rest, as
    // written, is taken from there.
    const Shared shared = shared_with(path);
    if ((shared.names == 0 && !names_.empty()) || names_.size() - shared.names > kMostHeldLevels)
        return {AT_FDCWD, std::string(path), 0};
    const int dir = shared.names == names_.size() ? fd_ : ancestor(names_.size() - shared.names);
    if (dir < 0) return {-1, "", errno};
    return {dir, std::string(path.substr(shared.rest)), 0};
}

namespace {

// The interruptible walk this thread is in, if any.
struct Walk {
    InterruptPoll poll;
    WorkingDirectory& cwd;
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

// Where the kernel is asked about a path: against the walk's working
// directory. Nullopt when it names nothing: a relative path outside a walk,
// one that cannot be followed from there, and a path holding a NUL byte (the
// C calls would see a shorter one).
std::optional<WorkingDirectory::Location> located(const std::string& path) {
    poll_walk();
    if (path.find('\0') != std::string::npos) return std::nullopt;
    if (!current_walk) {
        if (!path.starts_with('/')) return std::nullopt;
        return WorkingDirectory::Location{AT_FDCWD, path, 0};
    }
    WorkingDirectory::Location at = current_walk->cwd.locate(path);
    if (at.error) return std::nullopt;
    return at;
}

// The located path as the *at calls take it: "" (with AT_EMPTY_PATH) or "."
// for the directory itself.
bool status_at(const WorkingDirectory::Location& at, struct stat& st, int flags) {
    if (at.rest.empty()) return ::fstatat(at.dir, "", &st, flags | AT_EMPTY_PATH) == 0;
    return ::fstatat(at.dir, at.rest.c_str(), &st, flags) == 0;
}

bool status(const std::string& path, struct stat& st, int flags = 0) {
    std::optional<WorkingDirectory::Location> at = located(path);
    return at && status_at(*at, st, flags);
}

std::optional<std::string> link_target(const std::string& path) {
    std::optional<WorkingDirectory::Location> at = located(path);
    if (!at || at->rest.empty()) return std::nullopt;  // a held directory is no link
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at->dir, at->rest.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// A held directory is listed through /proc, as opendir of its text would
// list it: looking up "." in it would need the right to search it too.
int open_listing(const WorkingDirectory::Location& at) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!at.rest.empty()) return ::openat(at.dir, at.rest.c_str(), kFlags);
    const int fd = ::open(("/proc/self/fd/" + std::to_string(at.dir)).c_str(), kFlags);
    return fd >= 0 || errno != ENOENT ? fd : ::openat(at.dir, ".", kFlags);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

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

// realpath(3) made of the walk's questions, so that it resolves against the
// held directories: each name is looked at (not followed) from the text
// resolved so far, a link's target replaces it (from "/" when absolute), ".."
// drops the last name of that text, and a name with anything after it must
// be a directory.
std::optional<std::string> canonical(const std::string& path) {
    poll_walk();
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    const WorkingDirectory* cwd = current_walk && current_walk->cwd.path() ? &current_walk->cwd : nullptr;
    std::string resolved = "/";
    std::size_t pos = 0;
    if (!path.starts_with('/')) {
        if (!cwd) return std::nullopt;
        resolved = *cwd->path();
    } else if (cwd) {
        // The working directory's own names are directories and no links
        // (its text is as getcwd gives it): taken as they are, without
        // holding each of its ancestors to ask.
        const WorkingDirectory::Shared shared = cwd->shared_with(path);
        resolved = cwd->leading_text(shared.names);
        pos = shared.rest;
    }
    std::string pending = path;
    int links = 0;
    for (;;) {
        const std::size_t start = pending.find_first_not_of('/', pos);
        if (start == std::string::npos) return resolved;
        std::size_t end = pending.find('/', start);
        if (end == std::string::npos) end = pending.size();
        const std::string name = pending.substr(start, end - start);
        pos = end;
        if (name == ".") continue;
        if (name == "..") {
            const std::size_t slash = resolved.rfind('/');
            resolved.resize(slash == 0 ? 1 : slash);
            continue;
        }
        std::string next = paths::join(resolved, name);
        struct stat st;
        if (!status(next, st, AT_SYMLINK_NOFOLLOW)) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            std::optional<std::string> target = link_target(next);
            if (++links > kMostLinks || !target || target->empty()) return std::nullopt;
            if (target->starts_with('/')) resolved = "/";
            pending = *target + pending.substr(end);
            pos = 0;
            continue;
        }
        if (!S_ISDIR(st.st_mode) && end < pending.size()) return std::nullopt;
        resolved = std::move(next);
    }
}

std::optional<std::string> current_directory() {
    poll_walk();
    if (!current_walk) return std::nullopt;
    return current_walk->cwd.path();
}

ListOutcome for_each_entry(const std::string& dir, const std::function<bool(std::string_view)>& visit) {
    ListOutcome out;
    std::optional<WorkingDirectory::Location> at = located(dir);
    if (!at) return out;
    const int fd = open_listing(*at);
    if (fd < 0) return out;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return out;
    }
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

bool walk_interruptibly(WorkingDirectory& cwd, std::function<bool()> interrupted, const std::function<void()>& walk) {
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
