#pragma once
// One sync cycle per worktree at a time. A cycle, and a payload commit, hold an operating-system
// lock on a file in the worktree's own git directory; the system drops it when the holder dies,
// so there is no stale marker to clean up. A cycle that finds the lock held leaves a "run
// again" request there instead of waiting, which the holder honours before it lets go.
//
// refs/stash is one stack for every worktree of the store: pushing an entry and dropping one by
// its place in the stack are done under a second lock, in the store's common git directory.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_lock.hpp"

namespace vell::sync {

inline constexpr std::string_view CYCLE_LOCK_NAME = "vell-sync.lock";
inline constexpr std::string_view RERUN_REQUEST_NAME = "vell-sync.again";
inline constexpr std::string_view STASH_LOCK_NAME = "vell-stash.lock";

// The worktree's own git directory: W/.git when it is a directory, else the directory named by
// the "gitdir:" line of the file W/.git (relative to W, as git reads it). Nothing when neither.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);

// The git directory shared by every worktree of the repository: the one named by "commondir" in
// the worktree's git directory, else that directory itself.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& worktree);

// The cycle lock of one worktree, held or not.
class WorktreeGuard {
  public:
    // Without waiting. Held elsewhere: platform::lock_busy(); any other error: the lock file
    // cannot be used (no git directory, a read-only file system).
    static std::expected<WorktreeGuard, std::error_code> try_take(
        const std::filesystem::path& worktree);
    // Waiting for a running cycle at most `limit`.
    static std::expected<WorktreeGuard, std::error_code> wait_for(
        const std::filesystem::path& worktree, std::chrono::milliseconds limit);

    // Removes a pending "run again" request; true when there was one.
    bool take_request() const;
    void release() { lock_.release(); }

  private:
    WorktreeGuard(platform::FileLock lock, std::filesystem::path request)
        : lock_(std::move(lock)), request_(std::move(request)) {}
    platform::FileLock lock_;
    std::filesystem::path request_;
};

// Leaves a "run again" request for the holder of the worktree's lock; false when it could not.
bool request_rerun(const std::filesystem::path& worktree);
// True when a "run again" request is waiting.
bool rerun_requested(const std::filesystem::path& worktree);

// The lock over the store's shared stash stack, waited for at most `limit`; nothing when it
// could not be had.
std::optional<platform::FileLock> lock_stash_stack(const std::filesystem::path& worktree,
                                                   std::chrono::milliseconds limit);

}  // namespace vell::sync
