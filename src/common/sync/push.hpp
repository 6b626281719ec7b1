#pragma once
// The push of the cycle: the agent's commits, replayed onto the remote's, become origin's branch.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// Pushes `commit` as origin's `branch` from the agent's worktree, the "-c" pairs of
// `origin_config` (origin's credentials, origin_credentials.hpp) before the subcommand. The
// answer is origin's refusal of the branch, if it refused it: mostly another machine pushed
// first, which the caller settles by fetching and replaying again; a refusal of another kind (a
// hook of the remote's) meets a branch that did not move. Any other failure is the error.
std::expected<std::optional<git::GitRunError>, git::GitRunError> push_commit(
    const std::string& branch, const std::string& commit, const std::filesystem::path& worktree,
    const std::vector<std::string>& origin_config, const Deadline& deadline);

}  // namespace vell::sync
