#pragma once
// Commits an agent's files with the store identity and the provenance stamp, then hands over to
// the post-commit sync gate.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tracked/store_error.hpp"

namespace vell::tracked {

// Stages each file ("add", "--", file) in order, then commits with the message, a blank line and
// the stamp. Each git run gets `limit`.
std::expected<void, StoreError> commit_files(const std::filesystem::path& worktree,
                                             const std::vector<std::string>& files,
                                             const std::string& message,
                                             std::chrono::nanoseconds limit);

std::expected<void, StoreError> commit_agent_payload(const std::string& id,
                                                     const std::vector<std::string>& files,
                                                     const std::string& message);

}  // namespace vell::tracked
