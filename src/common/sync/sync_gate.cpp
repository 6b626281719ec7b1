#include "common/sync/sync_gate.hpp"

#include <string_view>

#include "common/git/git_runner.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/origin_credentials.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

constexpr std::string_view ORIGIN = "origin";

// One remote name per line of "git remote".
bool lists_origin(std::string_view listing) {
    for (const auto line : platform::split_lines(listing, platform::CarriageReturn::Dropped)) {
        if (platform::trim_unicode_whitespace(line) == ORIGIN) return true;
    }
    return false;
}

bool gate_open_now() {
    return gate_is_open(vellery::load_sync_settings(), vellery::rfc3339_utc(vellery::utc_now()));
}

void one_cycle(const std::string& branch, const std::filesystem::path& worktree,
               FetchPatience patience, CycleReport& report) {
    ++report.cycles;
    auto cycle = run_cycle(branch, worktree, patience);
    report.outcomes_dropped += cycle.outcome_dropped ? 1 : 0;
    report.failure = cycle.result
                         ? std::nullopt
                         : std::optional<std::string>(failure_reason(cycle.result.error()));
    report.failure_detail = cycle.result ? std::nullopt : cycle.detail;
    report.kept.insert(report.kept.end(), cycle.kept.begin(), cycle.kept.end());
}

// Runs the cycle under the held lock, then one more for every "run again" request, for as long
// as the gate stays open. A request left just as the lock is let go would find nobody to honour
// it, so after letting go the request is looked for once more.
void run_holding(const std::string& branch, const std::filesystem::path& worktree,
                 FetchPatience patience, git::WorktreeGuard held, CycleReport& report) {
    one_cycle(branch, worktree, patience, report);
    for (;;) {
        if (held.take_request()) {
            if (!gate_open_now()) return;
            ++report.reruns;
            one_cycle(branch, worktree, patience, report);
            continue;
        }
        held.release();
        if (!git::rerun_requested(worktree)) return;
        auto again = git::WorktreeGuard::try_take(worktree);
        if (!again) return;  // its new holder honours the request
        held = std::move(*again);
    }
}

}  // namespace

void ensure_origin_remote(const std::filesystem::path& worktree) {
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled || !settings.remote_url) return;

    // Whatever credentials the URL carries stay in the record: the cycle's git gets them from our
    // credential helper, never from the store's config.
    const auto url = wired_origin_url(*settings.remote_url);
    const auto dir = platform::path_text_lossy(worktree);
    auto listing =
        git::run_git({"-C", dir, "remote"}, std::nullopt, git::in_force(git::LIMIT_REMOTE_WIRING));
    if (listing && lists_origin(*listing)) {
        // The URL the user enabled last is the one used: an origin still naming an earlier one
        // is moved, or the agent would go on pushing where the user no longer looks.
        auto current = git::run_git({"-C", dir, "config", "--get", "remote.origin.url"},
                                    std::nullopt, git::in_force(git::LIMIT_REMOTE_WIRING));
        if (current && *current == url) return;
        (void)git::run_git({"-C", dir, "remote", "set-url", std::string(ORIGIN),
                            std::string(git::END_OF_OPTIONS), url},
                           std::nullopt, git::in_force(git::LIMIT_REMOTE_WIRING));
        return;
    }

    // The URL comes from the record, which a user may edit: after the end of the options it can
    // only ever be a URL, whatever it begins with. A failed add (an origin the listing missed, a
    // git that cannot start) changes nothing worth reporting.
    (void)git::run_git(
        {"-C", dir, "remote", "add", std::string(ORIGIN), std::string(git::END_OF_OPTIONS), url},
        std::nullopt, git::in_force(git::LIMIT_REMOTE_WIRING));
}

bool gate_is_open(const vellery::SyncSettings& settings, const std::string& now_text) {
    if (settings.state != vellery::SyncState::Enabled) return false;
    // A retry time that is no timestamp is absent (the record's reading already drops one):
    // compared as text, "later" would sort after every instant and close the gate for good.
    // Reaching the retry time exactly opens the gate.
    if (!settings.next_retry_after_ts) return true;
    const auto retry = vellery::parse_rfc3339_utc(*settings.next_retry_after_ts);
    const auto now = vellery::parse_rfc3339_utc(now_text);
    return !retry || !now || !(*now < *retry);
}

CycleReport run_sync(const std::string& branch, const std::filesystem::path& worktree,
                     FetchPatience patience) {
    CycleReport report;
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled) return report;
    if (!gate_is_open(settings, vellery::rfc3339_utc(vellery::utc_now()))) {
        report.skipped_until = settings.next_retry_after_ts;
        return report;
    }

    auto taken = git::WorktreeGuard::try_take(worktree);
    if (!taken && taken.error() == platform::lock_busy()) {
        // Not waited for: the holder runs once more for us. It may have let go in between, so
        // one more try makes sure the request is not left with nobody to see it.
        (void)git::request_rerun(worktree);
        taken = git::WorktreeGuard::try_take(worktree);
        if (!taken && taken.error() == platform::lock_busy()) {
            report.deferred = true;
            return report;
        }
        if (taken) (void)taken->take_request();
    }
    if (!taken) {
        // The lock file cannot be used at all (no git directory, a read-only store): a cycle
        // unguarded is better than none.
        one_cycle(branch, worktree, patience, report);
        return report;
    }
    run_holding(branch, worktree, patience, std::move(*taken), report);
    return report;
}

std::expected<void, git::GitRunError> settle_before_change(const std::string& branch,
                                                           const std::filesystem::path& worktree) {
    const Deadline deadline(cycle_limit());
    auto settled = settle_leftovers(branch, worktree, deadline);
    if (!settled) return std::unexpected(settled.error());
    return {};
}

void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree) {
    // Every outcome is already in the record.
    (void)run_sync(branch, worktree);
}

}  // namespace vell::sync
