#include "common/sync/pull_cycle.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/store_error.hpp"
#include "common/sync/rebase_recovery.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/git/worktree_guard.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"

namespace vell::sync {

namespace {

using git::GitRunError;

using Clock = std::chrono::steady_clock;

// Rounds of settling and continuing before a rebase that keeps stopping is given up: each round
// replays one more of the agent's commits, and an agent rarely has more unpushed than this.
constexpr int SETTLE_ROUNDS = 16;

GitOutcome run_step(const std::filesystem::path& worktree, std::vector<std::string> args,
                    std::chrono::milliseconds limit = step_limit()) {
    args.insert(args.begin(), {"-C", platform::path_text_lossy(worktree)});
    return git::run_git(args, std::nullopt, limit);
}

// Paths given to git after "--" are taken as they are, never as patterns.
GitOutcome run_on_paths(const std::filesystem::path& worktree, std::vector<std::string> args,
                        const std::vector<std::string>& paths,
                        std::chrono::milliseconds limit = step_limit()) {
    args.insert(args.begin(), "--literal-pathspecs");
    args.emplace_back(git::END_OF_OPTIONS);
    args.insert(args.end(), paths.begin(), paths.end());
    return run_step(worktree, std::move(args), limit);
}

// What is left of a budget; zero once it is spent.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto end = text.find('\0');
        if (end != 0) parts.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

// ---- the stash of this cycle ----

// The entry on top of the shared stack: its commit id, "" for an empty stack, nothing when git
// could not tell.
std::optional<std::string> stash_top(const std::filesystem::path& worktree) {
    auto top = run_step(worktree, {"rev-parse", "-q", "--verify", "refs/stash"});
    if (top) return *top;
    if (top.error().kind == GitRunError::Kind::NonZero && top.error().stderr_text.empty()) {
        return std::string();
    }
    return std::nullopt;
}

// Moves uncommitted work, untracked files included, out of the rebase's way. The answer is the
// commit id of the entry this cycle made, nothing when it made none or cannot tell which it is.
std::optional<std::string> stash_worktree(const std::filesystem::path& worktree) {
    // Another worktree's cycle pushing at the same moment would make "the new top" ambiguous.
    auto stack = git::lock_stash_stack(worktree, step_limit());
    const auto before = stash_top(worktree);
    // Whether there was anything to stash shows in the stack, not in the outcome.
    (void)run_step(worktree, {"stash", "--include-untracked"});
    const auto after = stash_top(worktree);
    if (!before || !after || after->empty() || *after == *before) return std::nullopt;
    return after;
}

// Drops the entry with this commit id, wherever it now is in the shared stack.
void drop_stash_entry(const std::filesystem::path& worktree, const std::string& entry) {
    auto stack = git::lock_stash_stack(worktree, step_limit());
    if (!stack) return;  // kept: a stray entry loses nothing, a wrong drop would
    auto listed = run_step(worktree, {"stash", "list", "--format=%H"});
    if (!listed) return;
    const auto ids = platform::split_lines(*listed, platform::CarriageReturn::Kept);
    for (std::size_t place = 0; place < ids.size(); ++place) {
        if (ids[place] != entry) continue;
        (void)run_step(worktree, {"stash", "drop", "-q", "stash@{" + std::to_string(place) + "}"});
        return;
    }
}

// After a failed apply: conflicted paths go back to the committed version (the agent's own
// stays in the entry), so that no file is left with conflict markers.
void undo_conflicts(const std::filesystem::path& worktree) {
    auto unmerged = run_step(worktree, {"diff", "--name-only", "-z", "--diff-filter=U"});
    if (!unmerged) return;
    const auto paths = split_nul(*unmerged);
    if (paths.empty()) return;
    auto in_head = run_on_paths(worktree, {"ls-tree", "-z", "--name-only", "HEAD"}, paths);
    const auto committed = in_head ? split_nul(*in_head) : std::vector<std::string>();
    if (!committed.empty()) (void)run_on_paths(worktree, {"checkout", "-q", "HEAD"}, committed);
    (void)run_on_paths(worktree, {"reset", "-q"}, paths);
}

// Puts back what this cycle stashed, then drops exactly that entry. When that cannot be done
// cleanly the entry stays, and nothing the agent wrote meanwhile is touched.
void restore_stash(const std::filesystem::path& worktree, const std::string& entry) {
    // Untracked files of the entry that exist again (written during the cycle, or brought by
    // the remote) would make git restore some and refuse the rest.
    auto third = run_step(worktree, {"rev-parse", "-q", "--verify", entry + "^3"});
    if (third) {
        auto names = run_step(worktree, {"ls-tree", "-r", "-z", "--name-only", *third});
        if (!names) return;
        for (const auto& name : split_nul(*names)) {
            if (platform::symlink_metadata(worktree / platform::path_from_text(name))) return;
        }
    } else if (third.error().kind != GitRunError::Kind::NonZero) {
        return;  // cannot tell whether the entry holds untracked files: it stays
    }
    // Tracked paths of the entry that changed during the cycle: git would refuse, or merge into
    // the agent's fresh edit.
    auto changed =
        run_step(worktree, {"diff", "--name-only", "-z", "--no-renames", entry + "^1", entry});
    if (!changed) return;
    const auto paths = split_nul(*changed);
    if (!paths.empty()) {
        auto local = run_on_paths(worktree, {"status", "--porcelain", "-z"}, paths);
        if (!local || !local->empty()) return;
    }
    if (run_step(worktree, {"stash", "apply", "-q", entry})) {
        drop_stash_entry(worktree, entry);
        return;
    }
    undo_conflicts(worktree);
}

// ---- the rebase ----

std::vector<std::string> with_identity(std::initializer_list<std::string> args) {
    std::vector<std::string> all = git::commit_identity_args();
    all.insert(all.end(), args);
    return all;
}

// Settles what "-X theirs" leaves: the replayed commit (the agent's) wins. A path it has a
// version of keeps that version; a path it deleted stays deleted. False when git refused.
bool settle_conflicts(const std::filesystem::path& worktree, Clock::time_point deadline) {
    auto listed = run_step(worktree, {"ls-files", "-u", "-z"}, left_until(deadline));
    if (!listed) return false;
    // "<mode> <id> <stage>\t<path>" per unmerged stage.
    std::map<std::string, std::set<char>> stages;
    for (const auto& entry : split_nul(*listed)) {
        const auto tab = entry.find('\t');
        if (tab == std::string::npos || tab < 1) return false;
        stages[entry.substr(tab + 1)].insert(entry[tab - 1]);
    }
    if (stages.empty()) return false;
    std::vector<std::string> kept;
    std::vector<std::string> deleted;
    for (const auto& [path, present] : stages) {
        (present.contains('3') ? kept : deleted).push_back(path);
    }
    if (!kept.empty()) {
        if (!run_on_paths(worktree, {"checkout", "-q", "--theirs"}, kept, left_until(deadline)) ||
            !run_on_paths(worktree, {"add"}, kept, left_until(deadline))) {
            return false;
        }
    }
    if (!deleted.empty() &&
        !run_on_paths(worktree, {"rm", "-q", "--cached"}, deleted, left_until(deadline))) {
        return false;
    }
    for (const auto& path : deleted) {
        std::error_code ignored;
        std::filesystem::remove(worktree / platform::path_from_text(path), ignored);
    }
    return true;
}

// "rebase -X theirs" onto the remote's branch; what it cannot settle is settled the agent's way
// and the rebase continued. A rebase that still stops, or runs out of time, is aborted here, so
// the branch is where it was and no commit can land on a detached HEAD meanwhile. The outcome is
// the rebase's own: success, or its first failure.
GitOutcome rebase_onto_remote(const std::string& branch, const std::filesystem::path& worktree) {
    // "theirs" is the side being replayed: the agent's own commits win over the remote's
    // version of the same lines. Replaying makes new commits, so the rebase carries the store's
    // identity like every other commit: on a machine without a user-level git identity it
    // would otherwise fail on every cycle.
    auto rebased =
        run_step(worktree, with_identity({"rebase", "-X", "theirs", "origin/" + branch}));
    if (rebased) return rebased;
    if (rebased.error().kind == GitRunError::Kind::NonZero) {
        // The settling and continuing together get one step's limit, so that a cycle stays
        // bounded however many of the agent's commits stop.
        const auto deadline = Clock::now() + step_limit();
        for (int round = 0; round < SETTLE_ROUNDS && rebase_in_progress(worktree); ++round) {
            if (left_until(deadline).count() == 0 || !settle_conflicts(worktree, deadline)) break;
            // The replayed commit keeps its message: no editor may be asked for one.
            auto continued = run_step(
                worktree, with_identity({"-c", "core.editor=true", "rebase", "--continue"}),
                left_until(deadline));
            if (continued) return continued;
            if (continued.error().kind != GitRunError::Kind::NonZero) break;
        }
    }
    if (rebase_in_progress(worktree)) {
        (void)git::run_git({"-C", platform::path_text_lossy(worktree), "rebase", "--abort"},
                           std::nullopt, git::in_force(git::LIMIT_REBASE_ABORT));
    }
    return rebased;
}

// Fetch, then the rebase when the remote has the branch. The stash is already made.
PullResult fetch_and_rebase(const std::string& branch, const std::filesystem::path& worktree) {
    // Not recorded: the push that follows reports the same remote trouble, and records it.
    auto fetched = run_step(worktree, {"fetch", "origin"});
    if (!fetched) return {std::unexpected(fetched.error()), false};

    // A branch the remote does not have yet (a new agent's first sync) is nothing to rebase
    // onto, and no failure: the push creates it.
    auto tracking =
        run_step(worktree, {"rev-parse", "-q", "--verify", "refs/remotes/origin/" + branch});
    if (!tracking && tracking.error().kind == GitRunError::Kind::NonZero &&
        tracking.error().stderr_text.empty()) {
        return {{}, false};
    }

    auto rebased = rebase_onto_remote(branch, worktree);
    const bool dropped = !record_sync_outcome(rebased);
    if (rebased) return {{}, false, dropped};
    const bool counted = !(rebased.error().kind == GitRunError::Kind::NonZero &&
                           names_missing_repository(rebased.error().stderr_text));
    return {std::unexpected(rebased.error()), counted, dropped};
}

}  // namespace

std::chrono::milliseconds step_limit() {
    return git::in_force(git::LIMIT_SYNC_STEP);
}

std::chrono::milliseconds cycle_limit() {
    // Every git step a cycle may take, each at its own limit: the stash with its two look-ups
    // and the wait for the stash stack, the fetch, the branch look-up, the rebase, its settling
    // (one limit in all), the restore (at most nine steps and the wait for the stack), the push;
    // besides them the two aborts.
    constexpr int STEPS = 4 + 2 + 1 + 1 + 10 + 1;
    return STEPS * step_limit() + 2 * git::in_force(git::LIMIT_REBASE_ABORT);
}

PullResult pull_once(const std::string& branch, const std::filesystem::path& worktree) {
    recover_rebase_state(worktree);
    // The rebase must start from a clean worktree; what the agent had not committed is put back
    // before the cycle ends, on every path, a failed fetch included.
    const auto stashed = stash_worktree(worktree);
    auto result = fetch_and_rebase(branch, worktree);
    if (stashed) restore_stash(worktree, *stashed);
    return result;
}

std::expected<void, git::GitRunError> sync_pull(const std::string& branch,
                                                const std::filesystem::path& worktree) {
    return pull_once(branch, worktree).result;
}

std::expected<void, git::GitRunError> sync_push(const std::string& branch,
                                                const std::filesystem::path& worktree,
                                                Attempt attempt) {
    return push_once(branch, worktree, attempt).result;
}

PushResult push_once(const std::string& branch, const std::filesystem::path& worktree,
                     Attempt attempt) {
    auto pushed = run_step(worktree, {"push", "origin", branch});
    const bool dropped = !record_sync_outcome(pushed, attempt);
    if (!pushed) return {std::unexpected(pushed.error()), dropped};
    return {{}, dropped};
}

}  // namespace vell::sync
