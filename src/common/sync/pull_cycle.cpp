#include "common/sync/pull_cycle.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/git/worktree_guard.hpp"
#include "common/sync/branch_swap.hpp"
#include "common/sync/rebase_recovery.hpp"
#include "common/sync/replay.hpp"
#include "common/sync/stash_leftovers.hpp"
#include "common/sync/sync_outcome.hpp"
#include "platform/file_lock.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// A push that another machine's push beat this often within one cycle is a failure after all.
constexpr int PUSH_ROUNDS = 3;
// Commits that land while the replay runs move the branch under it; it is replayed again.
constexpr int SWAP_ROUNDS = 3;

std::string branch_ref(const std::string& branch) {
    return "refs/heads/" + branch;
}

std::string tracking_ref(const std::string& branch) {
    return "refs/remotes/origin/" + branch;
}

// The worktree's change lock for one step; a lock file that cannot be used at all (no git
// directory, a read-only store) leaves the step unguarded rather than undone.
std::expected<std::optional<platform::FileLock>, GitRunError> hold_changes(
    const fs::path& worktree, const Deadline& deadline) {
    auto held = git::lock_worktree_changes(worktree, deadline.bound(swap_wait_limit()));
    if (held) return std::optional<platform::FileLock>(std::move(*held));
    if (held.error() == platform::lock_busy()) return std::unexpected(GitRunError::timeout());
    return std::optional<platform::FileLock>();
}

// The remote's commit of the branch, fetched by its full name and nothing else (no tags, no
// other branch can steer it); nothing when the remote does not have the branch yet.
std::expected<std::optional<std::string>, GitRunError> fetch_branch(const std::string& branch,
                                                                    const fs::path& worktree,
                                                                    const Deadline& deadline) {
    auto fetched = git_exit_in(worktree,
                               {"fetch", "--no-tags", "--no-write-fetch-head", "origin",
                                "+" + branch_ref(branch) + ":" + tracking_ref(branch)},
                               deadline.bound(step_limit()));
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->code == 0)
        return resolve(worktree, tracking_ref(branch), deadline.bound(step_limit()));
    // Exit code 2: the remote answered and has no such branch (a new agent's first sync).
    auto listed = git_exit_in(worktree, {"ls-remote", "--exit-code", "origin", branch_ref(branch)},
                              deadline.bound(step_limit()));
    if (listed && listed->code == 2) return std::optional<std::string>();
    return std::unexpected(failure_of(*fetched));
}

// Moves the agent's branch on top of the remote's commit: its own commits replayed there (or,
// with none of its own, the remote's commit itself), then the swap. A commit landing meanwhile
// makes the swap find the branch moved: replayed again. The answer is the branch's new commit.
std::expected<std::string, GitRunError> move_onto(const std::string& branch,
                                                  const fs::path& worktree,
                                                  const std::string& remote,
                                                  const Deadline& deadline) {
    for (int round = 0; round < SWAP_ROUNDS; ++round) {
        auto local = resolve(worktree, branch_ref(branch), deadline.bound(step_limit()));
        if (!local) return std::unexpected(local.error());
        if (!*local) return std::unexpected(GitRunError::non_zero("no branch " + branch + "\n"));
        auto behind = is_ancestor(worktree, **local, remote, deadline.bound(step_limit()));
        if (!behind) return std::unexpected(behind.error());
        std::string tip = remote;
        if (!*behind) {
            auto commits = commits_to_replay(worktree, **local, {remote}, deadline);
            if (!commits) return std::unexpected(commits.error());
            auto replayed = replay_commits(worktree, *commits, remote, deadline);
            if (!replayed) return std::unexpected(replayed.error());
            tip = std::move(*replayed);
        }
        auto held = hold_changes(worktree, deadline);
        if (!held) return std::unexpected(held.error());
        auto swapped = swap_branch(worktree, Journal{branch, **local, tip, **local}, deadline);
        if (!swapped) return std::unexpected(swapped.error());
        if (*swapped == Swap::Done) return tip;
    }
    return std::unexpected(GitRunError::non_zero(branch + " kept moving during the sync\n"));
}

enum class Pushed { Done, Raced };

// "push --porcelain" marks a ref the remote refused with "!", and "[rejected]" when it was not a
// fast-forward (another machine pushed first) rather than refused by the remote itself.
bool lost_race(std::string_view out, const std::string& branch) {
    const std::string ref = branch_ref(branch) + ":" + branch_ref(branch);
    while (!out.empty()) {
        const auto end = out.find('\n');
        const auto line = out.substr(0, end);
        if (line.starts_with("!\t") && line.find(ref) != std::string_view::npos &&
            line.find("[rejected]") != std::string_view::npos) {
            return true;
        }
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return false;
}

std::expected<Pushed, GitRunError> push_branch(const std::string& branch, const fs::path& worktree,
                                               const Deadline& deadline) {
    auto pushed = git_exit_in(
        worktree, {"push", "--porcelain", "origin", branch_ref(branch) + ":" + branch_ref(branch)},
        deadline.bound(step_limit()));
    if (!pushed) return std::unexpected(pushed.error());
    if (pushed->code == 0) return Pushed::Done;
    if (lost_race(pushed->out, branch)) return Pushed::Raced;
    return std::unexpected(failure_of(*pushed));
}

// The exchange after settling: fetch, move onto the remote, push; a lost race goes round again.
std::expected<void, GitRunError> exchange(const std::string& branch, const fs::path& worktree,
                                          const Deadline& deadline) {
    std::optional<GitRunError> raced;
    for (int round = 0; round < PUSH_ROUNDS && !deadline.passed(); ++round) {
        auto remote = fetch_branch(branch, worktree, deadline);
        if (!remote) return std::unexpected(remote.error());

        auto local = resolve(worktree, branch_ref(branch), deadline.bound(step_limit()));
        if (!local) return std::unexpected(local.error());
        if (!*local) return std::unexpected(GitRunError::non_zero("no branch " + branch + "\n"));
        if (*remote && **remote != **local) {
            auto ahead = is_ancestor(worktree, **remote, **local, deadline.bound(step_limit()));
            if (!ahead) return std::unexpected(ahead.error());
            if (!*ahead) {
                auto moved = move_onto(branch, worktree, **remote, deadline);
                if (!moved) return std::unexpected(moved.error());
                *local = std::move(*moved);
            }
        }
        // Most cycles on one machine: the remote has all of it already.
        if (*remote && **remote == **local) return {};

        auto pushed = push_branch(branch, worktree, deadline);
        if (!pushed) return std::unexpected(pushed.error());
        if (*pushed == Pushed::Done) return {};
        raced = GitRunError::non_zero("another machine kept pushing " + branch + " first\n");
    }
    return std::unexpected(raced.value_or(GitRunError::timeout()));
}

}  // namespace

std::chrono::milliseconds step_limit() {
    return git::in_force(git::LIMIT_SYNC_STEP);
}

std::chrono::milliseconds cycle_limit() {
    return 4 * step_limit() + git::in_force(git::LIMIT_REBASE_ABORT);
}

std::chrono::milliseconds swap_wait_limit() {
    return step_limit();
}

std::expected<std::vector<std::string>, GitRunError> settle_leftovers(const std::string& branch,
                                                                      const fs::path& worktree,
                                                                      const Deadline& deadline) {
    if (auto journal = settle_journal(worktree, deadline); !journal) {
        return std::unexpected(journal.error());
    }
    if (auto head = settle_rebase_and_head(branch, worktree, deadline); !head) {
        return std::unexpected(head.error());
    }
    return give_back_stash_entries(branch, worktree, deadline);
}

CycleResult run_cycle(const std::string& branch, const fs::path& worktree) {
    const Deadline deadline(cycle_limit());
    CycleResult result;
    result.result = [&]() -> std::expected<void, GitRunError> {
        {
            auto held = hold_changes(worktree, deadline);
            if (!held) return std::unexpected(held.error());
            auto settled = settle_leftovers(branch, worktree, deadline);
            if (!settled) return std::unexpected(settled.error());
            result.kept = std::move(*settled);
        }
        return exchange(branch, worktree, deadline);
    }();
    const GitOutcome outcome = result.result ? GitOutcome(std::string())
                                             : GitOutcome(std::unexpected(result.result.error()));
    result.outcome_dropped = !record_sync_outcome(outcome);
    return result;
}

}  // namespace vell::sync
