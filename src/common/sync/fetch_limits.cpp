#include "common/sync/fetch_limits.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "common/git/time_limits.hpp"
#include "common/git/worktree_dirs.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The names git gives a pack while it is written (index-pack, pack-objects); a finished pack is
// renamed to "pack-<id>.*" and never matches.
constexpr std::array<std::string_view, 4> TEMP_PACK_PREFIXES = {"tmp_pack_", "tmp_idx_", "tmp_rev_",
                                                                ".tmp-"};

bool is_temp_pack(const std::string& name) {
    return std::any_of(TEMP_PACK_PREFIXES.begin(), TEMP_PACK_PREFIXES.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

milliseconds step() {
    return git::in_force(git::LIMIT_SYNC_STEP);
}

milliseconds most() {
    return std::max(step(), git::in_force(git::LIMIT_FETCH_MAX));
}

}  // namespace

milliseconds fetch_limit(const vellery::SyncSettings& settings, FetchPatience patience) {
    if (patience == FetchPatience::Step || !settings.fetch_limit_ms) return step();
    return std::clamp(milliseconds(*settings.fetch_limit_ms), step(), most());
}

milliseconds grown_fetch_limit(milliseconds used) {
    return std::min(2 * std::max(used, milliseconds(1)), most());
}

bool remember_fetch_timeout(milliseconds used) {
    auto settings = vellery::load_sync_settings_to_change();
    if (!settings) return false;
    const auto grown = grown_fetch_limit(used);
    if (const auto kept = settings->fetch_limit_ms; kept && milliseconds(*kept) >= grown) {
        return true;
    }
    settings->fetch_limit_ms = static_cast<std::uint32_t>(grown.count());
    return vellery::save_sync_settings(*settings).has_value();
}

milliseconds fetch_leftover_age() {
    return most() + std::chrono::duration_cast<milliseconds>(FETCH_LEFTOVER_MARGIN);
}

void remove_fetch_leftovers(const fs::path& worktree) {
    const auto common = git::common_git_dir(worktree);
    if (!common) return;
    const auto now = std::chrono::system_clock::now();
    std::error_code error;
    fs::directory_iterator listing(*common / "objects" / "pack", error);
    for (const fs::directory_iterator end; !error && listing != end; listing.increment(error)) {
        if (!is_temp_pack(platform::path_text_lossy(listing->path().filename()))) continue;
        const auto own = platform::symlink_metadata(listing->path());
        if (!own || own->kind != platform::FileKind::Regular) continue;
        if (now - own->modified < fetch_leftover_age()) continue;
        std::error_code ignored;
        fs::remove(listing->path(), ignored);
    }
}

}  // namespace vell::sync
