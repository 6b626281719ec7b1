/*
 * Prepares a home directory and a process request for running the tool, and inspects what sync
 * work would leave behind. A test first fills the home with write_assistant_settings, then passes
 * the same home to tool_command and adds arguments, input and a limit itself. After the run, the
 * remaining functions look for traces in the error text, in git's remotes and in the git
 * directory.
 */
#include "sync_noop/fixtures.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::test {

std::filesystem::path tool_path_native() {
    return std::filesystem::path(TOOL_PATH_FWD).make_preferred();
}

// The path is spliced in unescaped, so a backslash or quote in it would corrupt the JSON. For
// C:/b/vell the result is {"env":{"VELL":"C:/b/vell","LIVE":"C:/b/vell live"},"hooks":{}}.
std::string assistant_settings_text(std::string_view tool_path_fwd) {
    std::string text = R"({"env":{"VELL":")";
    text += tool_path_fwd;
    text += R"(","LIVE":")";
    text += tool_path_fwd;
    text += R"( live"},"hooks":{}})";
    return text;
}

void write_assistant_settings(const std::filesystem::path& home) {
    const auto dir = home / ASSISTANT_DIR_NAME;
    std::error_code error;
    // A directory that already exists is not an error here, so the same home can be prepared
    // twice.
    std::filesystem::create_directories(dir, error);
    ASSERT_FALSE(error) << "cannot create " << dir << ": " << error.message();

    auto settings =
        platform::write_file(dir / ASSISTANT_SETTINGS_NAME, assistant_settings_text(TOOL_PATH_FWD));
    ASSERT_TRUE(settings.has_value())
        << "cannot write " << ASSISTANT_SETTINGS_NAME << ": " << settings.error().message();

    auto ids = platform::write_file(dir / LIVE_AGENT_IDS_NAME, LIVE_AGENT_IDS_TEXT);
    ASSERT_TRUE(ids.has_value()) << "cannot write " << LIVE_AGENT_IDS_NAME << ": "
                                 << ids.error().message();
}

platform::ProcessRequest tool_command(const std::filesystem::path& home) {
    platform::ProcessRequest child;
    child.program = platform::path_text_lossy(tool_path_native());
    const auto home_text = platform::path_text_lossy(home);
    child.env = {
        {"HOME", home_text},
        {"USERPROFILE", home_text},
        {"KIV_HOME", platform::path_text_lossy(home / TOOL_HOME_NAME)},
        {"KIV_TRACE", std::nullopt},
    };
    return child;
}

std::string list_remotes(const std::filesystem::path& dir) {
    const auto result = git_in(dir, {"remote"});
    const auto text = platform::decode_utf8_lossy(result.out);
    return std::string(platform::trim_unicode_whitespace(text));
}

bool stderr_has_sync_marker(std::string_view text) {
    for (auto marker : SYNC_MARKERS) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& worktree) {
    std::error_code error;
    // An ordinary checkout has a .git directory and ends here; the error_code overload makes a
    // missing entry return false instead of throwing.
    if (!std::filesystem::is_regular_file(worktree / ".git", error)) return std::nullopt;
    const auto text = platform::read_file(worktree / ".git");
    if (!text) return std::nullopt;
    constexpr std::string_view PREFIX = "gitdir:";
    // Without a newline, find gives npos and substr keeps the whole text.
    const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
    const auto line = platform::trim_unicode_whitespace(first);
    if (!line.starts_with(PREFIX)) return std::nullopt;
    const auto named =
        platform::path_from_text(platform::trim_unicode_whitespace(line.substr(PREFIX.size())));
    // With "gitdir: ../r/.git/worktrees/a" the name is relative, so the result is
    // worktree/../r/.git/worktrees/a.
    return named.is_absolute() ? named : worktree / named;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace vell::test
