#pragma once
// One exchange with origin: recover, stash, fetch, rebase (local side wins), put the stash back,
// then push. Each git step has 30 s; the rebase and the push outcomes are recorded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/git/git_runner.hpp"
#include "common/sync/sync_outcome.hpp"

namespace vell::sync {

struct PullResult {
    std::expected<void, git::GitRunError> result;
    // The rebase failed and was counted as an ordinary failure of this cycle.
    bool failure_counted = false;
    // The rebase's outcome could not be recorded (record_sync_outcome returned false).
    bool outcome_dropped = false;
};

struct PushResult {
    std::expected<void, git::GitRunError> result;
    bool outcome_dropped = false;  // as in PullResult
};

// The pull, telling the caller whether it counted a failure (so that the push of the same cycle
// does not count a second one).
PullResult pull_once(const std::string& branch, const std::filesystem::path& worktree);

std::expected<void, git::GitRunError> sync_pull(const std::string& branch,
                                                const std::filesystem::path& worktree);
std::expected<void, git::GitRunError> sync_push(const std::string& branch,
                                                const std::filesystem::path& worktree,
                                                Attempt attempt = Attempt::New);
// The push, telling the caller whether its outcome was recorded.
PushResult push_once(const std::string& branch, const std::filesystem::path& worktree,
                     Attempt attempt = Attempt::New);

// The limit of each git step of the cycle (LIMIT_SYNC_STEP as in force), and the most one whole
// cycle can take with every step at its limit.
std::chrono::milliseconds step_limit();
std::chrono::milliseconds cycle_limit();

}  // namespace vell::sync
