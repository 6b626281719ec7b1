#include "common/sync/stale_ref_lock.hpp"

#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds STALE_REF_LOCK_AGE{60};

bool is_real_directory(const fs::path& path) {
    const auto meta = platform::symlink_metadata(path);
    return meta && meta->kind == platform::FileKind::Directory;
}

}  // namespace

bool remove_stale_branch_lock(const fs::path& git_dir, const std::string& branch) {
    const auto lock = git_dir / "refs" / "heads" / platform::path_from_text(branch + ".lock");
    const auto meta = platform::symlink_metadata(lock);
    if (!meta || meta->kind != platform::FileKind::Regular) return false;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // A lock dated in the future (a clock that differs) says nothing about its age.
    if (meta->modified > now || now - meta->modified <= STALE_REF_LOCK_AGE) return false;
    std::error_code ignored;  // gone already, or not ours to remove: git will say
    return fs::remove(lock, ignored);
}

std::optional<fs::path> path_remote_git_dir(const std::string& url) {
    std::string_view path = url;
    constexpr std::string_view FILE_SCHEME = "file://";
    if (path.starts_with(FILE_SCHEME)) {
        path.remove_prefix(FILE_SCHEME.size());
        // An escaped byte would have to be read as git reads it; such a remote is left alone.
        if (!path.starts_with('/') || path.find('%') != std::string_view::npos) return std::nullopt;
    }
    fs::path dir = platform::path_from_text(std::string(path));
    // "file:///C:/..." names a drive where paths begin with one.
    if (!dir.is_absolute() && path.size() > 2 && path[2] == ':') {
        dir = platform::path_from_text(std::string(path.substr(1)));
    }
    if (!dir.is_absolute() || !is_real_directory(dir)) return std::nullopt;
    if (is_real_directory(dir / ".git")) return dir / ".git";
    if (is_real_directory(dir / "refs")) return dir;
    return std::nullopt;
}

}  // namespace vell::sync
