#pragma once
// One exchange with origin: recover, stash, fetch, rebase (local side wins), then push. Each
// git step has 30 s; the rebase and the push outcomes are recorded.

#include <expected>
#include <filesystem>
#include <string>

#include "common/tracked/git_runner.hpp"

namespace vell::sync {

std::expected<void, tracked::GitRunError> sync_pull(const std::string& branch,
                                                    const std::filesystem::path& worktree);
std::expected<void, tracked::GitRunError> sync_push(const std::string& branch,
                                                    const std::filesystem::path& worktree);

}  // namespace vell::sync
