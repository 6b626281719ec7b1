#pragma once
// An index.lock left by a git that died keeps every later commit in that worktree failing.

#include <chrono>
#include <filesystem>
#include <optional>

namespace vell::tracked {

// Removes `lock` when it is a zero-byte file whose age in whole seconds exceeds 60 (a lock dated
// in the future is left alone), writing the note or the warning to standard error.
void remove_stale_index_lock(const std::filesystem::path& lock,
                             std::chrono::system_clock::time_point now);

// Why this process killed a git: the note names it.
enum class KilledBy {
    Limit,         // "killed at its limit"
    Interruption,  // "killed when interrupted": the process was told to stop (Ctrl-C, SIGTERM)
};

// Removes `lock` when it is an empty regular file, with a note on standard error (a warning when
// it cannot be removed). Only for a lock known to be left by a git this process killed and
// reaped: whatever its age, no live git holds it.
void remove_lock_of_killed_git(const std::filesystem::path& lock, KilledBy why = KilledBy::Limit);

}  // namespace vell::tracked
