#include "services/file_system.hpp"

#include "services/interrupt_poll.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv::fs {

namespace {

// The poll of the interruptible walk this thread is in, if any.
thread_local InterruptPoll* walk_poll = nullptr;

// Thrown through the walk from the question that was told to stop.
struct WalkInterrupted {};

// Asked before each question: in a walk run by walk_interruptibly, it asks
// whether to stop when that is due.
void poll_walk() {
    InterruptPoll* poll = walk_poll;
    if (!poll) return;
    // What the check runs (a signal handler) is no part of the walk: the
    // module's calls it makes walk on their own terms.
    struct Resume {
        InterruptPoll* poll;
        ~Resume() { walk_poll = poll; }
    } resume{poll};
    walk_poll = nullptr;
    if (poll->due()) throw WalkInterrupted{};
}

// A path holding a NUL byte names nothing: the C calls would see a shorter one.
bool usable(const std::string& path) { return path.find('\0') == std::string::npos; }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool status(const std::string& path, struct stat& st) {
    poll_walk();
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
    poll_walk();
    if (!usable(path)) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> current_directory() {
    poll_walk();
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return std::nullopt;
    return std::string(cwd.get());
}

ListOutcome for_each_entry(const std::string& dir, const std::function<bool(std::string_view)>& visit) {
    ListOutcome out;
    poll_walk();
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
        poll_walk();
        if (!visit(name)) return out;
    }
}

bool walk_interruptibly(const std::function<bool()>& interrupted, const std::function<void()>& walk) {
    InterruptPoll poll(interrupted);
    struct Scope {
        InterruptPoll* outer = walk_poll;
        ~Scope() { walk_poll = outer; }
    } scope;
    walk_poll = &poll;
    try {
        walk();
    } catch (const WalkInterrupted&) {
        return false;
    }
    return true;
}

}  // namespace qv::fs
