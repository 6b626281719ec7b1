#include "vell/sync_report.hpp"

#include <iostream>
#include <system_error>

#include "common/git/git_runner.hpp"
#include "common/sync/stash_leftovers.hpp"
#include "common/tracked/store.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "vell/cli.hpp"

namespace vell::cli {

std::string kept_ref_command(const std::filesystem::path& seed, std::string_view ref) {
    // Double quotes hold a path with spaces together in every shell the users have. The seed is
    // named as the repository itself, which works under safe.bareRepository=explicit too.
    return "git --git-dir=\"" + vellery::display_path(seed) + "\" show " + std::string(ref);
}

std::string local_time_words(const std::string& utc_text) {
    const auto at = vellery::parse_rfc3339_utc(utc_text);
    return at ? vellery::local_time_text(*at) : utc_text;
}

std::optional<std::string> sync_report_text(const sync::CycleReport& report,
                                            const std::filesystem::path& seed) {
    if (report.skipped_until) {
        return shown_line(std::string(SYNC_SKIPPED_TEXT) + local_time_words(*report.skipped_until) +
                          std::string(SYNC_SKIPPED_UTC) + *report.skipped_until +
                          std::string(SYNC_RESUME_HINT));
    }
    if (report.deferred) return std::string(SYNC_DEFERRED_TEXT);

    std::string text;
    if (report.failure) {
        text = std::string(SYNC_FAILED_TEXT) +
               shown_line(
                   vellery::hide_url_credentials(report.failure_detail.value_or(*report.failure)));
    }
    if (!report.kept.empty()) {
        if (!text.empty()) text += "; ";
        text += SYNC_KEPT_TEXT;
        for (std::size_t i = 0; i < report.kept.size(); ++i) {
            if (i != 0) text += ", ";
            text += report.kept[i];
        }
        text += " (see it with: " + kept_ref_command(seed, report.kept.front()) + ")";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

sync::CycleReport with_record(sync::CycleReport report, const std::string& started) {
    const bool ran = report.cycles > 0;
    if (report.failure || report.skipped_until || report.deferred) return report;
    const auto settings = vellery::load_sync_settings();
    // Timestamps have the one fixed text form, so byte order is time order.
    if (ran && settings.last_failure_reason && settings.last_failure_ts &&
        !(*settings.last_failure_ts < started)) {
        report.failure = settings.last_failure_reason;
        report.failure_detail = settings.last_failure_detail;
    }
    if (!ran && settings.state == vellery::SyncState::Enabled &&
        !sync::gate_is_open(settings, vellery::rfc3339_utc(vellery::utc_now()))) {
        report.skipped_until = settings.next_retry_after_ts;
    }
    return report;
}

void say_what_sync_did(const sync::CycleReport& report) {
    if (const auto text = sync_report_text(report, seed_path())) {
        // One write of the whole line, so that it cannot interleave with the library's notes.
        std::cerr << (std::string(ERROR_PREFIX) + *text + "\n") << std::flush;
    }
}

std::vector<std::string> kept_refs(const std::filesystem::path& seed) {
    std::error_code error;
    if (!std::filesystem::is_directory(seed, error)) return {};
    auto listed = git::run_git(
        git::seed_command(platform::path_text_lossy(seed), {"for-each-ref", "--format=%(refname)",
                                                            std::string(sync::KEPT_REF_PREFIX)}),
        std::nullopt, git::in_force(git::LIMIT_STORE_QUERY));
    // Kept work stays in the store whether or not it can be listed now; the record shown
    // beside it does not depend on git at all.
    if (!listed) return {};
    std::vector<std::string> refs;
    for (const auto line : platform::split_lines(*listed, platform::CarriageReturn::Dropped)) {
        if (!line.empty()) refs.emplace_back(line);
    }
    return refs;
}

std::filesystem::path seed_path() {
    return vellery::tracked_dir_path() / tracked::SEED_DIR_NAME;
}

}  // namespace vell::cli
