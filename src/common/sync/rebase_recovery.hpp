#pragma once
// A rebase that stopped half-way would trip every later git step in the worktree; the pull aborts
// it first and counts the recovery.

#include <filesystem>

namespace vell::sync {

// True when rebase state was found (and "rebase --abort" was run, 5 s limit, outcome dropped).
bool recover_rebase_state(const std::filesystem::path& worktree);

// True when a git directory named by a "gitdir:" line of worktree/.git holds rebase state.
bool gitdir_has_rebase_state(const std::filesystem::path& worktree);

// True when the worktree is in the middle of a rebase: rebase state in W/.git or in a git
// directory its .git file names.
bool rebase_in_progress(const std::filesystem::path& worktree);

// recovered_aborts + 1 (saturating) in the sync record. False when the count was dropped: the
// record was held by another program (nothing is saved then) or could not be saved.
bool count_recovered_abort();

}  // namespace vell::sync
