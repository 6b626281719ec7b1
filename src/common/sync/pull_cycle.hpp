#pragma once
// One exchange with origin: recover, stash, fetch, rebase (local side wins), then push. Each
// git step has 30 s; the rebase and the push outcomes are recorded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/tracked/git_runner.hpp"

namespace vell::sync {

std::expected<void, tracked::GitRunError> sync_pull(const std::string& branch,
                                                    const std::filesystem::path& worktree);
std::expected<void, tracked::GitRunError> sync_push(const std::string& branch,
                                                    const std::filesystem::path& worktree);

// Test seam, constructed by tests only: while it lives, each git step of the cycle gets `limit`
// instead of LIMIT_SYNC_STEP, so a suite can show a hung remote being cut off without waiting
// 30 s per step. The product never constructs it; its limits stay the constants of git_runner.
class SyncStepLimitOverrideForTests {
  public:
    explicit SyncStepLimitOverrideForTests(std::chrono::milliseconds limit);
    ~SyncStepLimitOverrideForTests();
    SyncStepLimitOverrideForTests(const SyncStepLimitOverrideForTests&) = delete;
    SyncStepLimitOverrideForTests& operator=(const SyncStepLimitOverrideForTests&) = delete;

  private:
    std::chrono::milliseconds::rep previous_;
};

}  // namespace vell::sync
