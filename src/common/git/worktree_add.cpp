#include "common/git/worktree_add.hpp"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace vell::git {

namespace {

constexpr int TRANSIENT_TRIES = 5;

// Every "worktree add" reads the administrative files of the store's other worktrees, and git
// writes those files in place: an add that runs while another process adds a worktree of its
// own can read one empty and give up ("failed to read .../commondir"), although nothing is
// wrong. Hooks of several agents firing at once do exactly that; a moment later the file is
// whole.
bool read_a_half_written_worktree(const GitRunError& error) {
    return error.kind == GitRunError::Kind::NonZero &&
           error.stderr_text.find("failed to read") != std::string::npos;
}

}  // namespace

std::expected<void, WorktreeAddFailure> add_worktree(
    const std::string& seed_text, const std::string& relative_path, const std::string& branch,
    const std::function<AfterRefusal(const GitRunError&)>& after_refusal) {
    // The start by its full name: a tag or another ref named "main" (an older store fetched the
    // remote's tags) would make the short one ambiguous, or win over the branch.
    const std::vector<std::string> add_args{
        "-C",          seed_text, "worktree", "add",
        relative_path, "-b",      branch,     std::string(MAIN_BRANCH_REF)};
    auto added = run_git(add_args, std::nullopt, in_force(LIMIT_WORKTREE_ADD));
    // Each try either made nothing or made the branch, which the next try reuses below.
    thread_local std::minstd_rand jitter(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(5, 40);
    for (int tried = 1;
         !added && tried < TRANSIENT_TRIES && read_a_half_written_worktree(added.error());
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
    auto reused = run_git({"-C", seed_text, "worktree", "add", relative_path, branch}, std::nullopt,
                          in_force(LIMIT_WORKTREE_ADD));
    if (reused) return {};
    return std::unexpected(WorktreeAddFailure{reused.error(), true});
}

bool says_already_exists(const GitRunError& refusal) {
    return refusal.stderr_text.find("already exists") != std::string::npos;
}

}  // namespace vell::git
