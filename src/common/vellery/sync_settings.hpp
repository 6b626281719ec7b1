#pragma once
// The sync opt-in record, member "sync" of H/settings.json. Reading never fails: any problem
// yields the default record, whose state Unset keeps every sync path silent. Only a change that
// will be saved learns that another program holds the file, so that it saves nothing then. Saving
// touches only the "sync" member; the file's other members belong to other programs and are kept.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vell::vellery {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_text(SyncState state);
// The state named by an exact, case-sensitive JSON text.
std::optional<SyncState> sync_state_from_text(std::string_view text);

struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;
    // When a sync step last succeeded. Saved only when set, after the members above, so that a
    // record without it is written as before; older versions ignore it.
    std::optional<std::string> last_success_ts;
    // The last failure for a person: the step that failed and its limit, or git's own first
    // line ("fetch timed out after 30 s", "push failed: ..."). last_failure_reason keeps the
    // fixed texts that decide what happens next; this one is only shown. Saved only when set.
    std::optional<std::string> last_failure_detail;
    // The fetch limit in milliseconds of the next cycle that may wait for its fetch, grown after a
    // fetch ran into its limit. Saved only when set, last; older versions ignore it.
    std::optional<std::uint32_t> fetch_limit_ms;
    // The times sync acts on (next_retry_after_ts, last_failure_ts, last_success_ts) whose text in
    // the file is no timestamp of the one form (timestamp.hpp): each is read as absent, so that a
    // retry time of "later" closes nothing for good, and kept here, member name and text, so that
    // a person is told. Never saved.
    std::vector<std::pair<std::string, std::string>> unreadable_timestamps;

    bool operator==(const SyncSettings&) const = default;
};

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view SYNC_MEMBER = "sync";
inline constexpr std::string_view LAST_SUCCESS_TS_MEMBER = "last_success_ts";
inline constexpr std::string_view LAST_FAILURE_DETAIL_MEMBER = "last_failure_detail";
inline constexpr std::string_view FETCH_LIMIT_MS_MEMBER = "fetch_limit_ms";

// H/settings.json (resolving H creates it when missing).
std::filesystem::path settings_path();

// Loads the record afresh; never writes settings.json. A file another program holds reads as
// the default record: for callers that only look.
SyncSettings load_sync_settings();

// Loads the record for a change that will be saved. The same as load_sync_settings, except for a
// settings.json that another program holds (still, after the read's retries; see
// platform::is_held_by_another_program) or that is no regular file
// (platform::is_not_regular_file): nothing is known of the record then, and a save built on the
// default would overwrite it, so the read's error is returned instead.
std::expected<SyncSettings, std::error_code> load_sync_settings_to_change();

// Why a save refused a settings.json that is a link to anything but a regular file holding a
// JSON object (a dangling link is followed: the save creates the file it names).
inline constexpr std::string_view SETTINGS_LINK_REFUSED_TEXT =
    "it is a symbolic link to something that is not a file holding a JSON object, so neither the "
    "link nor what it points to was replaced";
// The error of such a refusal; its text is SETTINGS_LINK_REFUSED_TEXT.
std::error_code link_refused_error();

// Stores the record as member "sync" of settings.json, keeping every other member and its place.
// The new file replaces the old one whole (platform::replace_file), so a crash or a concurrent
// writer never leaves an empty or torn file; a settings.json that is a symbolic link to a regular
// file holding a JSON object has that file replaced in its own directory and stays a link, a link
// to anything else is refused with link_refused_error and nothing is written. An existing
// settings.json that is no regular file (a named pipe, a device, a directory) is refused the same
// way as a held one, with the read's error, and left as it is. An existing file keeps its mode,
// except that a record whose URL carries credentials makes it readable by its owner only; one vell
// creates is readable by its owner only (0600 on POSIX), and so is a copy kept aside. An existing
// file that cannot be read as a JSON object is first copied aside as "settings.json.bak-<UTC
// stamp>" (moved there when it cannot be read at all) so that nothing the user had is lost. A file
// that another program holds is left as it is and the read's error returned. Where the directory
// takes no new files but the file itself is writable, the record is written into the file in place.
// `set_aside`, when given, receives the name of the copy or the moved file, and is left as it is
// when nothing was set aside.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings,
                                                        std::filesystem::path* set_aside = nullptr);

// Why settings.json does not read as a record, for a person ("it is not a JSON object ..."), so
// that a file that reads as the default is not mistaken for a home where sync was never turned
// on; nothing when it reads, or does not exist.
std::optional<std::string> settings_file_problem();

// The error of reading settings.json when it is no regular file (platform::is_not_regular_file),
// which reads as the default record without waiting on it: for commands that go on with sync off
// and say why. Nothing for a regular file, a missing one, or any other failure.
std::optional<std::error_code> settings_refusal();

// The pure halves of load and save, exposed for tests and fuzzing.
// Reads the record from the text of a settings file; nothing when the default applies. A text
// nested deeper than MAX_JSON_DEPTH (json_depth.hpp) is read like a malformed one.
std::optional<SyncSettings> parse_settings_text(std::string_view text);
// The bytes a save writes, given the existing file's text (nothing: no file or unreadable).
std::string render_settings_text(const std::optional<std::string>& existing,
                                 const SyncSettings& settings);

// What a load makes of reading settings.json (`held`: the read failed because another program
// holds the file, or because it is no regular file): the record, the default for a missing,
// unreadable or invalid file, and the read's error for a held one.
std::expected<SyncSettings, std::error_code> settings_from_read(
    const std::expected<std::string, std::error_code>& read, bool held);

// What a save does with the settings.json that exists where it writes, by what reading it gave.
enum class ExistingSettings {
    Build,       // a JSON object: its other members are kept
    CopyAside,   // read, but no JSON object: a copy is kept beside it, then it is replaced
    MoveAside,   // cannot be read at all: moved aside whole, then replaced
    LeaveAlone,  // held, or no regular file: the save fails and the file stays as it is
};
ExistingSettings judge_existing_settings(const std::expected<std::string, std::error_code>& read,
                                         bool held);

}  // namespace vell::vellery
