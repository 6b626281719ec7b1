#include "common/sync/worktree_files.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>

#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

// Older than the index file that a refresh then writes, by more than the whole second some file
// systems and git builds round modification times to.
constexpr std::chrono::seconds WRITTEN_IN_THE_PAST{3};

std::string fresh_token() {
    static const std::uint64_t process_token = [] {
        std::random_device entropy;
        return (std::uint64_t{entropy()} << 32) ^ entropy();
    }();
    static std::atomic<std::uint64_t> counter{0};
    constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (int shift = 60; shift >= 0; shift -= 4)
        token.push_back(HEX[(process_token >> shift) & 0xF]);
    return token + "-" + std::to_string(counter.fetch_add(1));
}

Sight something_else() {
    Sight sight;
    sight.kind = Sight::Kind::Other;
    return sight;
}

PlaceOutcome outcome(Placed placed, std::error_code error = {}) {
    PlaceOutcome result;
    result.placed = placed;
    result.error = error;
    return result;
}

Sight look_here(const fs::path& file, std::uint64_t read_up_to) {
    auto meta = platform::symlink_metadata(file);
    if (!meta) return {};
    Sight sight;
    switch (meta->kind) {
        case platform::FileKind::Symlink: {
            std::error_code error;
            const auto target = fs::read_symlink(file, error);
            if (error) return something_else();
            sight.kind = Sight::Kind::Link;
            sight.bytes = platform::path_text_lossy(target);
            return sight;
        }
        case platform::FileKind::Directory: {
            std::error_code error;
            sight.kind = Sight::Kind::Directory;
            sight.empty = fs::directory_iterator(file, error) == fs::directory_iterator();
            if (error) sight.empty = false;
            return sight;
        }
        case platform::FileKind::Regular:
            break;
        case platform::FileKind::Other:
            return something_else();
    }
    sight.kind = Sight::Kind::File;
    sight.size = meta->size;
    if (meta->size <= read_up_to) {
        auto bytes = platform::read_file(file);
        if (!bytes) return something_else();
        sight.size = bytes->size();
        sight.bytes = std::move(*bytes);
        sight.whole = true;
    }
    return sight;
}

void remove_quietly(const fs::path& file) {
    std::error_code ignored;  // a temporary file of ours; one left over is only clutter
    fs::remove(file, ignored);
}

}  // namespace

fs::path in_worktree(const fs::path& worktree, const std::string& path) {
    return worktree / platform::path_from_text(path);
}

Sight sight_of(const fs::path& worktree, const std::string& path, std::uint64_t read_up_to) {
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const auto leading = path.substr(0, slash);
        auto meta = platform::symlink_metadata(in_worktree(worktree, leading));
        if (!meta) return {};  // nothing below a directory that is not there
        if (meta->kind == platform::FileKind::Directory) continue;
        Sight sight;
        sight.kind = meta->kind == platform::FileKind::Regular ? Sight::Kind::FileOnTheWay
                                                               : Sight::Kind::LinkOnTheWay;
        sight.on_the_way = leading;
        return sight;
    }
    return look_here(in_worktree(worktree, path), read_up_to);
}

PlaceOutcome place_file(const fs::path& target, const Fill& fill, bool executable,
                        const std::optional<std::string>& link_target,
                        const StillAsSeen& still_as_seen) {
    std::error_code error;
    const auto dir = target.parent_path();
    fs::create_directories(dir, error);
    if (error) return outcome(Placed::CannotWrite, error);
    const auto temp = dir / platform::path_from_text(std::string(NEW_FILE_PREFIX) + fresh_token());
    if (link_target) {
        fs::create_symlink(platform::path_from_text(*link_target), temp, error);
        if (error) return outcome(Placed::CannotWrite, error);
    } else {
        if (auto made = platform::write_new_file(temp, {}, std::nullopt); !made) {
            return outcome(Placed::CannotWrite, made.error());
        }
        if (!fill(temp)) {
            remove_quietly(temp);
            auto failed = outcome(Placed::CannotWrite);
            failed.fill_failed = true;
            return failed;
        }
        if (executable) {
            fs::permissions(temp,
                            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, error);
            error.clear();  // a system without modes has nothing to set
        }
        fs::last_write_time(temp, fs::file_time_type::clock::now() - WRITTEN_IN_THE_PAST, error);
        if (error) {
            remove_quietly(temp);
            return outcome(Placed::CannotWrite, error);
        }
    }
    auto still = still_as_seen();
    if (!still || !*still) {
        remove_quietly(temp);
        if (!still) return outcome(Placed::CannotWrite, still.error());
        return outcome(Placed::Raced);
    }
    // Where nothing was, nothing the agent creates there a moment later is replaced.
    const bool was_absent = !platform::symlink_metadata(target).has_value();
    auto renamed = was_absent ? platform::rename_no_replace(temp, target)
                              : platform::replace_rename(temp, target);
    if (!renamed) {
        remove_quietly(temp);
        if (was_absent && renamed.error() == std::errc::file_exists) return outcome(Placed::Raced);
        return outcome(Placed::CannotWrite, renamed.error());
    }
    return outcome(Placed::Done);
}

PlaceOutcome remove_file_if(const fs::path& worktree, const fs::path& target,
                            const StillAsSeen& still_as_seen) {
    auto still = still_as_seen();
    if (!still) return outcome(Placed::CannotWrite, still.error());
    if (!*still) return outcome(Placed::Raced);
    std::error_code error;
    fs::remove(target, error);
    if (error) return outcome(Placed::CannotWrite, error);
    // Directories git would no longer have; one the agent put something in stays (not empty).
    for (auto dir = target.parent_path(); dir != worktree && dir.has_relative_path();
         dir = dir.parent_path()) {
        std::error_code not_empty;
        if (!fs::is_empty(dir, not_empty) || not_empty) break;
        if (!fs::remove(dir, not_empty) || not_empty) break;
    }
    return outcome(Placed::Done);
}

PlaceOutcome remove_empty_directory(const fs::path& target) {
    std::error_code error;
    if (!fs::is_empty(target, error) || error) return outcome(Placed::Raced);
    fs::remove(target, error);  // removes an empty directory only
    if (error) return outcome(Placed::CannotWrite, error);
    return outcome(Placed::Done);
}

void remove_new_file_leftovers(const fs::path& dir) {
    std::error_code error;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const auto name = platform::path_text_lossy(it->path().filename());
        if (!name.starts_with(NEW_FILE_PREFIX)) continue;
        const auto meta = platform::symlink_metadata(it->path());
        if (!meta || meta->kind == platform::FileKind::Directory) continue;
        remove_quietly(it->path());
    }
}

std::expected<std::string, std::error_code> move_aside(
    const fs::path& worktree, const std::string& path,
    const std::function<bool(const std::string&)>& taken) {
    for (int n = 1; n < 100; ++n) {
        auto name = path + std::string(KEPT_ASIDE_SUFFIX);
        if (n > 1) name += "-" + std::to_string(n);
        if (taken(name)) continue;
        auto moved =
            platform::rename_no_replace(in_worktree(worktree, path), in_worktree(worktree, name));
        if (moved) return name;
        if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace vell::sync
