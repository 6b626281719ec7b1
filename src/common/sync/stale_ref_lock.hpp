#pragma once
// A branch's lock that a dead git left in a repository that others may use at the same moment:
// the store's common git directory, shared by every worktree, or a remote reached by path, which
// other machines push to. Only its age tells a dead git's leftover from a live one's: no update
// of one ref holds its lock anywhere near a minute.

#include <filesystem>
#include <optional>
#include <string>

namespace vell::sync {

// Removes `<git_dir>/refs/heads/<branch>.lock` when it is a plain file older than a minute;
// whether it did.
bool remove_stale_branch_lock(const std::filesystem::path& git_dir, const std::string& branch);

// The git directory of a remote reached by path (as the record keeps it: an absolute path, or a
// "file://" URL of one), bare or not; nothing for a remote reached any other way, or one that is
// not there.
std::optional<std::filesystem::path> path_remote_git_dir(const std::string& url);

}  // namespace vell::sync
