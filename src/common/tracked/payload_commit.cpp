#include "common/tracked/payload_commit.hpp"

#include <optional>

#include "common/git/git_runner.hpp"
#include "common/git/provenance.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/git/worktree_dirs.hpp"
#include "common/tracked/stale_lock.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"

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

// One git run that may take the worktree's index lock. When git is killed at its limit, or
// because the process was interrupted, after taking the lock, the lock outlives it and would
// fail every later commit of this agent for a minute: a lock that was not there when this git
// started, and is still empty after the git was killed and reaped, can only be that git's own
// leftover (another git taking the lock while ours ran would have made ours fail at once; the
// worktree's own writers are kept out by its lock, which the commit holds).
std::expected<std::string, GitRunError> run_locking_git(const std::filesystem::path& worktree,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::nanoseconds limit) {
    const auto lock = index_lock_path(worktree);
    const bool lock_was_free = lock && !platform::symlink_metadata(*lock);
    // Interrupted already, the process starts no git: a lock found afterwards is not ours.
    const bool may_start = !platform::interruption();
    auto ran = run_git(args, std::nullopt, limit);
    if (!ran && lock_was_free) {
        if (ran.error().kind == GitRunError::Kind::Timeout) {
            remove_lock_of_killed_git(*lock, KilledBy::Limit);
        } else if (ran.error().kind == GitRunError::Kind::Interrupted && may_start) {
            remove_lock_of_killed_git(*lock, KilledBy::Interruption);
        }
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

    // A sync cycle running on this worktree has the agent's files stashed and may be half-way
    // through a rebase on a detached HEAD: the commit waits for it, as long as a cycle can last.
    auto held = git::WorktreeGuard::wait_for(*worktree, sync::cycle_limit());
    if (!held && held.error() == platform::lock_busy()) {
        return std::unexpected(StoreError::worktree_failed(
            "a sync of " + platform::path_text_lossy(*worktree) + " is still running"));
    }

    if (auto committed = commit_files(*worktree, files, message, in_force(LIMIT_PAYLOAD_COMMIT));
        !committed) {
        return committed;
    }

    // Sync never fails a commit: the gate records its own outcome and returns nothing. A lock
    // file that cannot be used at all leaves the cycle to guard itself.
    const auto branch = branch_name(WorktreeKind::Agent, id);
    if (held) {
        sync::post_commit_sync(branch, vellery::agent_worktree_dir(id), std::move(*held));
    } else {
        sync::post_commit_sync(branch, vellery::agent_worktree_dir(id));
    }
    return {};
}

}  // namespace vell::tracked
