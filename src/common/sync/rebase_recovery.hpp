#pragma once
// A rebase that an older version left half-way, or a HEAD left detached from the agent's branch,
// would make the next commit land on no branch. It is settled without losing anything: the
// rebase is quit (never aborted: an abort would return the branch to where it was and drop every
// commit made on the detached HEAD since), and what the detached HEAD holds beyond the branch is
// replayed onto the branch, which the worktree then follows.

#include <expected>
#include <filesystem>
#include <string>

#include "common/git/git_runner.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// Settles rebase state and a detached HEAD in the agent's worktree on `branch`; counts a settled
// rebase in the record (recovered_aborts). Nothing to do: no process is started. Run under the
// worktree's change lock. The replay and the worktree update go to `merged` when given.
std::expected<void, git::GitRunError> settle_rebase_and_head(const std::string& branch,
                                                             const std::filesystem::path& worktree,
                                                             const Deadline& deadline,
                                                             Merged* merged = nullptr);

// recovered_aborts + 1 (saturating) in the sync record. False when the count was dropped: the
// record was held by another program (nothing is saved then) or could not be saved.
bool count_recovered_abort();

}  // namespace vell::sync
