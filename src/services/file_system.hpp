// File-system questions the project walks ask, answered without throwing:
// every error reads as "no" (or as a failed listing). Status reads follow
// symbolic links, so a dangling link does not exist.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fs {

bool exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// The canonical absolute path (links resolved, as realpath does), or nullopt.
std::optional<std::string> canonical(const std::string& path);

// The current working directory, or nullopt.
std::optional<std::string> current_directory();

// Lists a directory in the file system's own order, without "." and "..",
// calling `visit` with each entry name until it returns false.
struct ListOutcome {
    bool opened = false;        // the directory could be opened
    bool entry_failed = false;  // reading stopped at an entry that could not be read
};
ListOutcome for_each_entry(const std::string& dir, const std::function<bool(std::string_view)>& visit);

// Runs `walk` (a walk of the project made of the questions above, on this
// thread) so that it can be interrupted: each question asks `interrupted`
// first, at once and then every 50 ms, and once it says stop the walk ends
// there. False when the walk was so ended; what it made is then to be
// dropped. A large tree takes seconds to walk.
bool walk_interruptibly(const std::function<bool()>& interrupted, const std::function<void()>& walk);

}  // namespace qv::fs
