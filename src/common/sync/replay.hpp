#pragma once
// Replays commits onto another commit without touching any worktree: the agent's own commits
// land on top of what the remote has, the agent's side winning where both changed the same
// lines, and nothing is checked out on the way, so the agent keeps writing undisturbed.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// Replays `commits` (oldest first; each is replayed against its own first parent) onto `onto`;
// `worktree` is any worktree of the repository, only used to reach it. Each commit keeps its
// message and author; the committer is the store. A commit that changes nothing on top of what
// is already there is dropped, as rebase does. Where both sides changed a file, git's merge
// decides, and where the two sides' changes meet, merge_text (text_merge.hpp): lines both added
// stay, the tip's first, and for the lines both rewrote the replayed commit's lines win. A file
// one side deleted and the other changed keeps the replayed commit's side; a binary file (or one
// too large to merge) both changed is the replayed commit's version. A conflict that rule cannot
// settle (a file against a directory) fails the replay, and nothing of it is on any branch, as does
// a scratch file that cannot be written. The answer is the new tip; each path settled to one side
// is added to `one_sided` when given, once, with the commit replayed onto when that commit holds
// the other version.
std::expected<std::string, git::GitRunError> replay_commits(
    const std::filesystem::path& worktree, const std::vector<std::string>& commits,
    const std::string& onto, const Deadline& deadline,
    std::vector<OneSidedFile>* one_sided = nullptr);

// The commits reachable from `tip` and from none of `excluded`, oldest first, merges left out
// (rebase leaves them out too).
std::expected<std::vector<std::string>, git::GitRunError> commits_to_replay(
    const std::filesystem::path& worktree, const std::string& tip,
    const std::vector<std::string>& excluded, const Deadline& deadline);

}  // namespace vell::sync
