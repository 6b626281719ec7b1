// The regression fixtures themselves: a marker scan that missed a marker, or an assistant
// settings file off by one byte, would let the regression tests pass for the wrong reason.

#include "sync_noop/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/fs.hpp"

namespace vell::test {
namespace {

TEST(SyncMarkers, ScanIsCaseSensitiveSubstringSearch) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    // Near misses stand beside hits: "FAILING" counts but "failing" does not, "rebased" counts but
    // "Rebase" does not, and "sync_pull" with an underscore is not "sync-pull". The line with
    // capitals shows that no marker is matched regardless of case.
    const Case cases[] = {
        {"", false},
        {"tracked: created seed\n", false},
        {"Successfully rebased and updated refs/heads/a-vintu.\n", true},
        {"Rebase\n", false},
        {"failing\n", false},
        {"sync FAILING since yesterday\n", true},
        {"vell sync-pull --agent vintu\n", true},
        {"From /tmp/r\n * fetch origin\n", true},
        {"To /tmp/r\n   push origin a-vintu\n", true},
        {"running git fetch\n", true},
        {"running git push\n", true},
        {"reason: remote-404\n", true},
        {"Fetch Origin, Push Origin, GIT FETCH\n", false},
        {"sync_pull\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stderr_has_sync_marker(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(SyncMarkers, EveryMarkerIsFoundOnItsOwn) {
    // Runs over the list itself, so a marker added later is covered without a change here. The
    // text on both sides makes sure the scan does not only look at the start or the end.
    for (auto marker : SYNC_MARKERS) {
        EXPECT_TRUE(stderr_has_sync_marker("before " + std::string(marker) + " after")) << marker;
    }
}

TEST(AssistantSettings, FilesHoldTheExactBytes) {
    const TempDir home;
    // A fatal assertion inside the helper only returns from the helper; the wrapper ends this test
    // as well.
    ASSERT_NO_FATAL_FAILURE(write_assistant_settings(home.path()));

    const auto settings = platform::read_file(home / ".claude" / "settings.json");
    ASSERT_TRUE(settings.has_value());
    const std::string p(TOOL_PATH_FWD);
    // The text is spelled out instead of calling assistant_settings_text, so a mistake in that
    // function can't hide by appearing on both sides.
    EXPECT_EQ(*settings,
              "{\"env\":{\"VELL\":\"" + p + "\",\"LIVE\":\"" + p + " live\"},\"hooks\":{}}");

    const auto ids = platform::read_file(home / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, "{\"ids\":[],\"last_used\":\"\"}");
    EXPECT_EQ(ids->size(), 25u);
}

TEST(AssistantSettings, RewritingReplacesEarlierFiles) {
    const TempDir home;
    std::filesystem::create_directories(home / ".claude");
    // The old content is 4097 bytes, longer than the new text for any ordinary path, so a write
    // that failed to truncate would leave a tail of x's behind.
    ASSERT_TRUE(
        platform::write_file(home / ".claude" / "settings.json", std::string(4096, 'x') + "\n")
            .has_value());
    ASSERT_NO_FATAL_FAILURE(write_assistant_settings(home.path()));
    const auto settings = platform::read_file(home / ".claude" / "settings.json");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(*settings, assistant_settings_text(TOOL_PATH_FWD));
}

TEST(AssistantSettings, PathIsSubstitutedWithoutEscaping) {
    // The path goes into the JSON as it is. A space does no harm, but a quote or backslash would
    // change the JSON, which is why the callers pass the path with forward slashes.
    EXPECT_EQ(assistant_settings_text("C:/a b/vell.exe"),
              R"({"env":{"VELL":"C:/a b/vell.exe","LIVE":"C:/a b/vell.exe live"},"hooks":{}})");
}

TEST(ToolCommand, PointsTheToolAtTheThrowAwayHome) {
    const TempDir home;
    const auto child = tool_command(home.path());
    EXPECT_EQ(platform::path_from_text(child.program), tool_path_native());
    // make_preferred turns the slashes into backslashes on Windows and changes nothing on POSIX
    // systems.
    EXPECT_EQ(tool_path_native(), std::filesystem::path(TOOL_PATH_FWD).make_preferred());
    EXPECT_TRUE(child.args.empty());
    EXPECT_EQ(child.stdin_mode, platform::StdinMode::Null);
    // No time limit is preset, so a caller that needs one has to set it.
    EXPECT_FALSE(child.limit.has_value());

    const auto home_text = platform::path_text_lossy(home.path());
    // HOME and USERPROFILE both point at the temporary directory, since which one a program
    // consults depends on the platform. A nullopt value stands for a variable to be removed, not
    // one set to empty.
    const decltype(child.env) expected = {
        {"HOME", home_text},
        {"USERPROFILE", home_text},
        {"KIV_HOME", platform::path_text_lossy(home / ".kiv")},
        {"KIV_TRACE", std::nullopt},
    };
    EXPECT_EQ(child.env, expected);
}

// The child must not see KIV_TRACE even when the test process has it.
TEST(ToolCommand, ChildSeesTheHomeAndNoTrace) {
    // The environment is shared by the whole process. The lock is declared before the guard, so it
    // is destroyed after it and covers the guard's whole lifetime.
    const auto lock = serial_lock("");
    const TempDir home;
    const EnvGuard trace("KIV_TRACE", "1");
    auto child = tool_command(home.path());
    // The child helper prints each variable as it sees it.
    child.program = CHILD_HELPER_PATH;
    // Each "env NAME" pair yields one line of output, so the expected text below has four lines in
    // this order, ending in <unset> for KIV_TRACE.
    child.args = {"env", "HOME", "env", "USERPROFILE", "env", "KIV_HOME", "env", "KIV_TRACE"};
    const auto result = platform::run_process(child);
    ASSERT_TRUE(result.has_value());
    const auto home_text = platform::path_text_lossy(home.path());
    EXPECT_EQ(result->out, home_text + "\n" + home_text + "\n" +
                               platform::path_text_lossy(home / ".kiv") + "\n<unset>\n");
}

TEST(ListRemotes, EmptyWithoutRemotesAndTrimmedWithOne) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir repo;
    ASSERT_EQ(git_in(repo.path(), {"init", "-q"}).exit_code, 0);
    EXPECT_EQ(list_remotes(repo.path()), "");

    // Adding a remote only writes configuration, so the path does not have to exist.
    ASSERT_EQ(git_in(repo.path(), {"remote", "add", "origin", "/nowhere"}).exit_code, 0);
    EXPECT_EQ(list_remotes(repo.path()), "origin");

    ASSERT_EQ(git_in(repo.path(), {"remote", "add", "backup", "/elsewhere"}).exit_code, 0);
    // git lists remotes by name, not in the order they were added. The newline between them stays;
    // only the one at the end is trimmed.
    EXPECT_EQ(list_remotes(repo.path()), "backup\norigin");
}

TEST(ListRemotes, NotARepositoryGivesTheEmptyText) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir plain;
    // The failure of git is not reported, so a caller can't tell a directory that is no repository
    // from one without remotes.
    EXPECT_EQ(list_remotes(plain.path()), "");
}

// The rebase-state checks of the regression tests look here as well as under W/.git.
TEST(OwnGitDir, IsTheDirectoryALinkedWorktreesGitFileNames) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir dir;
    // Bare, so the seed has no .git entry of its own; the nullopt check further down relies on
    // that.
    ASSERT_EQ(git_in(dir.path(), {"init", "-q", "--bare", "seed"}).exit_code, 0);
    const auto seed = dir / "seed";
    // commit-tree makes a commit without an index or a checkout, which a bare repository lacks.
    // The identity is passed with -c, so the test does not depend on the user's git configuration.
    const auto commit =
        git_in(seed, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit-tree",
                      "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "seed"})
            .out;
    // git ends its output with a newline, which has to be cut off before the hash can serve as an
    // argument.
    ASSERT_EQ(git_in(seed, {"update-ref", "refs/heads/main", commit.substr(0, commit.find('\n'))})
                  .exit_code,
              0);
    ASSERT_EQ(git_in(seed, {"worktree", "add", "-q", "../wt", "-b", "a-x", "main"}).exit_code, 0);
    const auto own = own_git_dir(dir / "wt");
    ASSERT_TRUE(own.has_value());
    const auto told = git_in(dir / "wt", {"rev-parse", "--absolute-git-dir"}).out;
    // git's own answer is the reference. equivalent compares the directories rather than their
    // spelling, which may differ, for instance when the temporary directory is reached through a
    // link.
    EXPECT_TRUE(std::filesystem::equivalent(*own, told.substr(0, told.find('\n'))));

    EXPECT_EQ(own_git_dir(seed), std::nullopt);  // no .git at all
    std::filesystem::create_directories(dir / "plain" / ".git");
    EXPECT_EQ(own_git_dir(dir / "plain"), std::nullopt);  // a .git directory is looked at as is
}

TEST(EntryExists, AnyKindOfEntryCounts) {
    const TempDir dir;
    EXPECT_FALSE(entry_exists(dir / "missing"));
    // A missing parent gives a plain false as well, not an error.
    EXPECT_FALSE(entry_exists(dir / "missing" / "below"));
    std::filesystem::create_directory(dir / "d");
    EXPECT_TRUE(entry_exists(dir / "d"));
    ASSERT_TRUE(platform::write_file(dir / "f", "x").has_value());
    EXPECT_TRUE(entry_exists(dir / "f"));
    // Below a regular file nothing can exist (a worktree's ".git" is such a file).
    EXPECT_FALSE(entry_exists(dir / "f" / "rebase-merge"));
    std::error_code no_links;
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling", no_links);
    // The link check comes last, so that skipping it loses none of the checks above.
    if (no_links) GTEST_SKIP() << "the rest passed; no symbolic links here: " << no_links.message();
    // std::filesystem::exists would follow the link and say no; here the link itself counts as an
    // entry.
    EXPECT_TRUE(entry_exists(dir / "dangling"));
}

}  // namespace
}  // namespace vell::test
