#include "common/tracked/payload_commit.hpp"

#include <optional>

#include "common/git/git_runner.hpp"
#include "common/git/provenance.hpp"
#include "common/git/worktree_dirs.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/stale_lock.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

using namespace vell::git;

namespace {

// Every file name is read by git as a literal path: without this, ":/" or "*" would stage
// files the caller never named.
constexpr std::string_view LITERAL_PATHSPECS = "--literal-pathspecs";

// Bytes of regular files at `path`, everything below a directory included, links not followed;
// whatever cannot be read counts as nothing (git will report it).
std::uint64_t staged_bytes(const std::filesystem::path& path) {
    const auto own = platform::symlink_metadata(path);
    if (!own) return 0;
    if (own->kind == platform::FileKind::Regular) return own->size;
    if (own->kind != platform::FileKind::Directory) return 0;
    std::uint64_t total = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(path, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && walk != end;
         walk.increment(error)) {
        const auto entry = platform::symlink_metadata(walk->path());
        if (entry && entry->kind == platform::FileKind::Regular) total += entry->size;
    }
    return total;
}

// One git run that may take the worktree's index lock. When git is killed at its limit after
// taking the lock, the lock outlives it and would fail every later commit of this agent for a
// minute: a lock that was not there when this git started, and is still empty after the git
// was killed and reaped, can only be that git's own leftover (another git taking the lock
// while ours ran would have made ours fail at once, not run into its limit).
std::expected<std::string, GitRunError> run_locking_git(const std::filesystem::path& worktree,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::nanoseconds limit) {
    const auto lock = index_lock_path(worktree);
    const bool lock_was_free = lock && !platform::symlink_metadata(*lock);
    auto ran = run_git(args, std::nullopt, limit);
    if (!ran && ran.error().kind == GitRunError::Kind::Timeout && lock_was_free) {
        remove_lock_of_killed_git(*lock);
    }
    return ran;
}

}  // namespace

std::chrono::nanoseconds staged_limit(std::chrono::nanoseconds base, std::uint64_t bytes) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    const std::uint64_t whole = bytes / MIB;
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(STAGED_LIMIT_MAX);
    if (base >= room) return base;
    const auto steps_left = static_cast<std::uint64_t>((room - base) / STAGED_LIMIT_PER_MIB);
    if (whole >= steps_left) return room;
    return base + STAGED_LIMIT_PER_MIB * static_cast<std::int64_t>(whole);
}

bool is_worktree_relative(std::string_view file) {
    const std::filesystem::path path = platform::path_from_text(file);
    // A root name alone ("C:x") or a root directory alone ("\\x") is no more inside the worktree
    // than a full absolute path.
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    const auto normal = path.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

std::expected<void, StoreError> commit_files(const std::filesystem::path& worktree,
                                             const std::vector<std::string>& files,
                                             const std::string& message,
                                             std::chrono::nanoseconds limit) {
    const std::string worktree_text = platform::path_text_lossy(worktree);

    // Refused before git runs, so that nothing is staged from a list that is partly wrong.
    for (const auto& file : files) {
        if (!is_worktree_relative(file)) return std::unexpected(StoreError::invalid_path(file));
    }

    // One file per run so that the first refusal names the file and stops before the commit.
    std::uint64_t total_bytes = 0;
    for (const auto& file : files) {
        const std::uint64_t bytes = staged_bytes(worktree / platform::path_from_text(file));
        total_bytes += bytes;
        auto staged = run_locking_git(worktree,
                                      {"-C", worktree_text, std::string(LITERAL_PATHSPECS), "add",
                                       std::string(END_OF_OPTIONS), file},
                                      staged_limit(limit, bytes));
        if (!staged) return std::unexpected(to_store_error(staged.error()));
    }

    const std::string full_message = message + "\n\n" + format_stamp(collect_provenance());

    std::vector<std::string> args{"-C", worktree_text};
    for (auto& arg : commit_identity_args()) args.push_back(std::move(arg));
    args.insert(args.end(), {"commit", "--allow-empty-message", "-m", full_message});
    auto committed = run_locking_git(worktree, args, staged_limit(limit, total_bytes));
    if (!committed) return std::unexpected(to_store_error(committed.error()));
    return {};
}

std::expected<void, StoreError> commit_agent_payload(const std::string& id,
                                                     const std::vector<std::string>& files,
                                                     const std::string& message) {
    auto worktree = ensure_worktree(id);
    if (!worktree) return std::unexpected(worktree.error());

    // A cycle moving the branch and bringing the worktree along holds the change lock for a
    // moment; a commit in between would land on the old commit or an index half-way. The
    // network steps of a cycle are never waited for.
    const auto branch = branch_name(WorktreeKind::Agent, id);
    auto held = git::lock_worktree_changes(*worktree, sync::swap_wait_limit());
    if (!held && held.error() == platform::lock_busy()) {
        return std::unexpected(StoreError::worktree_failed(
            "a sync of " + platform::path_text_lossy(*worktree) + " is still changing it"));
    }
    // What a dead cycle left (a journal, rebase state, a detached HEAD) is settled first: a
    // commit never lands on a detached HEAD, and never on an index a swap left half-way.
    const sync::Deadline deadline(sync::cycle_limit());
    if (auto settled = sync::settle_leftovers(branch, *worktree, deadline); !settled) {
        return std::unexpected(StoreError::worktree_failed(
            "what an interrupted sync left in " + platform::path_text_lossy(*worktree) +
            " could not be settled: " + one_line(to_store_error(settled.error()).display())));
    }

    if (auto committed = commit_files(*worktree, files, message, in_force(LIMIT_PAYLOAD_COMMIT));
        !committed) {
        return committed;
    }
    if (held) held->release();

    // Sync never fails a commit: the gate records its own outcome and returns nothing.
    sync::post_commit_sync(branch, vellery::agent_worktree_dir(id));
    return {};
}

}  // namespace vell::tracked
