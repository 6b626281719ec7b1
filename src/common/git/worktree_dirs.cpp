#include "common/git/worktree_dirs.hpp"

#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::git {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view GITDIR_PREFIX = "gitdir:";
constexpr std::string_view INDEX_LOCK = "index.lock";

std::optional<std::string> read_text(const fs::path& file) {
    auto bytes = platform::read_file(file);
    if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// The first line of `text` that starts with `prefix` after trimming, the rest trimmed again.
std::optional<std::string> value_after(std::string_view text, std::string_view prefix) {
    for (auto line : platform::split_lines(text, platform::CarriageReturn::Dropped)) {
        line = platform::trim_unicode_whitespace(line);
        if (!line.starts_with(prefix)) continue;
        return std::string(platform::trim_unicode_whitespace(line.substr(prefix.size())));
    }
    return std::nullopt;
}

fs::path against(const fs::path& base, const fs::path& named) {
    return named.is_absolute() ? named : base / named;
}

}  // namespace

std::optional<fs::path> worktree_git_dir(const fs::path& worktree) {
    const auto dot_git = worktree / ".git";
    auto meta = platform::metadata(dot_git);
    if (!meta) return std::nullopt;
    if (meta->kind == platform::FileKind::Directory) return dot_git;
    if (meta->kind != platform::FileKind::Regular) return std::nullopt;
    auto text = read_text(dot_git);
    if (!text) return std::nullopt;
    auto named = value_after(*text, GITDIR_PREFIX);
    if (!named || named->empty()) return std::nullopt;
    return against(worktree, platform::path_from_text(*named));
}

std::optional<fs::path> common_git_dir(const fs::path& worktree) {
    auto dir = worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    auto text = read_text(*dir / "commondir");
    if (!text) return dir;
    const auto lines = platform::split_lines(*text, platform::CarriageReturn::Dropped);
    if (lines.empty()) return dir;
    const auto named = platform::trim_unicode_whitespace(lines.front());
    if (named.empty()) return dir;
    return against(*dir, platform::path_from_text(named));
}

std::optional<fs::path> index_lock_path(const fs::path& worktree) {
    auto dir = worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / INDEX_LOCK;
}

std::optional<fs::path> rebase_state_dir(const fs::path& worktree) {
    auto dir = worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    if (platform::exists_following_links(*dir / "rebase-merge") ||
        platform::exists_following_links(*dir / "rebase-apply")) {
        return dir;
    }
    return std::nullopt;
}

bool head_names_branch(const fs::path& worktree, std::string_view branch) {
    constexpr std::string_view HEAD_REF_PREFIX = "ref: refs/heads/";
    auto dir = worktree_git_dir(worktree);
    if (!dir) return false;
    auto text = read_text(*dir / "HEAD");
    if (!text) return false;
    const auto line = platform::trim_unicode_whitespace(*text);
    return line.starts_with(HEAD_REF_PREFIX) && line.substr(HEAD_REF_PREFIX.size()) == branch;
}

}  // namespace vell::git
