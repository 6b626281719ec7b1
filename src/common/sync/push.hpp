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
// `origin_config` (origin's credentials, origin_credentials.hpp) before the subcommand, and in the
// same push the refspecs of `along` (other agents' branches, by full name, never forced). The
// answer is origin's refusal of the branch, if it refused it: mostly another machine pushed
// first, which the caller settles by fetching and replaying again; a refusal of another kind (a
// hook of the remote's) meets a branch that did not move. Whatever origin says of `along` changes
// nothing of the answer. Any other failure is the error.
std::expected<std::optional<git::GitRunError>, git::GitRunError> push_commit(
    const std::string& branch, const std::string& commit, const std::filesystem::path& worktree,
    const std::vector<std::string>& origin_config, const Deadline& deadline,
    const std::vector<std::string>& along = {});

// The home's other agents' branches that stand ahead of their remote-tracking refs, a
// fast-forward from them (or have none and hold commits of their own beyond main), as refspecs
// for `along`: a commit of theirs that a failure of the remote as a whole kept off it goes with
// the next push of any agent. Only those whose agent has no failure of its own on record; a
// branch the remote moved meanwhile is refused as no fast-forward and waits for its own agent's
// cycle.
std::vector<std::string> branches_to_push_along(const std::filesystem::path& worktree,
                                                const std::string& branch,
                                                const Deadline& deadline);

}  // namespace vell::sync
