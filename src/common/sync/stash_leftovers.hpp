#pragma once
// Older versions moved the agent's uncommitted files into a stash entry at every cycle and, when
// a cycle died, never gave them back. Those entries are given back: a file the agent has not
// written since goes back into the worktree; an entry with any file the agent wrote since is
// kept whole under a ref of vell's own, which `vell sync status` lists; either way it leaves the
// stash stack, which is shared by every worktree of the store.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// Entries that could not be given back whole live here: KEPT_REF_PREFIX + branch + "/" + the
// entry's commit id.
inline constexpr std::string_view KEPT_REF_PREFIX = "refs/vell/kept/";

// Gives back the entries of refs/stash made on `branch` (subject "WIP on <branch>:" or "On
// <branch>:"). The answer lists the refs of the entries kept aside. No stash stack: no process
// is started. Run under the worktree's change lock.
std::expected<std::vector<std::string>, git::GitRunError> give_back_stash_entries(
    const std::string& branch, const std::filesystem::path& worktree, const Deadline& deadline);

}  // namespace vell::sync
