#pragma once
// The one step of a cycle that changes what the agent sees: the branch moves to the replayed
// commits by compare-and-swap, and the worktree follows. Journaled, so that a cycle that dies
// half-way is finished by the next command; only ever run under the worktree's change lock.

#include <expected>
#include <filesystem>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

enum class Swap {
    Done,
    // The branch no longer pointed at `from` (a commit landed meanwhile): nothing was changed.
    BranchMoved,
};

// Writes the journal, moves refs/heads/<branch> from `from` to `to` only if it still points at
// `from`, attaches HEAD to the branch, brings the worktree from `worktree_from` to `to`, and
// removes the journal. A failure after the branch moved leaves the journal for the next
// settle_journal. The paths the worktree update settled to one side or left alone are added to
// `named` when given.
std::expected<Swap, git::GitRunError> swap_branch(const std::filesystem::path& worktree,
                                                  const Journal& plan, const Deadline& deadline,
                                                  std::vector<OneSidedFile>* named = nullptr);

// Finishes what a journal left in the worktree's git directory says: when the branch did move,
// the worktree is brought along (again); when it did not, nothing had changed. Locks of git's
// in the worktree's own git directory are a dead cycle's leftovers then, and go first. The
// update leaves alone, and names in `named`, whatever it cannot write, so a journal is settled
// unless git itself fails.
std::expected<void, git::GitRunError> settle_journal(const std::filesystem::path& worktree,
                                                     const Deadline& deadline,
                                                     std::vector<OneSidedFile>* named = nullptr);

}  // namespace vell::sync
