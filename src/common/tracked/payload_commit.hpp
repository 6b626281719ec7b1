#pragma once
// Commits an agent's files with the store identity and the provenance stamp, then hands over to
// the post-commit sync gate.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/store_error.hpp"

namespace vell::tracked {

// True when `file` is a relative path that stays inside the directory it is taken from: no root,
// no drive, and no ".." that leads out once the path is normalised. A directory counts.
bool is_worktree_relative(std::string_view file);

// Stages each file in order as a literal path ("--literal-pathspecs", "add", "--", file: no
// wildcard, no pathspec magic), then commits with the message, a blank line and the stamp. A file
// that is absolute or leads out of the worktree is refused as InvalidPath before git runs. Each
// git run gets `limit`.
std::expected<void, StoreError> commit_files(const std::filesystem::path& worktree,
                                             const std::vector<std::string>& files,
                                             const std::string& message,
                                             std::chrono::nanoseconds limit);

std::expected<void, StoreError> commit_agent_payload(const std::string& id,
                                                     const std::vector<std::string>& files,
                                                     const std::string& message);

}  // namespace vell::tracked
