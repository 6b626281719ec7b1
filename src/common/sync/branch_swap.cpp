#include "common/sync/branch_swap.hpp"

#include <string>

#include "common/git/worktree_dirs.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/stale_ref_lock.hpp"
#include "common/sync/worktree_update.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

std::expected<void, GitRunError> attach_head(const fs::path& worktree, const std::string& branch,
                                             const Deadline& deadline) {
    if (git::head_names_branch(worktree, branch)) return {};
    auto attached = git::run_branch_move(worktree, [&] {
        return git_exit_in(worktree, {"symbolic-ref", "HEAD", "refs/heads/" + branch},
                           deadline.bound(step_limit()));
    });
    if (!attached) return std::unexpected(attached.error());
    if (attached->code != 0) return std::unexpected(failure_of(*attached));
    return {};
}

std::expected<void, GitRunError> follow(const fs::path& worktree, const Journal& plan,
                                        const Deadline& deadline,
                                        std::vector<OneSidedFile>* named) {
    if (auto attached = attach_head(worktree, plan.branch, deadline); !attached) return attached;
    if (auto brought = bring_worktree_along(worktree, plan.worktree_from, plan.to, deadline, named);
        !brought) {
        return brought;
    }
    clear_journal(worktree);
    return {};
}

// The dead git held the index when it died: no git of ours runs there now (the caller holds the
// change lock), and git takes no lock the agent would.
void remove_dead_index_lock(const fs::path& worktree) {
    auto lock = git::index_lock_path(worktree);
    if (!lock) return;
    std::error_code ignored;
    fs::remove(*lock, ignored);
}

// A ref's lock lives in the git directory every worktree shares, where another worktree's git
// may hold a lock of its own at this moment.
void remove_stale_store_branch_lock(const fs::path& worktree, const std::string& branch) {
    if (auto common = git::common_git_dir(worktree)) {
        (void)remove_stale_branch_lock(*common, branch);
    }
}

}  // namespace

std::expected<Swap, GitRunError> swap_branch(const fs::path& worktree, const Journal& plan,
                                             const Deadline& deadline,
                                             std::vector<OneSidedFile>* named) {
    remove_stale_store_branch_lock(worktree, plan.branch);
    if (auto written = write_journal(worktree, plan); !written) {
        return std::unexpected(GitRunError::io_error(written.error()));
    }
    auto moved = git::run_branch_move(worktree, [&] {
        // The cycle holds the change lock; should it die with this git, the lock the git takes
        // on the branch is known as theirs and removed by the next holder.
        const git::BranchMoveNote note(worktree);
        return git_exit_in(
            worktree,
            {"update-ref", "-m", "vell: sync", "refs/heads/" + plan.branch, plan.to, plan.from},
            deadline.bound(step_limit()));
    });
    if (!moved) {
        // Killed at its limit: whether the ref moved is for the journal's settle to find out.
        return std::unexpected(moved.error());
    }
    if (moved->code != 0) {
        // A git that died right after moving the ref failed too: what the branch says decides.
        auto now = resolve(worktree, "refs/heads/" + plan.branch, deadline.bound(step_limit()));
        if (!now) return std::unexpected(now.error());
        if (*now != plan.to) {
            clear_journal(worktree);
            if (*now && *now != plan.from) return Swap::BranchMoved;
            return std::unexpected(failure_of(*moved));
        }
    }
    if (auto followed = follow(worktree, plan, deadline, named); !followed) {
        return std::unexpected(followed.error());
    }
    return Swap::Done;
}

std::expected<void, GitRunError> settle_journal(const fs::path& worktree, const Deadline& deadline,
                                                std::vector<OneSidedFile>* named) {
    const auto journal = read_journal(worktree);
    if (!journal) {
        clear_journal(worktree);  // nothing, or nothing that can be read as a journal
        return {};
    }
    remove_dead_index_lock(worktree);
    auto now = resolve(worktree, "refs/heads/" + journal->branch, deadline.bound(step_limit()));
    if (!now) return std::unexpected(now.error());
    if (*now != journal->to) {
        // The swap never happened: branch and worktree are as they were.
        clear_journal(worktree);
        return {};
    }
    return follow(worktree, *journal, deadline, named);
}

}  // namespace vell::sync
