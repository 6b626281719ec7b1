#include "common/git/worktree_add.hpp"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace vell::git {

namespace {

constexpr int TRANSIENT_TRIES = 5;

// Every "worktree add" reads the administrative files of the store's other worktrees, and git
// writes those files in place; every "worktree prune" (each bootstrap runs one) removes an
// administrative directory that has no "gitdir" file yet. So an add beside another process's add
// or prune can read a file empty ("failed to read worktrees/x/commondir") or find its own new
// directory gone ("could not open 'worktrees/x/locked'") and give up, although nothing is wrong.
// Hooks of several agents firing at once do exactly that; a moment later all is whole.
bool lost_a_race_on_worktree_files(const GitRunError& error) {
    if (error.kind != GitRunError::Kind::NonZero) return false;
    const auto& text = error.stderr_text;
    return text.find("worktrees/") != std::string::npos &&
           (text.find("failed to read") != std::string::npos ||
            text.find("could not open") != std::string::npos);
}

}  // namespace

std::expected<void, WorktreeAddFailure> add_worktree(
    const std::string& seed_text, const std::string& relative_path, const std::string& branch,
    const std::function<AfterRefusal(const GitRunError&)>& after_refusal,
    std::string_view start_ref) {
    // The start by its full name: a tag or another ref named "main" (an older store fetched the
    // remote's tags) would make the short one ambiguous, or win over the branch.
    std::vector<std::string> add_args = seed_command(
        seed_text, {"worktree", "add", relative_path, "-b", branch, std::string(start_ref)});
    // No upstream is set from a remote-tracking start: the branch follows origin through the
    // cycle alone, the same on every machine however it started.
    if (start_ref != MAIN_BRANCH_REF) {
        add_args.insert(add_args.end() - 3, "--no-track");
    }
    auto added = run_git(add_args, std::nullopt, in_force(LIMIT_WORKTREE_ADD));
    // Each try either made nothing or made the branch, which the next try reuses below.
    thread_local std::minstd_rand jitter(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(5, 40);
    for (int tried = 1;
         !added && tried < TRANSIENT_TRIES && lost_a_race_on_worktree_files(added.error());
         ++tried) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(jitter)));
        added = run_git(add_args, std::nullopt, in_force(LIMIT_WORKTREE_ADD));
    }
    if (added) return {};
    if (added.error().kind != GitRunError::Kind::NonZero) {
        return std::unexpected(WorktreeAddFailure{added.error(), false});
    }
    switch (after_refusal(added.error())) {
        case AfterRefusal::GiveUp:
            return std::unexpected(WorktreeAddFailure{added.error(), false});
        case AfterRefusal::Accept:
            return {};
        case AfterRefusal::ReuseBranch:
            break;
    }
    auto reused = run_git(seed_command(seed_text, {"worktree", "add", relative_path, branch}),
                          std::nullopt, in_force(LIMIT_WORKTREE_ADD));
    if (reused) return {};
    return std::unexpected(WorktreeAddFailure{reused.error(), true});
}

bool says_already_exists(const GitRunError& refusal) {
    return refusal.stderr_text.find("already exists") != std::string::npos;
}

}  // namespace vell::git
