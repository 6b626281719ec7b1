// Saving the sync record where the user lacks access. As root every file is readable and every
// directory writable, so these cases run vell as the unprivileged user "nobody".

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/support/temp_dir.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "sync_noop/fixtures.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* OTHER_MEMBERS = "{\"a\": 1}";

struct Nobody {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Only root can hand a process to another user; elsewhere the library tests cover the cases.
std::optional<Nobody> nobody() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) return std::nullopt;
    platform::ProcessRequest probe;
    probe.program = "setpriv";
    probe.args = {"--version"};
    auto ran = platform::run_process(probe);
    if (!ran || !ran->succeeded()) return std::nullopt;
    return Nobody{entry->pw_uid, entry->pw_gid};
}

platform::ProcessResult enable_as(const Nobody& user, const fs::path& home) {
    platform::ProcessRequest request;
    request.program = "setpriv";
    request.args = {"--reuid=" + std::to_string(user.uid),
                    "--regid=" + std::to_string(user.gid),
                    "--clear-groups",
                    tool_path_native().string(),
                    "sync",
                    "enable",
                    "file:///r"};
    request.env = {{"KIV_HOME", home.string()}};
    request.limit = 60s;
    auto result = platform::run_process(request);
    if (result) return *result;
    ADD_FAILURE() << "cannot start setpriv";
    platform::ProcessResult failed;
    failed.exit_code = -1;
    return failed;
}

void give(const fs::path& path, const Nobody& user, fs::perms mode) {
    ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0) << path;
    fs::permissions(path, mode);
}

TEST(UnprivilegedSave, UnreadableSettingsAreMovedAsideNotDestroyed) {
    const auto user = nobody();
    if (!user) GTEST_SKIP() << "needs root, setpriv and the user nobody";
    const TempDir dir;
    const auto home = dir / "home";
    fs::create_directory(home);
    give(home, *user, fs::perms::owner_all);
    const auto file = home / "settings.json";
    ASSERT_TRUE(platform::write_file(file, OTHER_MEMBERS).has_value());
    give(file, *user, fs::perms::owner_write);

    const auto result = enable_as(*user, home);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto saved = vellery::parse_settings_text(platform::read_file(file).value_or(""));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->state, vellery::SyncState::Enabled);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().filename().string().starts_with("settings.json.bak-")) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(platform::read_file(kept[0]).value_or(""), OTHER_MEMBERS);
}

TEST(UnprivilegedSave, WritableFileInADirectoryThatTakesNoNewFilesIsWrittenInPlace) {
    const auto user = nobody();
    if (!user) GTEST_SKIP() << "needs root, setpriv and the user nobody";
    const TempDir dir;
    const auto home = dir / "home";
    fs::create_directory(home);  // root's, so nobody cannot create the temporary file there
    const auto file = home / "settings.json";
    ASSERT_TRUE(platform::write_file(file, OTHER_MEMBERS).has_value());
    give(file, *user, fs::perms::owner_read | fs::perms::owner_write);

    const auto result = enable_as(*user, home);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto text = platform::read_file(file).value_or("");
    const auto saved = vellery::parse_settings_text(text);
    ASSERT_TRUE(saved.has_value()) << text;
    EXPECT_EQ(saved->state, vellery::SyncState::Enabled);
    EXPECT_EQ(text.rfind("{\n  \"a\": 1,\n  \"sync\": {", 0), 0u) << text;
}

}  // namespace
}  // namespace vell::test
#endif
