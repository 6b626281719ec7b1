#include "common/sync/worktree_lock.hpp"

#include <string_view>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view GITDIR_PREFIX = "gitdir:";

// The first line of a small git file, trimmed; nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path& file) {
    auto bytes = platform::read_file(file);
    if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
    std::string_view text = *bytes;
    text = text.substr(0, text.find('\n'));
    return std::string(platform::trim_unicode_whitespace(text));
}

std::optional<fs::path> file_in_git_dir(const fs::path& worktree, std::string_view name) {
    auto dir = worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / platform::path_from_text(name);
}

}  // namespace

std::optional<fs::path> worktree_git_dir(const fs::path& worktree) {
    const auto dot_git = worktree / ".git";
    auto meta = platform::metadata(dot_git);
    if (!meta) return std::nullopt;
    if (meta->kind == platform::FileKind::Directory) return dot_git;
    if (meta->kind != platform::FileKind::Regular) return std::nullopt;
    auto line = first_line(dot_git);
    if (!line || !line->starts_with(GITDIR_PREFIX)) return std::nullopt;
    const auto named = platform::path_from_text(
        platform::trim_unicode_whitespace(std::string_view(*line).substr(GITDIR_PREFIX.size())));
    if (named.empty()) return std::nullopt;
    return named.is_absolute() ? named : worktree / named;
}

std::optional<fs::path> common_git_dir(const fs::path& worktree) {
    auto dir = worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    auto named = first_line(*dir / "commondir");
    if (!named || named->empty()) return dir;
    const auto common = platform::path_from_text(*named);
    return common.is_absolute() ? common : *dir / common;
}

std::expected<WorktreeGuard, std::error_code> WorktreeGuard::try_take(const fs::path& worktree) {
    return wait_for(worktree, std::chrono::milliseconds(0));
}

std::expected<WorktreeGuard, std::error_code> WorktreeGuard::wait_for(
    const fs::path& worktree, std::chrono::milliseconds limit) {
    auto lock = file_in_git_dir(worktree, CYCLE_LOCK_NAME);
    auto request = file_in_git_dir(worktree, RERUN_REQUEST_NAME);
    if (!lock || !request) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    auto taken = limit.count() > 0 ? platform::FileLock::lock_within(*lock, limit)
                                   : platform::FileLock::try_lock(*lock);
    if (!taken) return std::unexpected(taken.error());
    return WorktreeGuard(std::move(*taken), std::move(*request));
}

bool WorktreeGuard::take_request() const {
    std::error_code error;
    return fs::remove(request_, error);
}

bool request_rerun(const fs::path& worktree) {
    auto request = file_in_git_dir(worktree, RERUN_REQUEST_NAME);
    return request && platform::write_file(*request, "").has_value();
}

bool rerun_requested(const fs::path& worktree) {
    auto request = file_in_git_dir(worktree, RERUN_REQUEST_NAME);
    return request && platform::exists_following_links(*request);
}

std::optional<platform::FileLock> lock_stash_stack(const fs::path& worktree,
                                                   std::chrono::milliseconds limit) {
    auto common = common_git_dir(worktree);
    if (!common) return std::nullopt;
    auto taken = platform::FileLock::lock_within(*common / STASH_LOCK_NAME, limit);
    if (!taken) return std::nullopt;
    return std::move(*taken);
}

}  // namespace vell::sync
