#pragma once
// A directory that holds files but no ".git" blocks "worktree add". Salvage moves it aside, lets
// git create the worktree, and moves every entry back. It deletes nothing but the empty aside
// directory. A ".git" among the entries is left in the aside directory with a warning, and so
// is anything that could not be restored; a warning names the aside directory whenever files are
// left there after a failure. A worktree path that is a symbolic link is refused untouched.

#include <expected>
#include <filesystem>
#include <string>

#include "common/git/store_error.hpp"

namespace vell::tracked {

// The text of the refusal of a worktree path that is a symbolic link.
std::string symlinked_worktree_text(const std::filesystem::path& worktree);

std::expected<std::filesystem::path, git::StoreError> salvage_worktree(
    const std::string& seed_text, const std::string& relative_path, const std::string& branch,
    const std::filesystem::path& worktree);

}  // namespace vell::tracked
