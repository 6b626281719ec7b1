#pragma once
// Brings an agent's worktree from one commit to another while the agent may be writing in it:
// what the agent changed and has not committed stays, byte for byte; what the remote changed
// arrives. No step cleans or hard-resets the worktree.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// What `what` says of a path the update settled to one side or left alone, beside the texts of
// one_sided.hpp that a merge shares.
inline constexpr std::string_view AGENTS_FILE_KEPT =
    "the agent's own file stands where the remote has another; the remote's is in the history";
inline constexpr std::string_view MOVED_ASIDE =
    "the remote needs this place; the agent's bytes were moved beside it";
inline constexpr std::string_view LINK_ON_THE_WAY =
    "a link of the agent's leads there; left alone, nothing is written through a link";
inline constexpr std::string_view CANNOT_WRITE_HERE =
    "this machine cannot write it here; left alone, the remote's version is in the history";
inline constexpr std::string_view AGENT_KEPT_WRITING =
    "the agent kept writing it while it was updated; the agent's file stands";

// The index and files of `worktree` were those of `from`, plus whatever the agent changed; the
// branch now points at `to`. Every path that differs between the two trees is looked at as it is
// now, without following a link, and carried out on its own:
// - a file (or link file) the agent left as `from` had it is replaced by `to`'s, written beside
//   it and renamed over it only if it still is what was looked at, or removed when `to` has none;
// - a text file both changed is merged three ways (merge_text); the merge replaces the agent's
//   file only if it still holds what was read; a binary or too large file stays the agent's;
// - a file the agent edited and `to` deletes stays, untracked; an untracked file where `to` adds
//   one stays; a file or a non-empty directory of the agent's where `to` needs the other kind is
//   moved beside its place (KEPT_ASIDE_SUFFIX), an unchanged file or empty directory is replaced;
// - a path below a link of the agent's, or that this machine cannot write (a name too long, a
//   directory it may not write in), is left alone;
// - a submodule entry goes into the index only.
// The index then takes `to`'s entries for exactly these paths (so no commit of the agent's takes
// back what it did not write) and is refreshed, and unmerged entries an older version left
// elsewhere take `from`'s version. A step that loses a race with the agent looks again a few
// times, then keeps the agent's file. Nothing is written through a link and nothing of the
// agent's is removed. Safe to run again on a worktree it brought part of the way. Each path
// settled to one side, moved aside or left alone is added to `named` when given; only git's own
// failure is an error.
std::expected<void, git::GitRunError> bring_worktree_along(
    const std::filesystem::path& worktree, const std::string& from, const std::string& to,
    const Deadline& deadline, std::vector<OneSidedFile>* named = nullptr);

// Whether git on this machine can check `commit` out from `base` (what the worktree holds, the
// branch's commit): every path that differs is put into a scratch index, where git applies its own
// rules ("sub/.git/config",
// ".GIT/x", "a/../b", the short names NTFS takes for ".git"); a path it refuses fails with git's
// own text naming it. Looked at before the branch moves to a commit, so that such a commit never
// reaches the branch and the worktree.
std::expected<void, git::GitRunError> can_check_out(const std::filesystem::path& worktree,
                                                    const std::string& base,
                                                    const std::string& commit,
                                                    const Deadline& deadline);

}  // namespace vell::sync
