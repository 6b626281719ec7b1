#pragma once
// What a person's command says about the sync cycle it ran: one line on standard error when the
// cycle failed, was skipped inside the retry window, was left to another cycle already running on
// the agent, or could not put the agent's work back. Nothing when it went well. The hooks'
// commands never say any of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/sync_gate.hpp"

namespace vell::cli {

inline constexpr std::string_view SYNC_FAILED_TEXT = "sync failed: ";
// Then the end of the retry window in local time, SYNC_SKIPPED_UTC and it in UTC, then
// SYNC_RESUME_HINT.
inline constexpr std::string_view SYNC_SKIPPED_TEXT =
    "sync skipped: after a failed sync nothing runs before ";
inline constexpr std::string_view SYNC_SKIPPED_UTC = " (";
inline constexpr std::string_view SYNC_RESUME_HINT = "); 'vell sync resume' retries now";
// The sync running runs once more for this command only when it succeeds: after a failure the
// retry window is open and nothing runs before it closes.
inline constexpr std::string_view SYNC_DEFERRED_TEXT =
    "sync left to another sync of this agent that is running; if that one succeeds it runs "
    "once more for this one, if it fails the retry waits (see 'vell sync status')";
inline constexpr std::string_view SYNC_KEPT_TEXT =
    "sync could not put the agent's work back; it is kept at ";

// The lines of "sync status" for a person about the last sync that went well and about kept
// work: LAST_SUCCESS_WORDS and when; NO_SUCCESS_WORDS where sync is on and none is recorded; one
// KEPT_WORDS line per kept ref, with the command that shows it.
inline constexpr std::string_view LAST_SUCCESS_WORDS = "Last successful sync ";
inline constexpr std::string_view NO_SUCCESS_WORDS = "No successful sync on record yet.";
inline constexpr std::string_view KEPT_WORDS = "Not put back, kept in the store: ";
// One line per agent whose worktree a sync cycle holds now, the agent's id after it.
inline constexpr std::string_view IN_PROGRESS_WORDS = "Sync in progress for agent ";
// The line that names the file read and the home, then the path of settings.json.
inline constexpr std::string_view SETTINGS_READ_WORDS = "Read from ";
// A settings.json that does not read as a record, named before everything else.
inline constexpr std::string_view UNREAD_SETTINGS_WORDS = "Cannot read the sync record in ";

// A recorded time for a person: local time with its offset, or the text as it is when it does
// not read as a timestamp.
std::string local_time_words(const std::string& utc_text);

// The command that shows a kept ref: git -C "<seed>" show <ref>.
std::string kept_ref_command(const std::filesystem::path& seed, std::string_view ref);

// The line's text after "vell: ", or nothing when there is nothing to say. A failure and kept
// work are both said, in that order; URLs in the reason show no credentials. `seed` is the
// store's seed repository, named in the hint how to look at kept work.
std::optional<std::string> sync_report_text(const sync::CycleReport& report,
                                            const std::filesystem::path& seed);

// The report completed from the record where it leaves out what the record tells: when cycles
// ran but the report names no failure, a failure recorded at or after `started` (the command's
// start, in the record's timestamp form), which is this command's cycle's or one that ran for it;
// when nothing ran and nothing was left to another cycle, the end of a retry window that is open
// now (sync enabled, next_retry_after_ts still ahead).
sync::CycleReport with_record(sync::CycleReport report, const std::string& started);

// Writes the line, "vell: " first, when there is one.
void say_what_sync_did(const sync::CycleReport& report);

// Refs under sync::KEPT_REF_PREFIX in the seed repository, in git's order; none when there is no
// seed or it cannot be listed.
std::vector<std::string> kept_refs(const std::filesystem::path& seed);

// H/psyches/tracked/seed, nothing created.
std::filesystem::path seed_path();

}  // namespace vell::cli
