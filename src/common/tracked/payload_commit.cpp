#include "common/tracked/payload_commit.hpp"

#include <optional>

#include "common/sync/sync_gate.hpp"
#include "common/tracked/git_runner.hpp"
#include "common/tracked/provenance.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

namespace {

// Every file name is read by git as a literal path: without this, ":/" or "*" would stage
// files the caller never named.
constexpr std::string_view LITERAL_PATHSPECS = "--literal-pathspecs";

}  // namespace

bool is_worktree_relative(std::string_view file) {
    const std::filesystem::path path = platform::path_from_text(file);
    // A root name alone ("C:x") or a root directory alone ("\\x") is no more inside the worktree
    // than a full absolute path.
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    const auto normal = path.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

std::expected<void, StoreError> commit_files(const std::filesystem::path& worktree,
                                             const std::vector<std::string>& files,
                                             const std::string& message,
                                             std::chrono::nanoseconds limit) {
    const std::string worktree_text = platform::path_text_lossy(worktree);

    // Refused before git runs, so that nothing is staged from a list that is partly wrong.
    for (const auto& file : files) {
        if (!is_worktree_relative(file)) return std::unexpected(StoreError::invalid_path(file));
    }

    // One file per run so that the first refusal names the file and stops before the commit.
    for (const auto& file : files) {
        auto staged = run_git({"-C", worktree_text, std::string(LITERAL_PATHSPECS), "add",
                               std::string(END_OF_OPTIONS), file},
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

    if (auto committed = commit_files(*worktree, files, message, LIMIT_PAYLOAD_COMMIT);
        !committed) {
        return committed;
    }

    // Sync never fails a commit: the gate records its own outcome and returns nothing.
    sync::post_commit_sync(branch_name(WorktreeKind::Agent, id), vellery::agent_worktree_dir(id));
    return {};
}

}  // namespace vell::tracked
