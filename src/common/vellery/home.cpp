#include "common/vellery/home.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "platform/env.hpp"
#include "platform/fatal_error.hpp"
#include "platform/fs.hpp"

namespace vell::vellery {

namespace fs = std::filesystem;

namespace {

// The value of a variable when it is set, valid Unicode and not empty. An empty value is told
// apart from a missing one only where a rule needs it, so this reports it as not present.
std::expected<std::string, platform::EnvError> usable_env(std::string_view name) {
    auto value = platform::env_var(name);
    if (value && value->empty()) return std::unexpected(platform::EnvError::NotPresent);
    return value;
}

// Anything already at the path counts, even a regular file: the caller's first file operation
// under it fails there with a clearer error than a refusal here would give.
// A private directory (the home: it holds the settings and every agent's files) is created
// readable by its owner only; the directories above it are created as any other.
void ensure_dir(const fs::path& path, std::string_view message, bool private_dir = false) {
    if (platform::metadata(path)) return;
    std::error_code error;
    if (private_dir) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
        if (!error) {
            auto created = platform::create_private_directory(path);
            if (!created) error = created.error();
        }
    } else {
        fs::create_directories(path, error);
    }
    if (!error) return;
    // Another process may have created it in the meantime; that is not a failure.
    std::error_code probe;
    if (fs::is_directory(path, probe)) return;
    throw platform::FatalError(std::string(message), platform::error_text(error));
}

// Windows drops trailing spaces and dots from every name it opens, so a KIV_HOME of "C:\kiv "
// (cmd's `set` keeps a space typed before "&&") would quietly be the home "C:\kiv", another
// directory than the one given. Elsewhere such a name is an ordinary one, kept as given, and a
// home already there must keep working; the home's path is not part of what peers sync.
#ifdef _WIN32
constexpr bool NAMES_LOSE_TRAILING_SPACES_AND_DOTS = true;
#else
constexpr bool NAMES_LOSE_TRAILING_SPACES_AND_DOTS = false;
#endif

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The value as the message shows it: quoted, with every control character as an escape, so the
// message can neither run over lines nor steer a terminal.
std::string shown_value(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 0xFu];
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A "~" is the shell's to expand, and a file that sets the variable (an IDE's environment, a
// service unit) leaves it as it is: the home would then be a directory named "~" below whatever
// directory vell runs in, a new store with the record in every project. A control character is
// a paste or a quoting gone wrong, never a directory anyone meant.
void refuse_unmeant_home(std::string_view value) {
    if (value.starts_with('~')) {
        throw platform::FatalError(std::string(MSG_KIV_HOME_TILDE), shown_value(value));
    }
    if (has_control_character(value)) {
        throw platform::FatalError(std::string(MSG_KIV_HOME_CONTROL), shown_value(value));
    }
}

}  // namespace

std::optional<std::string_view> segment_ending_in_space_or_dot(std::string_view path_text) {
    while (!path_text.empty()) {
        const auto end = path_text.find_first_of("/\\");
        const auto segment = path_text.substr(0, end);
        path_text = end == std::string_view::npos ? std::string_view() : path_text.substr(end + 1);
        if (segment == "." || segment == "..") continue;
        if (segment.ends_with(' ') || segment.ends_with('.')) return segment;
    }
    return std::nullopt;
}

fs::path windows_default_home() {
    if (auto local = usable_env("LOCALAPPDATA")) {
        return platform::path_from_text(*local) / DEFAULT_HOME_NAME;
    }
    // An empty USERPROFILE is taken as given: the home then lies relative to the working
    // directory, which is odd but is what the value says.
    auto profile = platform::env_var("USERPROFILE");
    if (!profile) {
        throw platform::FatalError(std::string(MSG_NO_WINDOWS_HOME),
                                   std::string(platform::describe(profile.error())));
    }
    return platform::path_from_text(*profile) / "AppData" / "Local" / DEFAULT_HOME_NAME;
}

fs::path posix_default_home() {
    if (auto data = usable_env("XDG_DATA_HOME")) {
        return platform::path_from_text(*data) / DEFAULT_HOME_NAME;
    }
    auto home = usable_env("HOME");
    if (!home) {
        throw platform::FatalError(std::string(MSG_NO_POSIX_HOME),
                                   std::string(platform::describe(home.error())));
    }
    return platform::path_from_text(*home) / ".local" / "share" / DEFAULT_HOME_NAME;
}

fs::path home_dir() {
    if (auto explicit_home = usable_env(HOME_ENV)) {
        refuse_unmeant_home(*explicit_home);
        if (NAMES_LOSE_TRAILING_SPACES_AND_DOTS) {
            if (auto segment = segment_ending_in_space_or_dot(*explicit_home)) {
                throw platform::FatalError(std::string(MSG_KIV_HOME_SEGMENT),
                                           "\"" + std::string(*segment) +
                                               "\" (Windows drops a name's trailing spaces and "
                                               "dots, so it would be another directory)");
            }
        }
        auto home = platform::path_from_text(*explicit_home);
        // For the reason "~" is refused: each working directory would get a store of its own.
        if (!home.is_absolute()) {
            throw platform::FatalError(std::string(MSG_KIV_HOME_RELATIVE),
                                       shown_value(*explicit_home));
        }
        ensure_dir(home, MSG_CREATE_KIV_HOME, /*private_dir=*/true);
        return home;
    }
#ifdef _WIN32
    auto home = windows_default_home();
#else
    auto home = posix_default_home();
#endif
    ensure_dir(home, MSG_CREATE_DEFAULT_HOME, /*private_dir=*/true);
    return home;
}

fs::path vellery_dir() {
    auto dir = home_dir() / "vellery";
    ensure_dir(dir, MSG_CREATE_VELLERY);
    return dir;
}

fs::path tracked_dir_path() {
    return home_dir() / "psyches" / "tracked";
}

fs::path tracked_dir() {
    auto dir = tracked_dir_path();
    ensure_dir(dir, MSG_CREATE_TRACKED);
    return dir;
}

fs::path agent_worktree_dir(std::string_view id) {
    return tracked_dir() / "agents" / platform::path_from_text(id);
}

fs::path project_worktree_dir(std::string_view name) {
    return tracked_dir() / "projects" / platform::path_from_text(name);
}

fs::path legacy_info_path(std::string_view id) {
    return vellery_dir() / platform::path_from_text(id) / "info.json";
}

std::string display_path(const fs::path& path) {
    std::string text = platform::path_text_lossy(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    constexpr std::string_view EXTENDED_PREFIX = "//?/";
    if (text.starts_with(EXTENDED_PREFIX)) text.erase(0, EXTENDED_PREFIX.size());
    return text;
}

}  // namespace vell::vellery
