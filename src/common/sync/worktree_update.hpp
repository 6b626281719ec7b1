#pragma once
// Brings an agent's worktree from one commit to another while the agent may be writing in it:
// what the agent changed and has not committed stays, byte for byte; what the remote changed
// arrives. No step cleans or hard-resets the worktree.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// The index and files of `worktree` were those of `from`, plus whatever the agent changed; the
// branch now points at `to`. For every path that differs between the two trees:
// - a file the agent left as `from` has it (an untracked or ignored file where `from` had none
//   counts as the agent's) is updated by git's two-way checkout, which refuses a file that
//   changed since it was looked at;
// - any other path keeps the agent's file: the index takes `to`'s entry, so that git leaves the
//   file alone and the agent's change shows against the new commit; where the remote changed a
//   text file the agent also changed, the two are merged three ways, the agent's lines winning,
//   and the merge replaces the file only if it is still what was read.
// A step that loses a race with the agent is looked at again (a few times). Safe to run again
// on a worktree it has already brought part of the way. Each path whose other version is no
// longer in the agent's files, or that was left alone, is added to `named` when given.
std::expected<void, git::GitRunError> bring_worktree_along(
    const std::filesystem::path& worktree, const std::string& from, const std::string& to,
    const Deadline& deadline, std::vector<OneSidedFile>* named = nullptr);

// Whether git on this machine can check `commit` out at all: a path it refuses everywhere
// ("sub/.git/config", ".GIT/x", "a/../b") fails with git's own text naming it. Looked at before
// the branch moves to a commit, so that such a commit never reaches the branch and the
// worktree, and the failure names the path instead of a later step's trouble.
std::expected<void, git::GitRunError> can_check_out(const std::filesystem::path& worktree,
                                                    const std::string& commit,
                                                    const Deadline& deadline);

}  // namespace vell::sync
