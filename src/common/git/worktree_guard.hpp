#pragma once
// Who may change an agent's worktree, and when. Both locks are operating-system locks on files in
// the worktree's own git directory: the system drops them when the holder dies, so there is no
// stale marker to clean up.
//
// - The cycle lock: one sync cycle per worktree at a time, network steps included. A cycle that
//   finds it held leaves a "run again" request instead of waiting, which the holder honours
//   before it lets go.
// - The change lock: held only while the worktree's branch, index or files are changed by us (a
//   payload commit; a cycle settling what a dead one left, moving the branch and bringing the
//   worktree along). A commit therefore waits for a cycle's swap, never for its network.
//
// refs/stash is one stack for every worktree of the store: settling entries that older versions
// left there is done under a third lock, in the store's common git directory.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/git/git_runner.hpp"
#include "platform/file_lock.hpp"

namespace vell::git {

inline constexpr std::string_view CYCLE_LOCK_NAME = "vell-sync.lock";
inline constexpr std::string_view RERUN_REQUEST_NAME = "vell-sync.again";
// Held beside the cycle lock for as long as a cycle holds that, for whoever only asks whether a
// cycle runs: asking takes this lock for a moment, never the cycle lock, which a cycle starting
// just then would find held and leave to nobody.
inline constexpr std::string_view CYCLE_SIGN_NAME = "vell-sync.running";
inline constexpr std::string_view CHANGE_LOCK_NAME = "vell-change.lock";
inline constexpr std::string_view STASH_LOCK_NAME = "vell-stash.lock";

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
    void release() {
        sign_.reset();
        lock_.release();
    }

  private:
    WorktreeGuard(platform::FileLock lock, std::filesystem::path request,
                  std::optional<platform::FileLock> sign)
        : lock_(std::move(lock)), request_(std::move(request)), sign_(std::move(sign)) {}
    platform::FileLock lock_;
    std::filesystem::path request_;
    std::optional<platform::FileLock> sign_;  // nothing where its file cannot be used
};

// True while a cycle holds the worktree's cycle lock.
bool cycle_running(const std::filesystem::path& worktree);

// Leaves a "run again" request for the holder of the worktree's cycle lock; false when it could
// not.
bool request_rerun(const std::filesystem::path& worktree);
// True when a "run again" request is waiting.
bool rerun_requested(const std::filesystem::path& worktree);

// The change lock of one worktree, held. While it is held a marker file says so beside it; the
// holder removes the marker as it lets go. A marker found by the next holder means the last one
// died holding it, and a git it ran may have died with it: the locks in the worktree's own git
// directory are that git's then (no other git of ours can run there while the lock is held): its
// index.lock, HEAD.lock and a commit's "next-index-<pid>.lock"; and the branch's lock when the
// marker says BRANCH_MOVE_MARK. They are removed so that they do not fail every later command.
class WorktreeChanges {
  public:
    WorktreeChanges(WorktreeChanges&&) noexcept = default;
    WorktreeChanges& operator=(WorktreeChanges&&) noexcept = default;
    WorktreeChanges(const WorktreeChanges&) = delete;
    WorktreeChanges& operator=(const WorktreeChanges&) = delete;
    ~WorktreeChanges() { release(); }

    void release();

  private:
    friend std::expected<WorktreeChanges, std::error_code> lock_worktree_changes(
        const std::filesystem::path&, std::chrono::milliseconds);
    WorktreeChanges(platform::FileLock lock, std::filesystem::path marker)
        : lock_(std::move(lock)), marker_(std::move(marker)) {}
    platform::FileLock lock_;
    std::filesystem::path marker_;  // empty once let go
};

inline constexpr std::string_view CHANGE_MARKER_NAME = "vell-change.held";

// What the marker holds while a git of the holder's may be moving the branch that HEAD names (a
// commit, a cycle's swap). The branch's lock lives in the git directory all worktrees share, where
// a first use of the same agent creates the branch without the change lock: a dead holder's
// leftover is told from that only by this word, written before the git starts and taken back
// after it ends, so the next holder removes the branch's lock then and only then.
inline constexpr std::string_view BRANCH_MOVE_MARK = "branch";

// While it lives, the marker of the change lock the caller holds on `worktree` says
// BRANCH_MOVE_MARK. Says nothing where there is no marker (the change lock is not held, and
// nobody would know whose the branch's lock is), nor where the branch is locked already: that
// lock is not the coming git's to leave.
class BranchMoveNote {
  public:
    explicit BranchMoveNote(const std::filesystem::path& worktree);
    BranchMoveNote(const BranchMoveNote&) = delete;
    BranchMoveNote& operator=(const BranchMoveNote&) = delete;
    ~BranchMoveNote();

  private:
    std::filesystem::path marker_;  // empty when nothing was said
};

// Runs `git_call`, a git that moves the branch `worktree`'s HEAD names (a commit, a swap, the
// attaching of HEAD) while the caller holds the change lock. Killed by us (its limit ran out, or
// an interruption), that git leaves its locks (a commit's temporary index, HEAD's, the
// branch's); vell lives on and lets the change lock go as usual, so the next holder would never
// learn that they are a dead git's: those that were not there before it started are removed.
std::expected<GitExit, GitRunError> run_branch_move(
    const std::filesystem::path& worktree,
    const std::function<std::expected<GitExit, GitRunError>()>& git_call);

// How long a command that changes the worktree waits for the change lock: a cycle holds it to move
// the branch and bring the worktree along, each step under the sync step's limit.
std::chrono::milliseconds change_lock_wait();

// The lock git takes to move the branch that `worktree`'s HEAD names (its own git directory is
// `git_dir`), in the git directory all worktrees share; none for a detached HEAD.
std::optional<std::filesystem::path> head_branch_lock(const std::filesystem::path& worktree,
                                                      const std::filesystem::path& git_dir);

// The temporary indexes ("next-index-<pid>.lock") that "commit --only" builds in a worktree's git
// directory `git_dir`, each named after the git that made it, which removes it as it ends.
std::vector<std::filesystem::path> temporary_index_locks(const std::filesystem::path& git_dir);

// The change lock of one worktree, waited for at most `limit`. Held elsewhere still:
// platform::lock_busy(); any other error: the lock file cannot be used.
std::expected<WorktreeChanges, std::error_code> lock_worktree_changes(
    const std::filesystem::path& worktree, std::chrono::milliseconds limit);

// The lock over the store's shared stash stack, waited for at most `limit`; nothing when it
// could not be had.
std::optional<platform::FileLock> lock_stash_stack(const std::filesystem::path& worktree,
                                                   std::chrono::milliseconds limit);

}  // namespace vell::git
