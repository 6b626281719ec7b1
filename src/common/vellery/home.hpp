#pragma once
// Where the home directory H is and the paths inside it. The home is resolved afresh on every
// call and never cached: changing KIV_HOME between two calls moves every later path.
//
// Failures here are fatal (platform::FatalError): the text is the fixed message, ": " and the
// cause.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell::vellery {

inline constexpr std::string_view HOME_ENV = "KIV_HOME";
inline constexpr std::string_view DEFAULT_HOME_NAME = "kiv";

inline constexpr std::string_view MSG_NO_WINDOWS_HOME =
    "LOCALAPPDATA or USERPROFILE must be set on Windows";
inline constexpr std::string_view MSG_NO_POSIX_HOME = "XDG_DATA_HOME or HOME must be set";
inline constexpr std::string_view MSG_CREATE_KIV_HOME = "Failed to create KIV_HOME directory";
inline constexpr std::string_view MSG_CREATE_DEFAULT_HOME = "Failed to create kiv home directory";
inline constexpr std::string_view MSG_CREATE_VELLERY = "Failed to create vellery directory";
inline constexpr std::string_view MSG_CREATE_TRACKED = "Failed to create psyche directory";
inline constexpr std::string_view MSG_KIV_HOME_SEGMENT =
    "KIV_HOME has a name that ends in a space or a dot";
inline constexpr std::string_view MSG_KIV_HOME_TILDE =
    "KIV_HOME starts with \"~\", which nothing expanded";
inline constexpr std::string_view MSG_KIV_HOME_CONTROL = "KIV_HOME holds a control character";
inline constexpr std::string_view MSG_KIV_HOME_RELATIVE =
    "KIV_HOME is a relative path, which would name another home in every directory";

// H: KIV_HOME when set, Unicode and non-empty; otherwise the platform default (Windows:
// LOCALAPPDATA/kiv, else USERPROFILE/AppData/Local/kiv; elsewhere: XDG_DATA_HOME/kiv, else
// HOME/.local/share/kiv). Created with its parents when missing. On Windows a KIV_HOME with a
// segment_ending_in_space_or_dot is fatal (MSG_KIV_HOME_SEGMENT, the cause names the segment)
// before anything is created; everywhere a KIV_HOME that starts with "~" (MSG_KIV_HOME_TILDE),
// holds a control character (MSG_KIV_HOME_CONTROL) or is not an absolute path
// (MSG_KIV_HOME_RELATIVE; on Windows that takes a drive or share and a root) is fatal the same
// way, the cause quoting the value.
std::filesystem::path home_dir();
// The default home when KIV_HOME gives none, by the rules of each platform, not yet created.
// home_dir uses the one of the platform it runs on; both exist everywhere so both can be tested.
std::filesystem::path windows_default_home();
std::filesystem::path posix_default_home();
// The first segment of `path_text` (split at "/" and "\\") that ends in a space or a dot, "."
// and ".." aside; nothing when there is none.
std::optional<std::string_view> segment_ending_in_space_or_dot(std::string_view path_text);
// H/vellery, created when missing.
std::filesystem::path vellery_dir();
// H/psyches/tracked, created when missing.
std::filesystem::path tracked_dir();
// The same path, nothing created below H: for callers that only look.
std::filesystem::path tracked_dir_path();
// H/psyches/tracked/agents/<id>; only tracked_dir is created. The id is not checked here.
std::filesystem::path agent_worktree_dir(std::string_view id);
// H/psyches/tracked/projects/<name>; only tracked_dir is created.
std::filesystem::path project_worktree_dir(std::string_view name);
// H/vellery/<id>/info.json; only vellery_dir is created.
std::filesystem::path legacy_info_path(std::string_view id);

// Text of a path for warnings: lossy UTF-8, backslashes turned into slashes, and the
// extended-length prefix "//?/" removed.
std::string display_path(const std::filesystem::path& path);

}  // namespace vell::vellery
