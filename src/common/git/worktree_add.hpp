#pragma once
// "git worktree add" of the worktree of an agent or project: on a new branch from "main" (or
// from the remote's branch of the agent, fetched by the caller) the first time, else on the branch
// of that name already there (it outlived its worktree). The store's provisioning and salvage's
// retry both take this step; what a caller does between the two tries, and which refusals make the
// second one worth it, stays the caller's.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/git/git_runner.hpp"

namespace vell::git {

// The branch every new worktree starts from, by its full name.
inline constexpr std::string_view MAIN_BRANCH_REF = "refs/heads/main";

// What a caller makes of git's refusal of the new branch (git ran and exited non-zero).
enum class AfterRefusal {
    GiveUp,       // the refusal stands
    ReuseBranch,  // add the worktree again, on the branch that is already there
    Accept,       // the worktree the caller asked for is there after all
};

struct WorktreeAddFailure {
    GitRunError error;
    bool on_existing_branch;  // the second add, on the existing branch, is the one that failed
};

// Adds the worktree `relative_path` (relative to the seed repository `seed_text`) on a new branch
// `branch` from `start_ref`, a ref's full name. Only when git refuses is `after_refusal` asked,
// with git's error, what comes next; a git that cannot start, runs out of time or cannot be read
// from fails at once. Each add has LIMIT_WORKTREE_ADD. None of the values may begin with "-".
std::expected<void, WorktreeAddFailure> add_worktree(
    const std::string& seed_text, const std::string& relative_path, const std::string& branch,
    const std::function<AfterRefusal(const GitRunError&)>& after_refusal,
    std::string_view start_ref = MAIN_BRANCH_REF);

// git's refusal says that something of the name is there already: the branch, or the worktree's
// directory.
bool says_already_exists(const GitRunError& refusal);

}  // namespace vell::git
