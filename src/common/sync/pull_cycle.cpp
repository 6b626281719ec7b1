#include "common/sync/pull_cycle.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "common/sync/rebase_recovery.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/tracked/store_error.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

// Milliseconds set by the test seam; 0 (always, in the product) means LIMIT_SYNC_STEP.
std::atomic<std::chrono::milliseconds::rep> step_limit_override{0};

std::chrono::milliseconds step_limit() {
    const auto overridden = step_limit_override.load();
    return overridden > 0 ? std::chrono::milliseconds(overridden) : tracked::LIMIT_SYNC_STEP;
}

GitOutcome run_step(const std::filesystem::path& worktree, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", platform::path_text_lossy(worktree)});
    return tracked::run_git(args, std::nullopt, step_limit());
}

}  // namespace

std::expected<void, tracked::GitRunError> sync_pull(const std::string& branch,
                                                    const std::filesystem::path& worktree) {
    recover_rebase_state(worktree);

    // Uncommitted work, untracked files included, moves out of the rebase's way and stays in the
    // stash; whether there was anything to stash does not matter to the cycle.
    (void)run_step(worktree, {"stash", "--include-untracked"});

    // Not recorded: the push that follows reports the same remote trouble, and records it.
    auto fetched = run_step(worktree, {"fetch", "origin"});
    if (!fetched) return std::unexpected(fetched.error());

    // "theirs" is the side being replayed: the agent's own commits win over the remote's
    // version of the same lines. Replaying makes new commits, so the rebase carries the store's
    // identity like every other commit: on a machine without a user-level git identity it
    // would otherwise fail on every cycle.
    std::vector<std::string> rebase = tracked::commit_identity_args();
    rebase.insert(rebase.end(), {"rebase", "-X", "theirs", "origin/" + branch});
    auto rebased = run_step(worktree, std::move(rebase));
    record_sync_outcome(rebased);
    if (!rebased) return std::unexpected(rebased.error());
    return {};
}

std::expected<void, tracked::GitRunError> sync_push(const std::string& branch,
                                                    const std::filesystem::path& worktree) {
    auto pushed = run_step(worktree, {"push", "origin", branch});
    record_sync_outcome(pushed);
    if (!pushed) return std::unexpected(pushed.error());
    return {};
}

SyncStepLimitOverrideForTests::SyncStepLimitOverrideForTests(std::chrono::milliseconds limit)
    : previous_(step_limit_override.exchange(limit.count())) {}

SyncStepLimitOverrideForTests::~SyncStepLimitOverrideForTests() {
    step_limit_override.store(previous_);
}

}  // namespace vell::sync
