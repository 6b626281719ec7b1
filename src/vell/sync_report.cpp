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

namespace {

std::string seed_git(const std::filesystem::path& seed) {
    // Double quotes hold a path with spaces together in every shell the users have. The seed is
    // named as the repository itself, which works under safe.bareRepository=explicit too.
    return "git --git-dir=\"" + vellery::display_path(seed) + "\" show ";
}

// A word every shell the users have takes as it stands: nothing it would split, expand or glob.
bool plain_word(std::string_view text) {
    if (text.empty()) return false;
    for (const unsigned char c : text) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c >= 0x80 ||
            std::string_view("._-/:+@=").find(static_cast<char>(c)) != std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

// In double quotes, the characters a POSIX shell still reads there escaped.
std::string quoted_word(std::string_view text) {
    if (plain_word(text)) return std::string(text);
    std::string word = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') word += '\\';
        word += c;
    }
    return word + "\"";
}

}  // namespace

std::string kept_ref_command(const std::filesystem::path& seed, std::string_view ref) {
    return seed_git(seed) + std::string(ref);
}

std::string version_command(const std::filesystem::path& seed, std::string_view commit,
                            std::string_view path) {
    return seed_git(seed) + quoted_word(std::string(commit) + ":" + std::string(path));
}

std::string one_sided_words(std::string_view agent, const sync::OneSidedFile& file,
                            const std::filesystem::path& seed) {
    std::string text =
        std::string(AGENT_WORDS) + std::string(agent) + ": " + file.path + ": " + file.what;
    if (file.kept_as) text += std::string(ONE_SIDED_KEPT_AS_WORDS) + *file.kept_as;
    if (file.other) {
        text += std::string(ONE_SIDED_OTHER_WORDS) + version_command(seed, *file.other, file.path);
    }
    return shown_line(text);
}

std::vector<std::string> one_sided_lines(std::string_view agent,
                                         const std::vector<sync::OneSidedFile>& files,
                                         const std::filesystem::path& seed) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < files.size() && i < ONE_SIDED_SHOWN; ++i) {
        lines.push_back(one_sided_words(agent, files[i], seed));
    }
    if (files.size() > ONE_SIDED_SHOWN) {
        lines.push_back(shown_line(std::string(AGENT_WORDS) + std::string(agent) + ": and " +
                                   std::to_string(files.size() - ONE_SIDED_SHOWN) +
                                   std::string(ONE_SIDED_MORE_WORDS)));
    }
    return lines;
}

std::string local_time_words(const std::string& utc_text) {
    const auto at = vellery::parse_rfc3339_utc(utc_text);
    return at ? vellery::local_time_text(*at) : utc_text;
}

std::optional<std::string> sync_report_text(const sync::CycleReport& report,
                                            const std::filesystem::path& seed) {
    if (report.skipped_until) {
        return shown_line(
            std::string(report.skipped_agent ? SYNC_SKIPPED_AGENT_TEXT : SYNC_SKIPPED_TEXT) +
            local_time_words(*report.skipped_until) + std::string(SYNC_SKIPPED_UTC) +
            *report.skipped_until + std::string(SYNC_RESUME_HINT));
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

namespace {

std::string commits_words(int count) {
    return std::to_string(count) + (count == 1 ? " commit" : " commits");
}

}  // namespace

std::optional<std::string> sync_moved_words(const sync::CycleReport& report,
                                            std::string_view branch) {
    std::vector<std::string> moved;
    if (report.brought > 0) {
        moved.push_back(std::string(BROUGHT_WORDS) + commits_words(report.brought) +
                        std::string(FROM_REMOTE_WORDS));
    }
    if (report.pushed_new_branch) {
        moved.push_back(std::string(PUSHED_WORDS) + std::string(branch) +
                        std::string(NEW_ON_REMOTE_WORDS));
    } else if (report.pushed_commits > 0) {
        moved.push_back(std::string(PUSHED_WORDS) + commits_words(report.pushed_commits));
    }
    if (moved.empty()) {
        if (report.cycles == 0 || report.failure) return std::nullopt;
        return std::string(NOTHING_NEW_TEXT);
    }
    std::string words = moved.front();
    for (std::size_t i = 1; i < moved.size(); ++i) words += " and " + moved[i];
    return words;
}

void say_what_moved(const sync::CycleReport& report, std::string_view branch) {
    if (const auto words = sync_moved_words(report, branch)) {
        std::cout << SYNC_MOVED_PREFIX << *words << '\n';
    }
}

void say_what_sync_left(std::string_view agent, const sync::CycleReport& report) {
    std::vector<std::string> lines;
    if (report.unsettled) {
        lines.push_back(shown_line(std::string(AGENT_WORDS) + std::string(agent) + ": " +
                                   std::string(UNSETTLED_TEXT) + *report.unsettled +
                                   std::string(UNSETTLED_COMMIT_WORDS)));
    }
    for (auto& line : one_sided_lines(agent, report.one_sided, seed_path())) {
        lines.push_back(std::move(line));
    }
    std::string text;
    for (const auto& line : lines) text += std::string(ERROR_PREFIX) + line + "\n";
    // One write, so that the lines cannot interleave with the library's notes.
    if (!text.empty()) std::cerr << text << std::flush;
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
