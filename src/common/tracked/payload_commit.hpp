#pragma once
// Commits an agent's files with the store identity and the provenance stamp, then hands over to
// the post-commit sync gate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/store_error.hpp"

namespace vell::sync {
struct CycleReport;
}

namespace vell::tracked {

// The limits of "add" and "commit" grow with the bytes they stage: hashing and compressing a
// 20 MB log takes longer than any fixed 500 ms on a busy machine, and a limit that kills it
// makes every commit of that agent fail. Rule: the caller's base limit (500 ms for payload
// commits, 2 s for migration commits) plus STAGED_LIMIT_PER_MIB for every whole MiB staged (for
// "add" the bytes of that one file, for "commit" those of every file named), at most
// STAGED_LIMIT_MAX. Payloads under 1 MiB keep the base limit exactly.
inline constexpr std::chrono::milliseconds STAGED_LIMIT_PER_MIB{100};
inline constexpr std::chrono::hours STAGED_LIMIT_MAX{1};

std::chrono::nanoseconds staged_limit(std::chrono::nanoseconds base, std::uint64_t bytes);

// Every git run of a commit reads and writes the worktree's whole index, whatever it stages: with
// tens of thousands of files in the agent's branch that alone outlasts 500 ms on a busy machine.
// So the base limit itself first grows with the index file's size: INDEX_LIMIT_PER_MIB for every
// whole MiB of it (about 11,000 entries), within the same STAGED_LIMIT_MAX. An index under 1 MiB
// keeps the base limit exactly.
inline constexpr std::chrono::milliseconds INDEX_LIMIT_PER_MIB{250};

std::chrono::nanoseconds index_limit(std::chrono::nanoseconds base, std::uint64_t index_bytes);

// True when `file` is a relative path that stays inside the directory it is taken from: no root,
// no drive, and no ".." that leads out once the path is normalised. A directory counts.
bool is_worktree_relative(std::string_view file);

// Commits exactly the named files that changed, nothing else the index may hold. Stages each
// file in order as a literal path ("--literal-pathspecs", "add", "--", file: no wildcard, no
// pathspec magic), compares what is then staged for each with HEAD ("diff-index --cached
// --quiet"; on a branch without a commit, with the empty tree), and commits only the files that
// differ ("commit --only" with their names, on a copy of the index, so that a commit killed at
// its limit leaves no lock on the worktree's own) with the message, a blank line and the stamp.
// Other staged entries stay staged and out of the commit.
// Success: the named files left out because they held no change, in the order given.
// NothingToCommit when no named file changed, or none was named (then no git runs). A file that
// is absolute or leads out of the worktree is refused as InvalidPath before git runs. Each git
// run gets `limit` grown by index_limit, then by staged_limit. A git killed at its limit that
// leaves the worktree's index.lock behind does not block the next commit (see stale_lock.hpp).
// A commit killed at its limit after it moved the branch (HEAD a new commit on the one before,
// with this message and what the index staged for the changed files) is a success; one killed
// before the branch moved runs once more with twice its limit. A branch moved to any other commit,
// or a look-up that fails (each under LIMIT_STORE_QUERY grown by index_limit), leaves the time-out
// as it was, and nothing runs again.
std::expected<std::vector<std::string>, git::StoreError> commit_files(
    const std::filesystem::path& worktree, const std::vector<std::string>& files,
    const std::string& message, std::chrono::nanoseconds limit);

// The note that names files left out of a commit as unchanged: UNCHANGED_NOTE, then each name in
// quoted form, separated by ", ".
inline constexpr std::string_view UNCHANGED_NOTE = "tracked: unchanged, not committed: ";
std::string unchanged_note(const std::vector<std::string>& unchanged);

// ensure_worktree, commit_files under LIMIT_PAYLOAD_COMMIT (unchanged files named on standard
// error in one unchanged_note line), then the post-commit sync gate. Sync never fails the
// commit; with `report` the caller learns what the gate did, and what the settling before the
// commit said of paths (one_sided) or could not settle (unsettled). A journal of a dead cycle
// that cannot be settled does not stop the commit where HEAD is on the agent's branch.
// `committed`, when given, hears the new commit's full id once the commit stands and before the
// sync runs (one more "rev-parse", under the worktree's change lock, only then): what the agent's
// branch holds after the sync may be that commit replayed onto the remote's.
using CommittedNotice = std::function<void(const std::string& commit)>;
std::expected<void, git::StoreError> commit_agent_payload(const std::string& id,
                                                          const std::vector<std::string>& files,
                                                          const std::string& message,
                                                          sync::CycleReport* report = nullptr,
                                                          const CommittedNotice& committed = {});

}  // namespace vell::tracked
