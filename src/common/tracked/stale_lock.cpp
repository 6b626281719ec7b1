#include "common/tracked/stale_lock.hpp"

#include <string>
#include <system_error>

#include "common/tracked/store_notes.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

namespace {
constexpr std::chrono::seconds STALE_AFTER{60};
}  // namespace

void remove_stale_index_lock(const std::filesystem::path& lock,
                             std::chrono::system_clock::time_point now) {
    auto meta = platform::metadata(lock);
    if (!meta) return;  // normally: no lock at all
    // A live git writes into its lock at once; only an empty lock can be a dead git's leftover.
    if (meta->kind != platform::FileKind::Regular || meta->size != 0) return;
    // A lock dated in the future says nothing about its age (clock skew); leave it to git.
    if (meta->modified > now) return;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - meta->modified);
    if (age <= STALE_AFTER) return;

    const std::string shown = vellery::display_path(lock);
    std::error_code error;
    const bool removed = std::filesystem::remove(lock, error);
    if (removed) {
        emit_note("tracked: removed stale index.lock at " + shown + " (>60s old, 0 bytes)");
        return;
    }
    // Gone in between (another process cleaned it up): report it like any other failure.
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    emit_note("WARNING: failed to remove stale index.lock at " + shown + ": " +
              platform::error_text(error) + " (continuing)");
}

void remove_lock_of_killed_git(const std::filesystem::path& lock, KilledBy why) {
    const auto meta = platform::symlink_metadata(lock);
    if (!meta || meta->kind != platform::FileKind::Regular || meta->size != 0) return;
    const std::string shown = vellery::display_path(lock);
    const std::string killed =
        why == KilledBy::Limit ? "killed at its limit" : "killed when interrupted";
    std::error_code error;
    if (std::filesystem::remove(lock, error)) {
        emit_note("tracked: removed index.lock left by git " + killed + " at " + shown);
        return;
    }
    if (!error) return;  // gone in between: nothing left to block anyone
    emit_note("WARNING: failed to remove index.lock left by git " + killed + " at " + shown + ": " +
              platform::error_text(error) + " (continuing)");
}

}  // namespace vell::tracked
