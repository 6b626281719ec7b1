#pragma once
// The only writer of the failure bookkeeping in the sync record: clears it on success, classifies
// and counts failures, and opens the retry window.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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
// Then why, and the agent's path: a refusal of vell's own, no failure of git's or the remote's.
inline constexpr std::string_view REASON_REFUSED_PREFIX = "refused: ";
// Never recorded (see record_sync_outcome); for a report of the cycle that was stopped.
inline constexpr std::string_view REASON_INTERRUPTED = "interrupted";

// The remote says the repository is not there, in the words of git or of the server, line by
// line with whatever stands inside git's single quotes (the URL or path it names) left out: git's
// "fatal: repository '<url>' not found" (an HTTP 404) and "The requested URL returned error: 404",
// "fatal: '<path>' does not appear to be a git repository" (a path, file://, a plain ssh server),
// git daemon's "access denied or repository not exported", and the servers' own texts (GitHub's
// "Repository not found", GitLab's, Azure DevOps' TF401019, gitolite's "(or you mis-spelled the
// reponame)"). Never a number or a word in a name: an agent "issue-404", a hook's free text. A
// push whose refs the remote answered met a repository, whatever its hooks said (the failure's
// standard output decides that, in failure_reason and the record).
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

// What a cycle that lost every push round to other machines' records, for the agent alone.
std::string race_words(int rounds, std::chrono::milliseconds took);
// How long such an agent waits: the other machines are at work, not the remote at fault.
inline constexpr std::chrono::seconds RACE_RETRY_DELAY{15};

// Whom a cycle's failure concerns: the remote as a whole (it cannot be reached, refuses the
// credentials, has no such repository, does not answer in time), recorded home-wide as
// record_sync_outcome does; or the agent's branch alone (a refusal of that branch, a path or a
// replay of its own, pushes lost to other machines), recorded in the agent's own state
// (agent_sync_state.hpp), which backs off that agent only.
enum class FailureScope { Home, Agent };

struct CycleOutcome {
    GitOutcome outcome;
    FailureScope scope = FailureScope::Home;
    std::optional<std::string> detail;  // failure_detail of a failure
    // The remote took a push in this cycle: only that shows a home-wide failure of a push
    // (a write refused, a push that timed out) to be over.
    bool pushed = false;
    bool race = false;  // the failure is pushes lost to other machines
};

// Records one cycle's outcome. A success clears the agent's own failures, and the home-wide ones
// where the cycle shows the remote itself is fine: always, but for a home-wide failure of a push,
// which a push must have shown over. The home's last_success_ts is set at every success. A
// failure goes where its scope says. Never prints; false when an outcome could not be saved (the
// home's record held by another program, as record_sync_outcome, or the agent's file).
bool record_cycle_outcome(const std::filesystem::path& worktree, const CycleOutcome& cycle);

}  // namespace vell::sync
