#pragma once
// A directory that holds files but no ".git" blocks "worktree add". Salvage moves it aside, lets
// git create the worktree, and moves every entry back. It deletes nothing but the empty aside
// directory.

#include <expected>
#include <filesystem>
#include <string>

#include "common/tracked/store_error.hpp"

namespace vell::tracked {

std::expected<std::filesystem::path, StoreError> salvage_worktree(
    const std::string& seed_text, const std::string& relative_path, const std::string& branch,
    const std::filesystem::path& worktree);

}  // namespace vell::tracked
