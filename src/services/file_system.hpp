// File-system questions the project walks ask, answered without throwing:
// every error reads as "no" (or as a failed listing). Status reads follow
// symbolic links, so a dangling link does not exist.
//
// Inside walk_interruptibly, though, every question below may throw
// WalkInterrupted, which is no std::exception, to end the walk where it is:
// code between a walk and these questions must let it through (no
// catch (...) that goes on, no noexcept).
//
// A walk takes relative paths against the working directory it is given,
// never against the process's, which another thread may change (os.chdir)
// while the walk runs without the interpreter lock. Outside a walk a relative
// path names nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fs {

// Thrown through a walk from the question that was told to stop.
struct WalkInterrupted {};

// The working directory of one call, taken once with the interpreter lock
// held, before the call reads anything: each relative path of the call
// leads where it would have led then.
struct WorkingDirectory {
    std::optional<std::string> path;  // nullopt when it cannot be read (removed)
};
WorkingDirectory working_directory();

// `path` made absolute against `cwd`, or nullopt when it is relative and
// `cwd` is unknown. The empty path stays empty: it names nothing.
std::optional<std::string> absolute(std::string_view path, const WorkingDirectory& cwd);

bool exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// The canonical absolute path (links resolved, as realpath does), or nullopt.
std::optional<std::string> canonical(const std::string& path);

// The working directory the walk was given, or nullopt.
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
bool walk_interruptibly(const WorkingDirectory& cwd, std::function<bool()> interrupted,
                        const std::function<void()>& walk);

}  // namespace qv::fs
