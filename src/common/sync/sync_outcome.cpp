#include "common/sync/sync_outcome.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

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

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Words after a number that make it a duration or a size, never a status: curl's "after 404 ms",
// "timed out after 404 milliseconds", "404 bytes remaining", git's "404 bytes | 404.00 KiB/s".
constexpr std::string_view UNIT_WORDS[] = {
    "ms",      "msec", "millisecond", "milliseconds", "s",       "sec", "secs", "second",
    "seconds", "min",  "mins",        "minute",       "minutes", "b",   "byte", "bytes",
    "kb",      "kib",  "mb",          "mib",          "gb",      "gib",
};

bool unit_follows(std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string word;
    while (!rest.empty() && is_ascii_alnum(rest.front())) {
        word += ascii_lower(rest.front());
        rest.remove_prefix(1);
    }
    for (const auto unit : UNIT_WORDS) {
        if (word == unit) return true;
    }
    return false;
}

// "404" as a status of its own ("error: 404", "HTTP 404", "404 Not Found"): not three digits
// inside an object id, a port or a longer number (a decimal one included), and not a duration
// or a size.
bool has_standalone_404(std::string_view text) {
    constexpr std::string_view CODE = "404";
    for (auto pos = text.find(CODE); pos != std::string_view::npos;
         pos = text.find(CODE, pos + 1)) {
        const auto after = pos + CODE.size();
        const bool joined_before = pos > 0 && (is_ascii_alnum(text[pos - 1]) ||
                                               ((text[pos - 1] == '.' || text[pos - 1] == ',') &&
                                                pos > 1 && is_ascii_digit(text[pos - 2])));
        const bool joined_after =
            after < text.size() && (is_ascii_alnum(text[after]) ||
                                    ((text[after] == '.' || text[after] == ',') &&
                                     after + 1 < text.size() && is_ascii_digit(text[after + 1])));
        if (!joined_before && !joined_after && !unit_follows(text.substr(after))) return true;
    }
    return false;
}

// git's own words when an HTTP server answers 404 for the repository: "repository '<url>' not
// found", on one line.
bool has_git_repository_not_found(std::string_view text) {
    constexpr std::string_view OPEN = "repository '";
    constexpr std::string_view CLOSE = "' not found";
    for (const auto line : platform::split_lines(text, platform::CarriageReturn::Kept)) {
        const auto open = line.find(OPEN);
        if (open != std::string_view::npos &&
            line.find(CLOSE, open + OPEN.size()) != std::string_view::npos) {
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

bool is_missing_repository(const git::GitRunError& error) {
    return error.kind == git::GitRunError::Kind::NonZero &&
           names_missing_repository(error.stderr_text);
}

std::string trimmed(std::string_view text) {
    if (!platform::is_valid_utf8(text)) {
        const auto valid = platform::decode_utf8_lossy(text);
        return std::string(platform::trim_unicode_whitespace(valid));
    }
    return std::string(platform::trim_unicode_whitespace(text));
}

// The line of git's error that says most: its first "fatal:" or "error:" line, else its first
// line with any text.
std::string_view telling_line(std::string_view text) {
    std::string_view first;
    for (const auto line : platform::split_lines(text, platform::CarriageReturn::Dropped)) {
        const auto trimmed_line = platform::trim_unicode_whitespace(line);
        if (trimmed_line.starts_with("fatal:") || trimmed_line.starts_with("error:")) {
            return trimmed_line;
        }
        if (first.empty()) first = trimmed_line;
    }
    return first;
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
            const auto line = telling_line(valid);
            detail = name + " failed" + (line.empty() ? std::string() : ": " + std::string(line));
            break;
        }
        case Kind::Io:
            detail = name + " failed: " + platform::error_text(error.io);
            break;
        case Kind::Interrupted:
            detail = name + " interrupted";
            break;
    }
    while (!detail.empty() && detail.back() == '.') detail.pop_back();
    return cut_to(std::move(detail), DETAIL_MAX_CHARS);
}

bool names_missing_repository(std::string_view stderr_text) {
    const std::string words = without_quoted(stderr_text);
    return has_standalone_404(words) ||
           words.find("Repository not found") != std::string_view::npos ||
           words.find("remote: Repository") != std::string_view::npos ||
           has_git_repository_not_found(words);
}

std::string failure_reason(const git::GitRunError& error) {
    using Kind = git::GitRunError::Kind;
    switch (error.kind) {
        case Kind::SpawnFailed:
            return std::string(REASON_SPAWN_FAILED);
        case Kind::Timeout:
            return std::string(REASON_TIMEOUT);
        case Kind::NonZero:
            if (names_missing_repository(error.stderr_text)) return std::string(REASON_REMOTE_404);
            return "nonzero: " + trimmed(error.stderr_text);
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

}  // namespace vell::sync
