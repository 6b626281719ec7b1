#include "common/sync/sync_outcome.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/sync/agent_sync_state.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

constexpr std::uint32_t COUNT_MAX = std::numeric_limits<std::uint32_t>::max();

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// git's own words when an HTTP server answers 404 for the repository: "repository '<url>' not
// found", on one line.
bool has_git_repository_not_found(std::string_view text) {
    constexpr std::string_view OPEN = "fatal: repository '";
    constexpr std::string_view CLOSE = "' not found";
    for (const auto line : platform::split_lines(text, platform::CarriageReturn::Kept)) {
        const auto trimmed_line = platform::trim_unicode_whitespace(line);
        const auto open = trimmed_line.starts_with(OPEN) ? 0 : std::string_view::npos;
        if (open != std::string_view::npos &&
            trimmed_line.find(CLOSE, open + OPEN.size()) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// The text with what stands inside each pair of git's single quotes taken out, the quotes kept:
// git quotes the URL or path it worked on, which may hold "404" or any of the words below
// ("https://h/notes-404.git"), and it may quote it rewritten by url.<base>.insteadOf or with a
// slash added, so the stored URL's text cannot be looked for instead. A quote opens only after
// something that is not a letter or digit and closes only before one, so the apostrophe of
// "Couldn't" is no quote; a pair never spans lines.
std::string without_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool opens = c == '\'' && (i == 0 || !is_ascii_alnum(text[i - 1]));
        if (!opens) {
            out += c;
            ++i;
            continue;
        }
        std::optional<std::size_t> close;
        for (std::size_t j = i + 1; j < text.size() && text[j] != '\n' && text[j] != '\r'; ++j) {
            if (text[j] == '\'' && (j + 1 == text.size() || !is_ascii_alnum(text[j + 1]))) {
                close = j;
                break;
            }
        }
        if (!close) {
            out += c;
            ++i;
            continue;
        }
        out += "''";
        i = *close + 1;
    }
    return out;
}

// A push that got as far as the refs met a repository: what its hooks said is their free text,
// whatever words it holds.
bool push_reached_refs(std::string_view out) {
    for (const auto line : platform::split_lines(out, platform::CarriageReturn::Dropped)) {
        if (line.size() > 2 && line[1] == '\t' && line.find(":refs/") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool is_missing_repository(const git::GitRunError& error) {
    return error.kind == git::GitRunError::Kind::NonZero && !push_reached_refs(error.stdout_text) &&
           names_missing_repository(error.stderr_text);
}

std::string trimmed(std::string_view text) {
    if (!platform::is_valid_utf8(text)) {
        const auto valid = platform::decode_utf8_lossy(text);
        return std::string(platform::trim_unicode_whitespace(valid));
    }
    return std::string(platform::trim_unicode_whitespace(text));
}

// What servers say when the repository is not there (or, as some say in the same words, not
// there for this user): GitHub's, GitLab's, Azure DevOps', gitolite's, Bitbucket's.
constexpr std::string_view MISSING_REPOSITORY_SERVER_WORDS[] = {
    "Repository not found",
    "The project you were looking for could not be found",
    "TF401019",
    "(or you mis-spelled the reponame)",
    "The requested repository either does not exist",
};

// git's own lines that only say that something failed, never what.
constexpr std::string_view GENERIC_LINES[] = {
    "fatal: Could not read from remote repository",
    "error: failed to push some refs",
    "fatal: the remote end hung up unexpectedly",
    "fatal: early EOF",
};

// What ssh says when it cannot get through: the cause, where git only says it could not read.
constexpr std::string_view SSH_WORDS[] = {
    "Permission denied",
    "Connection refused",
    "Connection closed",
    "Connection reset",
    "Connection timed out",
    "Could not resolve hostname",
    "Host key verification failed",
    "kex_exchange_identification",
    "No route to host",
};

// A server's progress lines, which come before its error on the same channel.
constexpr std::string_view PROGRESS_WORDS[] = {
    "Enumerating objects", "Counting objects", "Compressing objects", "Total ",
    "Resolving deltas",    "Writing objects",  "Delta compression",   "Processing changes",
};

constexpr std::string_view REMOTE_PREFIX = "remote:";

bool starts_with_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(words,
                               [&](std::string_view word) { return text.starts_with(word); });
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(
        words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool names_a_failure(std::string_view text) {
    return text.starts_with("error:") || text.starts_with("fatal:") || text.starts_with("ERROR:") ||
           text.starts_with("FATAL:");
}

// What "push --porcelain" said of a ref it refused: "[rejected] (fetch first)".
std::string_view refused_ref_summary(std::string_view out) {
    for (const auto line : platform::split_lines(out, platform::CarriageReturn::Dropped)) {
        if (!line.starts_with("!\t")) continue;
        const auto second = line.find('\t', 2);
        if (second != std::string_view::npos) return line.substr(second + 1);
    }
    return {};
}

// The line of git's error that carries the cause: the server's own words first (its error lines,
// then ssh's, then any other line a server or a hook sent), then git's lines that name a cause,
// what the push said of the refused branch, and only then git's lines that say no more than that
// it failed; else the first line with any text.
std::string telling_line(std::string_view err, std::string_view out) {
    std::string_view server_error;
    std::string_view ssh;
    std::string_view server_other;
    std::string_view git_cause;
    std::string_view generic;
    std::string_view first;
    for (const auto line : platform::split_lines(err, platform::CarriageReturn::Dropped)) {
        const auto text = platform::trim_unicode_whitespace(line);
        if (text.empty()) continue;
        if (first.empty() && !text.starts_with("hint:") && !text.starts_with("To ")) first = text;
        if (text.starts_with(REMOTE_PREFIX)) {
            const auto said = platform::trim_unicode_whitespace(text.substr(REMOTE_PREFIX.size()));
            if (said.empty() || starts_with_any(said, PROGRESS_WORDS)) continue;
            if (names_a_failure(said)) {
                if (server_error.empty()) server_error = text;
            } else if (server_other.empty()) {
                server_other = text;
            }
            continue;
        }
        if (text.starts_with("ERROR:") || text.starts_with("FATAL:")) {
            if (server_error.empty()) server_error = text;
        } else if (contains_any(text, SSH_WORDS)) {
            if (ssh.empty()) ssh = text;
        } else if (text.starts_with("fatal:") || text.starts_with("error:")) {
            auto& slot = starts_with_any(text, GENERIC_LINES) ? generic : git_cause;
            if (slot.empty()) slot = text;
        }
    }
    for (const auto found : {server_error, ssh, server_other, git_cause}) {
        if (!found.empty()) return std::string(found);
    }
    if (const auto summary = refused_ref_summary(out); !summary.empty()) {
        return "the remote refused the branch: " + std::string(summary);
    }
    return std::string(!generic.empty() ? generic : first);
}

// At most `limit` characters (code points), cut at a character's start, "..." marking the cut.
std::string cut_to(std::string text, std::size_t limit) {
    const auto length = static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (length <= limit) return text;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit - 3) {
            text.resize(i);
            return text + "...";
        }
        ++chars;
    }
    return text;
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    std::string tenths = std::to_string(ms / 100 % 10);
    return std::to_string(ms / 1000) + "." + tenths + " s";
}

std::string failure_detail(std::string_view step, const git::GitRunError& error,
                           std::chrono::milliseconds limit) {
    using Kind = git::GitRunError::Kind;
    const std::string name = step.empty() ? std::string("sync") : std::string(step);
    std::string detail;
    switch (error.kind) {
        case Kind::SpawnFailed:
            detail = name + " failed: git could not be started";
            break;
        case Kind::Timeout:
            detail = name + " timed out after " + seconds_text(limit);
            break;
        case Kind::NonZero: {
            const auto valid = platform::decode_utf8_lossy(error.stderr_text);
            const auto line = telling_line(valid, platform::decode_utf8_lossy(error.stdout_text));
            detail = name + " failed" + (line.empty() ? std::string() : ": " + std::string(line));
            break;
        }
        case Kind::Io:
            detail = name + " failed: " + platform::error_text(error.io);
            break;
        case Kind::Interrupted:
            detail = name + " interrupted";
            break;
        case Kind::Refused:
            detail = name + " refused: " + trimmed(error.stderr_text);
            break;
    }
    while (!detail.empty() && detail.back() == '.') detail.pop_back();
    return cut_to(std::move(detail), DETAIL_MAX_CHARS);
}

bool names_missing_repository(std::string_view stderr_text) {
    if (has_git_repository_not_found(stderr_text)) return true;
    for (const auto raw : platform::split_lines(stderr_text, platform::CarriageReturn::Dropped)) {
        const auto whole = platform::trim_unicode_whitespace(raw);
        const std::string line = without_quoted(whole);
        const std::string_view text = line;
        // git takes a remote name it does not know for a path: "origin" missing from the
        // worktree's config is no repository missing on the remote.
        if (text.starts_with("fatal: ''") &&
            text.find("'' does not appear to be a git repository") != std::string_view::npos &&
            !whole.starts_with("fatal: 'origin'")) {
            return true;
        }
        if (text.starts_with("fatal: remote error: access denied or repository not exported")) {
            return true;
        }
        // curl's words for the status, which git relays on a line of its own.
        if ((text.starts_with("fatal:") || text.starts_with("error:")) &&
            text.ends_with("The requested URL returned error: 404")) {
            return true;
        }
        if (contains_any(text, MISSING_REPOSITORY_SERVER_WORDS)) return true;
    }
    return false;
}

std::string failure_reason(const git::GitRunError& error) {
    using Kind = git::GitRunError::Kind;
    switch (error.kind) {
        case Kind::SpawnFailed:
            return std::string(REASON_SPAWN_FAILED);
        case Kind::Timeout:
            return std::string(REASON_TIMEOUT);
        case Kind::NonZero:
            if (is_missing_repository(error)) return std::string(REASON_REMOTE_404);
            return "nonzero: " + trimmed(error.stderr_text);
        case Kind::Refused:
            return std::string(REASON_REFUSED_PREFIX) + trimmed(error.stderr_text);
        case Kind::Io:
            return "io: " + platform::error_text(error.io);
        case Kind::Interrupted:
            return std::string(REASON_INTERRUPTED);
    }
    std::unreachable();
}

std::uint32_t retry_delay_seconds(std::uint32_t n) {
    const auto index = std::clamp<std::uint32_t>(n, 1, RETRY_DELAYS.size()) - 1;
    return RETRY_DELAYS[index];
}

bool record_sync_outcome(const GitOutcome& outcome, Attempt attempt,
                         const std::optional<std::string>& detail) {
    // Neither is the remote's failure: the user stopped the cycle, or there is no git to run.
    // Counted, either would close the retry window on a remote that never was asked.
    if (!outcome && (outcome.error().kind == git::GitRunError::Kind::Interrupted ||
                     outcome.error().kind == git::GitRunError::Kind::SpawnFailed)) {
        return true;
    }
    auto loaded = vellery::load_sync_settings_to_change();
    // Held by another program: this one outcome is lost rather than the whole record. The next
    // outcome, a moment later, is recorded as usual.
    if (!loaded) return false;
    auto& settings = *loaded;
    const auto before = settings;
    const auto now = vellery::utc_now();
    const auto now_text = vellery::rfc3339_utc(now);

    if (outcome) {
        // A success re-opens the gate at once but does not take the state out of Failing: only
        // the user, through the tool, does that.
        settings.consecutive_failures = 0;
        settings.last_failure_reason.reset();
        settings.last_failure_ts.reset();
        settings.next_retry_after_ts.reset();
        settings.last_failure_detail.reset();
        settings.last_success_ts = now_text;
    } else if (is_missing_repository(outcome.error())) {
        // Retrying cannot help a repository that does not exist; the state stops every later
        // cycle, so the counter and the retry time are left as they are.
        settings.state = vellery::SyncState::Failing;
        settings.last_failure_reason = std::string(REASON_REMOTE_404);
        settings.last_failure_detail = detail;
        settings.last_failure_ts = now_text;
    } else {
        // One cycle is one attempt: a failed rebase followed by a failed push opens one window.
        const bool counted = attempt == Attempt::SameCycle && settings.consecutive_failures > 0;
        const auto n = counted || settings.consecutive_failures == COUNT_MAX
                           ? settings.consecutive_failures
                           : settings.consecutive_failures + 1;
        settings.consecutive_failures = n;
        settings.last_failure_ts = now_text;
        settings.last_failure_reason = failure_reason(outcome.error());
        settings.last_failure_detail = detail;
        // From the text back to a time, so the retry time is whole seconds after the recorded
        // failure time, exactly as both are written.
        const auto parsed = vellery::parse_rfc3339_utc(now_text);
        settings.next_retry_after_ts =
            parsed ? vellery::rfc3339_utc(*parsed + std::chrono::seconds(retry_delay_seconds(n)))
                   : now_text;
    }
    // Every step of a cycle that goes well lands here, most within the same second: a record
    // that stays as it is costs no write.
    if (settings == before) return true;
    // Only reported back: a lost save only loses this one outcome, and sync must never fail the
    // commit it follows.
    return vellery::save_sync_settings(settings).has_value();
}

std::string race_words(int rounds, std::chrono::milliseconds took) {
    return "the branch kept moving on the remote (" + std::to_string(rounds) + " round" +
           (rounds == 1 ? "" : "s") + " in " + seconds_text(took / 100 * 100) + ")";
}

namespace {

// The home-wide failure was of a push: its detail is this engine's own, and names the step
// first ("push failed: ...", "push timed out after 30 s").
bool failed_at_push(const vellery::SyncSettings& settings) {
    return settings.last_failure_detail && settings.last_failure_detail->starts_with("push ");
}

std::string retry_time(const std::string& now_text, std::chrono::seconds delay) {
    const auto parsed = vellery::parse_rfc3339_utc(now_text);
    return parsed ? vellery::rfc3339_utc(*parsed + delay) : now_text;
}

bool record_home_success(bool pushed) {
    auto loaded = vellery::load_sync_settings_to_change();
    if (!loaded) return false;
    auto& settings = *loaded;
    const auto before = settings;
    settings.last_success_ts = vellery::rfc3339_utc(vellery::utc_now());
    if (pushed || !failed_at_push(settings)) {
        // A success re-opens the gate at once but does not take the state out of Failing: only
        // the user, through the tool, does that.
        settings.consecutive_failures = 0;
        settings.last_failure_reason.reset();
        settings.last_failure_ts.reset();
        settings.next_retry_after_ts.reset();
        settings.last_failure_detail.reset();
    }
    if (settings == before) return true;
    return vellery::save_sync_settings(settings).has_value();
}

bool record_agent_failure(const std::filesystem::path& worktree, const CycleOutcome& cycle) {
    auto state = load_agent_state(worktree);
    const auto now_text = vellery::rfc3339_utc(vellery::utc_now());
    if (state.consecutive_failures != COUNT_MAX) ++state.consecutive_failures;
    state.last_failure_ts = now_text;
    state.last_failure_reason =
        cycle.race && cycle.outcome.error().kind == git::GitRunError::Kind::NonZero
            ? trimmed(cycle.outcome.error().stderr_text)
            : failure_reason(cycle.outcome.error());
    state.last_failure_detail = cycle.detail;
    const auto delay = cycle.race
                           ? RACE_RETRY_DELAY
                           : std::chrono::seconds(retry_delay_seconds(state.consecutive_failures));
    state.next_retry_after_ts = retry_time(now_text, delay);
    return save_agent_state(worktree, state).has_value();
}

}  // namespace

bool record_cycle_outcome(const std::filesystem::path& worktree, const CycleOutcome& cycle) {
    const auto& outcome = cycle.outcome;
    if (!outcome && (outcome.error().kind == git::GitRunError::Kind::Interrupted ||
                     outcome.error().kind == git::GitRunError::Kind::SpawnFailed)) {
        return true;
    }
    if (outcome) {
        bool saved = true;
        if (load_agent_state(worktree).failed()) {
            saved = save_agent_state(worktree, AgentSyncState{}).has_value();
        }
        return record_home_success(cycle.pushed) && saved;
    }
    if (cycle.scope == FailureScope::Agent) return record_agent_failure(worktree, cycle);
    return record_sync_outcome(outcome, Attempt::New, cycle.detail);
}

}  // namespace vell::sync
