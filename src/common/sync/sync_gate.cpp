#include "common/sync/sync_gate.hpp"

#include <string_view>

#include "common/sync/pull_cycle.hpp"
#include "common/tracked/git_runner.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

constexpr std::string_view ORIGIN = "origin";

// One remote name per line of "git remote".
bool lists_origin(std::string_view listing) {
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (platform::trim_unicode_whitespace(line) == ORIGIN) return true;
    }
    return false;
}

}  // namespace

void ensure_origin_remote(const std::filesystem::path& worktree) {
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled || !settings.remote_url) return;

    const auto dir = platform::path_text_lossy(worktree);
    auto listing =
        tracked::run_git({"-C", dir, "remote"}, std::nullopt, tracked::LIMIT_REMOTE_WIRING);
    // Only the name is compared: an origin the user pointed elsewhere is theirs to keep.
    if (listing && lists_origin(*listing)) return;

    // The URL comes from the record, which a user may edit: after the end of the options it can
    // only ever be a URL, whatever it begins with. A failed add (an origin the listing missed, a
    // git that cannot start) changes nothing worth reporting.
    (void)tracked::run_git({"-C", dir, "remote", "add", std::string(ORIGIN),
                            std::string(tracked::END_OF_OPTIONS), *settings.remote_url},
                           std::nullopt, tracked::LIMIT_REMOTE_WIRING);
}

bool gate_is_open(const vellery::SyncSettings& settings, const std::string& now_text) {
    if (settings.state != vellery::SyncState::Enabled) return false;
    // Both texts have the one fixed timestamp form, so byte order is time order; reaching the
    // retry time exactly opens the gate.
    return !settings.next_retry_after_ts || !(now_text < *settings.next_retry_after_ts);
}

void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree) {
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled) return;
    if (!gate_is_open(settings, vellery::rfc3339_utc(vellery::utc_now()))) return;
    // Both outcomes are already in the record; the push runs whatever the pull did, so that a
    // branch the remote does not have yet gets created.
    (void)sync_pull(branch, worktree);
    (void)sync_push(branch, worktree);
}

}  // namespace vell::sync
