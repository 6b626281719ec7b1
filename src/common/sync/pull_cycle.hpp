#pragma once
// One exchange of an agent's branch with origin, read top-down in pull_cycle.cpp: settle what a
// dead cycle left, fetch the branch, replay the agent's commits onto the remote's without a
// checkout, move the branch and bring the worktree along, push; a push that another machine's
// push beat is fetched, replayed and pushed again. Exactly one outcome is recorded per cycle.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/fetch_limits.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// The limit of each git step of the cycle (LIMIT_SYNC_STEP as in force).
std::chrono::milliseconds step_limit();
// The deadline of one whole cycle: four steps at their limit and a rebase abort's, whatever
// number of git calls it takes.
std::chrono::milliseconds cycle_limit();

// What the replays and worktree updates of a cycle, or of a settle, did to the agent's files, of
// those whose result reached the branch or the worktree: a replay thrown away (its push was
// refused, the branch moved under its swap) says nothing here.
struct Merged {
    bool ran = false;  // some replay or worktree update reached the branch or the worktree
    // What they said of paths, in order, a path more than once where several did.
    std::vector<OneSidedFile> one_sided;
};

// What a command that touches the agent's worktree finds first: a journal of a dead cycle, rebase
// state or a detached HEAD, stash entries of older versions. Settled in that order; the answer
// lists refs of stash entries kept aside; what the settling merged goes to `merged` when given.
// Run under the worktree's change lock.
std::expected<std::vector<std::string>, git::GitRunError> settle_leftovers(
    const std::string& branch, const std::filesystem::path& worktree, const Deadline& deadline,
    Merged* merged = nullptr);

struct CycleResult {
    std::expected<void, git::GitRunError> result;
    bool outcome_dropped = false;       // record_sync_outcome could not save the outcome
    std::vector<std::string> kept;      // stash entries kept aside while settling
    std::optional<std::string> detail;  // a failure as last_failure_detail keeps it
    // A replay or a worktree update of this cycle (its settling included) reached the branch or
    // the worktree, failed cycle or not: what one_sided holds is then the whole word on it.
    bool merged = false;
    // What those said of paths, each path once, the last word on it.
    std::vector<OneSidedFile> one_sided;
    // What moved, failed cycle or not, for a person's words: commits of the branch the remote
    // took (counted only after a push it took, where it had the branch), whether the push made
    // the branch on the remote, and the remote's commits the branch took in (counted only where
    // the branch moved). Each count is one "rev-list --count"; the path where nothing is new runs
    // none.
    int pushed_commits = 0;
    bool pushed_new_branch = false;
    int brought = 0;
};

// One cycle on the agent's worktree on `branch`, its outcome recorded. The caller holds the
// worktree's cycle lock (not its change lock: the cycle takes that itself, only to change). It
// starts by removing what killed fetches left in the store (fetch_limits.hpp) and rewiring an
// origin that still holds the URL's secrets; a fetch that runs into its limit grows the record's
// fetch limit.
CycleResult run_cycle(const std::string& branch, const std::filesystem::path& worktree,
                      FetchPatience patience = FetchPatience::Step);

}  // namespace vell::sync
