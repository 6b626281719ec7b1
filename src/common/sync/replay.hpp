#pragma once
// Replays commits onto another commit without touching any worktree: the agent's own commits
// land on top of what the remote has, the agent's side winning where both changed the same
// lines, and nothing is checked out on the way, so the agent keeps writing undisturbed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// Bytes of the agent's that cannot stay at their place, because the remote has a directory
// where they are a file (or the reverse), go to "<place>.from-<first digits of the agent's
// commit>", the same name wherever the commit is replayed; "-2", "-3", ... follow it when the
// merged tree already has that path.
inline constexpr std::string_view KEPT_BESIDE_MARK = ".from-";
inline constexpr std::size_t KEPT_BESIDE_ID_DIGITS = 8;

// Replays `commits` (oldest first; each is replayed against its own first parent) onto `onto`;
// `worktree` is any worktree of the repository, only used to reach it. Each commit keeps its
// message and author; the committer is the store. A commit that changes nothing on top of what
// is already there is dropped, as rebase does. Where both sides changed a file, git's merge
// decides, and where the two sides' changes meet, merge_text (text_merge.hpp): lines both added
// stay, the tip's first, and for the lines both rewrote the replayed commit's lines win. A file
// one side deleted and the other changed keeps the replayed commit's side; a binary file (or one
// too large to merge, or things of different types such as a link and a file) both changed is
// the replayed commit's version. Where one side has a file and the other a directory at a path,
// the side replayed onto keeps its file or directory there, and the replayed commit's file, or
// each file of its directory, is kept beside it (KEPT_BESIDE_MARK). A scratch file that cannot be
// written fails the replay, and nothing of it is on any branch; so does a name git gave a file
// moved aside that none of these rules takes back, the error naming the file's own path. The
// answer is the new tip; each path settled to one side or kept beside is added to `one_sided`
// when given, once, with the commit replayed onto when that commit holds the other version, or,
// for bytes kept beside, the replayed commit, which holds them at their own path. `base`, when
// given, is an ancestor of `onto` (the merge base the caller found), which spares the replay of a
// commit on it the stand-in commits of the merge.
std::expected<std::string, git::GitRunError> replay_commits(
    const std::filesystem::path& worktree, const std::vector<std::string>& commits,
    const std::string& onto, const Deadline& deadline,
    std::vector<OneSidedFile>* one_sided = nullptr,
    const std::optional<std::string>& base = std::nullopt);

// The commits reachable from `tip` and from none of `excluded`, oldest first, merges left out
// (rebase leaves them out too).
std::expected<std::vector<std::string>, git::GitRunError> commits_to_replay(
    const std::filesystem::path& worktree, const std::string& tip,
    const std::vector<std::string>& excluded, const Deadline& deadline);

}  // namespace vell::sync
