#include "common/git/worktree_add.hpp"

namespace vell::git {

std::expected<void, WorktreeAddFailure> add_worktree(
    const std::string& seed_text, const std::string& relative_path, const std::string& branch,
    const std::function<AfterRefusal(const GitRunError&)>& after_refusal) {
    // The start by its full name: a tag or another ref named "main" (an older store fetched the
    // remote's tags) would make the short one ambiguous, or win over the branch.
    auto added = run_git({"-C", seed_text, "worktree", "add", relative_path, "-b", branch,
                          std::string(MAIN_BRANCH_REF)},
                         std::nullopt, in_force(LIMIT_WORKTREE_ADD));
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
