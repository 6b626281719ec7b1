#pragma once
// The one reader of where a worktree keeps its git state. An agent worktree's ".git" is a small
// file whose "gitdir:" line names its own git directory; a relative line is read against the
// worktree, as git reads it, never against the current directory. The recovery, the locks and
// the stale-lock check all ask here.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vell::git {

// The worktree's own git directory: W/.git when it is a directory, else the directory named by
// the first "gitdir:" line of the file W/.git. Nothing when neither can be read.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree);

// The git directory shared by every worktree of the repository: the one named by "commondir" in
// the worktree's git directory (relative to it), else that directory itself.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& worktree);

// The worktree's index.lock, in its own git directory.
std::optional<std::filesystem::path> index_lock_path(const std::filesystem::path& worktree);

// The worktree's own git directory when it holds the state of a rebase that has not ended
// ("rebase-merge" or "rebase-apply", of any kind, links followed); nothing otherwise.
std::optional<std::filesystem::path> rebase_state_dir(const std::filesystem::path& worktree);

// True when the worktree's HEAD names refs/heads/<branch> (its HEAD file says "ref: " and that
// ref); false for a detached HEAD, another branch, or a HEAD that cannot be read.
bool head_names_branch(const std::filesystem::path& worktree, std::string_view branch);

}  // namespace vell::git
