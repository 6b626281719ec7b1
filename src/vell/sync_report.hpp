#pragma once
// What a person's command says about the sync cycle it ran: one line on standard error when the
// cycle failed, was skipped inside the retry window, was left to another cycle already running on
// the agent, or could not put the agent's work back; and what moved, where a person asked for it
// (sync-pull always, a commit on a terminal). The hooks' commands never say any of it.

#include <cstddef>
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
// The same, where the window is the agent's own: its branch alone failed.
inline constexpr std::string_view SYNC_SKIPPED_AGENT_TEXT =
    "sync skipped: after a failed sync of this agent's branch nothing runs for it before ";
inline constexpr std::string_view SYNC_SKIPPED_UTC = " (";
// 'vell sync resume' runs nothing itself: it ends the window for the next one.
inline constexpr std::string_view SYNC_RESUME_HINT =
    "); after 'vell sync resume' the next commit or 'vell sync-pull' tries at once";
// The sync running runs once more for this command only when it succeeds: after a failure the
// retry window is open and nothing runs before it closes.
inline constexpr std::string_view SYNC_DEFERRED_TEXT =
    "sync left to another sync of this agent that is running; if that one succeeds it runs "
    "once more for this one, if it fails the retry waits (see 'vell sync status')";
inline constexpr std::string_view SYNC_KEPT_TEXT =
    "sync could not put the agent's work back; it is kept at ";

// A commit whose sync an interruption stopped: the commit stands, nothing of the sync was
// recorded, and the next one runs it.
inline constexpr std::string_view SYNC_INTERRUPTED_TEXT =
    "sync interrupted: the commit is kept on the agent's branch; the sync runs with the next "
    "commit or 'vell sync-pull'";

// What moved: SYNC_MOVED_PREFIX, then the words of sync_moved_words.
inline constexpr std::string_view SYNC_MOVED_PREFIX = "sync: ";
inline constexpr std::string_view NOTHING_NEW_TEXT = "nothing new";
inline constexpr std::string_view PUSHED_WORDS = "pushed ";
inline constexpr std::string_view BROUGHT_WORDS = "brought ";
inline constexpr std::string_view FROM_REMOTE_WORDS = " from the remote";
// After PUSHED_WORDS and the branch: the remote had no such branch.
inline constexpr std::string_view NEW_ON_REMOTE_WORDS = ", new on the remote";

// One line per path a sync settled to one side or left alone, said by a person's command (at most
// ONE_SIDED_SHOWN of them, then one ONE_SIDED_MORE_WORDS line) and by "sync status" (all):
//   agent <id>: <path>: <what>[ONE_SIDED_KEPT_AS_WORDS<kept as>][ONE_SIDED_OTHER_WORDS<command>]
// where the command is git -C "<seed>" show <commit>:<path>.
inline constexpr std::size_t ONE_SIDED_SHOWN = 5;
inline constexpr std::string_view AGENT_WORDS = "agent ";
inline constexpr std::string_view ONE_SIDED_KEPT_AS_WORDS = "; this agent's version is kept as ";
inline constexpr std::string_view ONE_SIDED_OTHER_WORDS = "; the other version: ";
// "agent <id>: and <N> more" and then these words.
inline constexpr std::string_view ONE_SIDED_MORE_WORDS = " more; 'vell sync status' lists them all";
// What a dead cycle left and could not be settled: the commit's line says why and goes on, status
// says so for as long as the journal is there.
//   agent <id>: UNSETTLED_TEXT<why>UNSETTLED_COMMIT_WORDS
//   agent <id>: UNSETTLED_STATUS_WORDS
inline constexpr std::string_view UNSETTLED_TEXT =
    "what an interrupted sync left could not be settled: ";
inline constexpr std::string_view UNSETTLED_COMMIT_WORDS =
    "; the commit went on, on the agent's branch, and the agent's next sync tries again";
inline constexpr std::string_view UNSETTLED_STATUS_WORDS =
    "what an interrupted sync left is not settled yet; the agent's next sync tries again";

// The members "sync status --json" adds after the record's, each always present: NEXT_TRY (when
// the next sync may run, null while sync is off or stopped), SETTINGS_ERROR (why settings.json
// does not read, or null), AGENTS {"<agent>": {UNPUSHED, the agent's own failure members,
// NEXT_TRY, IN_PROGRESS, ONE_SIDED [entries], UNSETTLED}} for every agent, KEPT ["<ref>", ...].
inline constexpr std::string_view NEXT_TRY_JSON_MEMBER = "next_try";
inline constexpr std::string_view SETTINGS_ERROR_JSON_MEMBER = "settings_error";
inline constexpr std::string_view AGENTS_JSON_MEMBER = "agents";
inline constexpr std::string_view UNPUSHED_JSON_MEMBER = "unpushed_commits";
inline constexpr std::string_view IN_PROGRESS_JSON_MEMBER = "in_progress";
inline constexpr std::string_view ONE_SIDED_JSON_MEMBER = "one_sided";
inline constexpr std::string_view UNSETTLED_JSON_MEMBER = "unsettled";
inline constexpr std::string_view KEPT_JSON_MEMBER = "kept";
// Agents' branches are "a-<id>".
inline constexpr std::string_view AGENT_BRANCH_PREFIX = "a-";

// The lines of "sync status" for a person about the last sync that went well and about kept
// work: LAST_SUCCESS_WORDS and when; NO_SUCCESS_WORDS where sync is on and none is recorded; one
// KEPT_WORDS line per kept ref, with the command that shows it.
inline constexpr std::string_view LAST_SUCCESS_WORDS = "Last successful sync ";
inline constexpr std::string_view NO_SUCCESS_WORDS = "No successful sync on record yet.";
inline constexpr std::string_view KEPT_WORDS = "Not put back, kept in the store: ";
// One line per agent whose worktree a sync cycle holds now, the agent's id after it.
inline constexpr std::string_view IN_PROGRESS_WORDS = "Sync in progress for agent ";
// The headline of "sync status", in the words of the commands, then ": ..." or ", ...".
inline constexpr std::string_view SYNC_ON_WORDS = "Sync is on";
inline constexpr std::string_view SYNC_OFF_WORDS = "Sync is off";
inline constexpr std::string_view SYNC_STOPPED_WORDS = "Sync is stopped";
// Then when, ": " and the step that failed in the server's own words.
inline constexpr std::string_view LAST_FAILURE_WORDS = "Last failure ";
// Then the grown limit of a sync-pull's fetch, in words.
inline constexpr std::string_view FETCH_LIMIT_WORDS = "A sync-pull's fetch now waits up to ";
// Before the fields of "sync status -v": then the path of settings.json and the home.
inline constexpr std::string_view FIELDS_FROM_WORDS = "Fields of ";
inline constexpr std::string_view NO_FIELDS_FILE_WORDS = "No ";
// What "sync-pull" says where sync is off.
inline constexpr std::string_view SYNC_OFF_NOTHING_RAN = "sync is off: nothing ran";
// After "sync resumed with remote <url>".
inline constexpr std::string_view RESUMED_WORDS =
    "; the next commit or 'vell sync-pull' tries at once";

// A recorded time for a person: local time with its offset, or the text as it is when it does
// not read as a timestamp.
std::string local_time_words(const std::string& utc_text);

// The command that shows a kept ref: git -C "<seed>" show <ref>.
std::string kept_ref_command(const std::filesystem::path& seed, std::string_view ref);

// The command that shows the version of `path` in `commit`: git -C "<seed>" show <commit>:<path>,
// the last word in double quotes when the shell would read it otherwise.
std::string version_command(const std::filesystem::path& seed, std::string_view commit,
                            std::string_view path);

// The line about one path, controls escaped, without "vell: ".
std::string one_sided_words(std::string_view agent, const sync::OneSidedFile& file,
                            const std::filesystem::path& seed);

// The lines a person's command writes about the paths, without "vell: ": the first
// ONE_SIDED_SHOWN, then how many more.
std::vector<std::string> one_sided_lines(std::string_view agent,
                                         const std::vector<sync::OneSidedFile>& files,
                                         const std::filesystem::path& seed);

// The lines about the agent's sync that are not the sync's outcome, "vell: " first, on standard
// error: what could not be settled before the command, then the one-sided paths.
void say_what_sync_left(std::string_view agent, const sync::CycleReport& report);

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

// What the cycles moved, in words: "brought 2 commits from the remote", "pushed 1 commit",
// both joined by " and ", "pushed <branch>, new on the remote"; NOTHING_NEW_TEXT where cycles
// ran, the last went well and none moved anything. Nothing where no cycle ran, or where nothing
// moved and the last failed (its failure is the word then).
std::optional<std::string> sync_moved_words(const sync::CycleReport& report,
                                            std::string_view branch);

// sync-pull's line about what moved, SYNC_MOVED_PREFIX first, on standard output before the
// status; nothing when sync_moved_words has nothing.
void say_what_moved(const sync::CycleReport& report, std::string_view branch);

// Refs under sync::KEPT_REF_PREFIX in the seed repository, in git's order; none when there is no
// seed or it cannot be listed.
std::vector<std::string> kept_refs(const std::filesystem::path& seed);

// H/psyches/tracked/seed, nothing created.
std::filesystem::path seed_path();

}  // namespace vell::cli
