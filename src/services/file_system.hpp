// File-system questions the project walks ask, answered without throwing:
// every error reads as "no" (or as a failed listing). Status reads follow
// symbolic links, so a dangling link does not exist.
//
// Inside walk_interruptibly, though, every question below may throw
// WalkInterrupted, which is no std::exception, to end the walk where it is:
// code between a walk and these questions must let it through (no
// catch (...) that goes on, no noexcept).
//
// A walk asks its questions of the working directory it is given, held open,
// never of the process's, which another thread may change (os.chdir) or which
// may be renamed while the walk runs without the interpreter lock. Outside a
// walk a relative path names nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fs {

// Thrown through a walk from the question that was told to stop.
struct WalkInterrupted {};

// The working directory of one call, opened once with the interpreter lock
// held, before the call reads anything: each relative path of the call leads
// where open() would have led then, whatever is renamed or whichever
// directory the process moves to later. Its text is what absolute paths of
// the call are composed from; absolute paths at or under it (or under one of
// its nearer ancestors, see file_system.cpp) are taken from the held
// directory too, so that one text names one directory throughout the call. Used by one thread at a time; its
// descriptors (the directory's, and those of the ancestors it is asked
// about) close with it.
class WorkingDirectory {
public:
    WorkingDirectory() = default;
    WorkingDirectory(WorkingDirectory&& other) noexcept;
    WorkingDirectory& operator=(WorkingDirectory&&) = delete;
    ~WorkingDirectory();

    // The text, or nullopt when it cannot be told for certain (removed).
    const std::optional<std::string>& path() const { return text_; }

    // Where a path leads: a directory descriptor (AT_FDCWD for the process's
    // root) and the path to take from it, "" for that directory itself; or
    // the errno of why it names nothing (a relative path when the directory
    // could not be opened, an ancestor that could not be). A path holding a
    // NUL byte is left as written, for the caller to refuse.
    struct Location {
        int dir = -1;
        std::string rest;
        int error = 0;
    };
    Location locate(std::string_view path);

    // How many leading names an absolute path shares with the text, and
    // where in it the rest begins ("." and repeated "/" skipped).
    struct Shared {
        std::size_t names = 0;
        std::size_t rest = 0;
    };
    Shared shared_with(std::string_view path) const;

    // The text made of its first `names` names ("/" for none).
    std::string leading_text(std::size_t names) const;

private:
    friend WorkingDirectory working_directory();
    int ancestor(std::size_t levels);

    int fd_ = -1;
    int open_error_ = 0;
    std::optional<std::string> text_;
    std::vector<std::string> names_;  // of the text, in order
    // Opened when first asked about: [i] is i + 1 levels up, -1 not opened
    // (yet), with the errno of a failed open kept so that it stays failed.
    std::vector<int> ancestors_;
    std::vector<int> ancestor_errors_;
};
WorkingDirectory working_directory();

bool exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// The canonical absolute path (links resolved, as realpath does), or nullopt.
std::optional<std::string> canonical(const std::string& path);

// The text of the working directory the walk was given, or nullopt.
std::optional<std::string> current_directory();

// Lists a directory in the file system's own order, without "." and "..",
// calling `visit` with each entry name until it returns false.
struct ListOutcome {
    bool opened = false;        // the directory could be opened
    bool entry_failed = false;  // reading stopped at an entry that could not be read
};
ListOutcome for_each_entry(const std::string& dir, const std::function<bool(std::string_view)>& visit);

// Runs `walk` (a walk of the project made of the questions above, on this
// thread) against `cwd` (which must outlive it) so that it can be
// interrupted: each question asks `interrupted` (which may be empty) first,
// at once and then every 50 ms, and once it says stop the walk ends there.
// False when the walk was so ended; what it made is then to be dropped. A
// large tree takes seconds to walk.
bool walk_interruptibly(WorkingDirectory& cwd, std::function<bool()> interrupted, const std::function<void()>& walk);

}  // namespace qv::fs
