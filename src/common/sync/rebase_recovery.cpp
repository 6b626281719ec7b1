#include "common/sync/rebase_recovery.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/git/worktree_dirs.hpp"
#include "common/sync/branch_swap.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/replay.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// The commit the stopped rebase was replaying onto: those commits are the remote's, not the
// agent's, and are not replayed again.
std::optional<std::string> rebase_onto(const fs::path& git_dir) {
    for (const auto* state : {"rebase-merge", "rebase-apply"}) {
        auto bytes = platform::read_file(git_dir / state / "onto");
        if (!bytes) continue;
        const auto id = platform::trim_unicode_whitespace(*bytes);
        if (!id.empty()) return std::string(id);
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, GitRunError> settle_rebase_and_head(const std::string& branch,
                                                        const fs::path& worktree,
                                                        const Deadline& deadline, Merged* merged) {
    const auto git_dir = git::worktree_git_dir(worktree);
    if (!git_dir) return {};
    std::optional<std::string> onto;
    if (git::rebase_state_dir(worktree)) {
        onto = rebase_onto(*git_dir);
        auto quit = git_exit_in(worktree, {"rebase", "--quit"},
                                deadline.bound(git::in_force(git::LIMIT_REBASE_ABORT)));
        if (!quit) return std::unexpected(quit.error());
        if (quit->code != 0) return std::unexpected(failure_of(*quit));
        // A lost increment is not worth failing the settle over.
        (void)count_recovered_abort();
    }
    if (git::head_names_branch(worktree, branch)) return {};

    auto head = resolve_existing(worktree, "HEAD", deadline.bound(step_limit()));
    if (!head) return std::unexpected(head.error());
    auto tip = resolve_existing(worktree, "refs/heads/" + branch, deadline.bound(step_limit()));
    if (!tip) return std::unexpected(tip.error());
    std::vector<std::string> excluded{*tip};
    if (onto) excluded.push_back(*onto);
    auto commits = commits_to_replay(worktree, *head, excluded, deadline);
    if (!commits) return std::unexpected(commits.error());
    std::vector<OneSidedFile> said;
    auto replayed = replay_commits(worktree, *commits, *tip, deadline, &said);
    if (!replayed) return std::unexpected(replayed.error());
    auto swapped = swap_branch(worktree, Journal{branch, *tip, *replayed, *head}, deadline, &said);
    if (!swapped) return std::unexpected(swapped.error());
    if (*swapped == Swap::BranchMoved) {
        return std::unexpected(GitRunError::non_zero(branch + " moved while it was settled\n"));
    }
    if (merged) {
        merged->ran = true;
        merged->one_sided.insert(merged->one_sided.end(), said.begin(), said.end());
    }
    return {};
}

bool count_recovered_abort() {
    auto settings = vellery::load_sync_settings_to_change();
    // Held by another program: the increment is lost, not the record.
    if (!settings) return false;
    if (settings->recovered_aborts != std::numeric_limits<std::uint32_t>::max()) {
        ++settings->recovered_aborts;
    }
    return vellery::save_sync_settings(*settings).has_value();
}

}  // namespace vell::sync
