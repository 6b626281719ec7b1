#pragma once
// The scratch files of a cycle, in the worktree's own git directory, which the agent never writes
// to: the replay's index and merged blobs, the three-way merge's inputs, the index that checks a
// commit can be checked out. A cycle uses them under its cycle lock, and the settling of leftovers
// under the change lock. A vell killed while its git worked in one leaves it behind, with that
// git's lock inside, and every later cycle would fail on the lock: the next cycle, holding both
// locks, removes them first.

#include <filesystem>
#include <string_view>

namespace vell::sync {

inline constexpr std::string_view REPLAY_SCRATCH_DIR = "vell-replay";
inline constexpr std::string_view MERGE_SCRATCH_DIR = "vell-merge";
inline constexpr std::string_view CHECK_SCRATCH_INDEX = "vell-check.index";

// Removes every scratch file of an earlier cycle in `worktree`'s git directory. Only for a caller
// that holds both the cycle lock and the change lock: no git of ours can be using them then.
void remove_scratch_leftovers(const std::filesystem::path& worktree);

}  // namespace vell::sync
