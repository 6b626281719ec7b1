#include "common/sync/rebase_recovery.hpp"

#include <limits>
#include <string_view>

#include "common/git/git_runner.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

constexpr std::string_view GITDIR_PREFIX = "gitdir:";

bool holds_rebase_state(const std::filesystem::path& git_dir) {
    return platform::exists_following_links(git_dir / "rebase-merge") ||
           platform::exists_following_links(git_dir / "rebase-apply");
}

}  // namespace

bool gitdir_has_rebase_state(const std::filesystem::path& worktree) {
    const auto file = worktree / ".git";
    auto meta = platform::metadata(file);
    if (!meta || meta->kind != platform::FileKind::Regular) return false;
    auto bytes = platform::read_file(file);
    if (!bytes || !platform::is_valid_utf8(*bytes)) return false;

    for (auto line : platform::split_lines(*bytes, platform::CarriageReturn::Dropped)) {
        line = platform::trim_unicode_whitespace(line);
        if (line.size() < GITDIR_PREFIX.size() || !line.starts_with(GITDIR_PREFIX)) continue;
        const auto named = platform::trim_unicode_whitespace(line.substr(GITDIR_PREFIX.size()));
        // Taken as written: a relative path is resolved against the current directory by the
        // file system, not against the worktree.
        if (holds_rebase_state(platform::path_from_text(named))) return true;
    }
    return false;
}

bool rebase_in_progress(const std::filesystem::path& worktree) {
    return holds_rebase_state(worktree / ".git") || gitdir_has_rebase_state(worktree);
}

bool recover_rebase_state(const std::filesystem::path& worktree) {
    if (!rebase_in_progress(worktree)) return false;
    // The outcome does not matter here: an abort that failed leaves the state in place, and the
    // next pull finds it and tries again.
    (void)git::run_git({"-C", platform::path_text_lossy(worktree), "rebase", "--abort"},
                       std::nullopt, git::in_force(git::LIMIT_REBASE_ABORT));
    // A lost increment is not worth failing the pull over.
    (void)count_recovered_abort();
    return true;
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
