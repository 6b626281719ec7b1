#include "common/tracked/payload_commit.hpp"

#include <optional>

#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/git_runner.hpp"
#include "common/tracked/provenance.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

std::expected<void, StoreError> commit_files(const std::filesystem::path& worktree,
                                             const std::vector<std::string>& files,
                                             const std::string& message,
                                             std::chrono::nanoseconds limit) {
    const std::string worktree_text = platform::path_text_lossy(worktree);

    // One file per run so that the first refusal names the file and stops before the commit.
    for (const auto& file : files) {
        auto staged = run_git({"-C", worktree_text, "add", std::string(END_OF_OPTIONS), file},
                              std::nullopt, limit);
        if (!staged) return std::unexpected(to_store_error(staged.error()));
    }

    const std::string full_message = message + "\n\n" + format_stamp(collect_provenance());

    std::vector<std::string> args{"-C", worktree_text};
    for (auto& arg : commit_identity_args()) args.push_back(std::move(arg));
    args.insert(args.end(), {"commit", "--allow-empty-message", "-m", full_message});
    auto committed = run_git(args, std::nullopt, limit);
    if (!committed) return std::unexpected(to_store_error(committed.error()));
    return {};
}

std::expected<void, StoreError> commit_agent_payload(const std::string& id,
                                                     const std::vector<std::string>& files,
                                                     const std::string& message) {
    auto worktree = ensure_worktree(id);
    if (!worktree) return std::unexpected(worktree.error());

    // A sync cycle running on this worktree has the agent's files stashed and may be half-way
    // through a rebase on a detached HEAD: the commit waits for it, as long as a cycle can last.
    auto held = sync::WorktreeGuard::wait_for(*worktree, sync::cycle_limit());
    if (!held && held.error() == platform::lock_busy()) {
        return std::unexpected(StoreError::worktree_failed(
            "a sync of " + platform::path_text_lossy(*worktree) + " is still running"));
    }

    if (auto committed = commit_files(*worktree, files, message, LIMIT_PAYLOAD_COMMIT);
        !committed) {
        return committed;
    }

    // Sync never fails a commit: the gate records its own outcome and returns nothing. A lock
    // file that cannot be used at all leaves the cycle to guard itself.
    const auto branch = branch_name(WorktreeKind::Agent, id);
    if (held) {
        sync::post_commit_sync(branch, vellery::agent_worktree_dir(id), std::move(*held));
    } else {
        sync::post_commit_sync(branch, vellery::agent_worktree_dir(id));
    }
    return {};
}

}  // namespace vell::tracked
