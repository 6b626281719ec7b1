#pragma once
// The fixtures of the regression tests beyond the shared ones in tests/common/sync_fixtures: the
// assistant configuration written into a throw-away home, the command that spawns the vell tool
// against that home, the remote listing, and the scan of the tool's standard error for signs
// that sync work was started.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace vell::test {

// The tool path with forward slashes, as put into the assistant's settings.json (no JSON
// escaping needed), and the native form used to start the process. Both name the same file.
inline constexpr std::string_view TOOL_PATH_FWD = VELL_TOOL_PATH_FWD;
std::filesystem::path tool_path_native();

inline constexpr std::string_view AGENT_ID = "vintu";
inline constexpr std::chrono::seconds TOOL_LIMIT{20};

inline constexpr std::string_view ASSISTANT_DIR_NAME = ".claude";
inline constexpr std::string_view ASSISTANT_SETTINGS_NAME = "settings.json";
inline constexpr std::string_view LIVE_AGENT_IDS_NAME = "LIVE_AGENT_IDS.json";
inline constexpr std::string_view LIVE_AGENT_IDS_TEXT = R"({"ids":[],"last_used":""})";
inline constexpr std::string_view TOOL_HOME_NAME = ".kiv";

// Any of these on the tool's standard error counts as evidence that sync work was started.
// Case-sensitive plain substrings.
inline constexpr std::array<std::string_view, 8> SYNC_MARKERS = {
    "sync-pull", "fetch origin", "rebase",     "push origin",
    "git fetch", "git push",     "remote-404", "FAILING",
};

// The bytes of the assistant's settings.json for the forward-slash tool path `tool_path_fwd`,
// substituted as is.
std::string assistant_settings_text(std::string_view tool_path_fwd);

// Creates home/.claude and writes settings.json and LIVE_AGENT_IDS.json into it, replacing any
// earlier files. A file-system error fails the test (fatally: wrap in ASSERT_NO_FATAL_FAILURE).
void write_assistant_settings(const std::filesystem::path& home);

// The tool, not yet run: native path, no arguments, no input, no limit; HOME and USERPROFILE
// set to home, KIV_HOME to home/.kiv, KIV_TRACE removed, in that order, on top of this process's
// environment.
platform::ProcessRequest tool_command(const std::filesystem::path& home);

// "git -C dir remote", decoded (invalid UTF-8 replaced) and trimmed of Unicode white space. The
// exit status is ignored, so a directory without remotes gives the empty text.
std::string list_remotes(const std::filesystem::path& dir);

// True when `text` contains any of SYNC_MARKERS.
bool stderr_has_sync_marker(std::string_view text);

// True when any file-system entry answers at `path` (a dangling symbolic link included).
bool entry_exists(const std::filesystem::path& path);

// The worktree's own git directory, where a linked worktree keeps its rebase state: the one the
// "gitdir:" line of the file worktree/.git names (relative to the worktree, as git reads it).
// Nothing when worktree/.git is not such a file.
std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& worktree);

}  // namespace vell::test
