#pragma once
// The only writer of the failure bookkeeping in the sync record: clears it on success, classifies
// and counts failures, and opens the retry window.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/git/git_runner.hpp"

namespace vell::sync {

using GitOutcome = std::expected<std::string, git::GitRunError>;

// Delay in seconds by the new failure count n: n = 1..5 index 0..4, 6 and more the last entry.
inline constexpr std::array<std::uint32_t, 6> RETRY_DELAYS = {60, 300, 900, 3600, 21600, 86400};

inline constexpr std::string_view REASON_REMOTE_404 = "remote-404";
// Never recorded either; for a report of the cycle whose git could not be started.
inline constexpr std::string_view REASON_SPAWN_FAILED = "spawn-failed";
inline constexpr std::string_view REASON_TIMEOUT = "timeout";
// Never recorded (see record_sync_outcome); for a report of the cycle that was stopped.
inline constexpr std::string_view REASON_INTERRUPTED = "interrupted";

// The remote says the repository does not exist: "404" standing alone (not joined to a letter, a
// digit or the rest of a decimal number, and not followed by a unit: "404 ms" is a duration,
// "404 bytes" a size), else "Repository not found", else "remote: Repository", else git's own line
// for an HTTP 404, "repository '<url>' not found" (which names no status code); on the untrimmed
// text, with whatever stands inside git's single quotes (the URL or path it names) left out.
bool names_missing_repository(std::string_view stderr_text);

// The reason text for a failure, as stored in last_failure_reason.
std::string failure_reason(const git::GitRunError& error);

// The failure for a person, as stored in last_failure_detail: the step that failed and how, a
// time-out with the step's limit ("fetch timed out after 30 s"), git's error cut to its most
// telling line ("push failed: ..."), at most DETAIL_MAX_CHARS characters and without a closing
// period, so that it reads inside a sentence.
std::string failure_detail(std::string_view step, const git::GitRunError& error,
                           std::chrono::milliseconds limit);
inline constexpr std::size_t DETAIL_MAX_CHARS = 160;

// A limit as a person reads it: "30 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds limit);

// The delay for the failure count n (n >= 1).
std::uint32_t retry_delay_seconds(std::uint32_t n);

// Whether a failure opens a new attempt or belongs to one already counted in this cycle (the
// push after a failed rebase): then the count stays, and the time, reason and retry time are
// the new failure's.
enum class Attempt { New, SameCycle };

// Loads the record, applies the outcome, saves it; never fails towards the caller, never prints.
// A success also sets last_success_ts to now. A record the outcome leaves as it was is not saved.
// False when the outcome was dropped: settings.json was held by another program (then nothing is
// saved, so that what it holds is not overwritten by a record built on the default) or could not
// be saved. An interrupted outcome, or one of a git that could not be started, is not recorded at
// all (the user stopped the cycle, or no git is there to run; the remote did not fail): no count,
// no retry window, the record is not even read; that is no drop (true).
// A failure keeps `detail` (failure_detail) beside its reason; a success clears both.
bool record_sync_outcome(const GitOutcome& outcome, Attempt attempt = Attempt::New,
                         const std::optional<std::string>& detail = std::nullopt);

}  // namespace vell::sync
