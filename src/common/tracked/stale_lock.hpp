#pragma once
// An index.lock left by a git that died keeps every later commit in that worktree failing.

#include <chrono>
#include <filesystem>

namespace vell::tracked {

// Removes `lock` when it is a zero-byte file whose age in whole seconds exceeds 60 (a lock dated
// in the future is left alone), writing the note or the warning to standard error.
void remove_stale_index_lock(const std::filesystem::path& lock,
                             std::chrono::system_clock::time_point now);

}  // namespace vell::tracked
