#include "common/git/store_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>

#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/fs.hpp"

namespace vell::git {
namespace {

using namespace std::chrono_literals;

struct FormCase {
    const char* name;
    StoreError error;
    std::string display;
    std::string debug;
};

TEST(StoreError, DisplayAndDebugForms) {
    const FormCase cases[] = {
        {"git unavailable", StoreError::git_unavailable(),
         "git unavailable \xE2\x80\x94 tracked-dir not versioned", "GitUnavailable"},
        {"git failed keeps the text as is", StoreError::git_failed("fatal: x\n"),
         "git failed: fatal: x\n", "GitFailed(\"fatal: x\\n\")"},
        {"git failed with nothing on standard error", StoreError::git_failed(""),
         "git failed: ", "GitFailed(\"\")"},
        {"time-out", StoreError::git_failed("git timed out"), "git failed: git timed out",
         "GitFailed(\"git timed out\")"},
        {"invalid id is quoted", StoreError::invalid_id("a b\"c"),
         "invalid id: \"a b\\\"c\" (must match [A-Za-z0-9_-]+)", "InvalidId(\"a b\\\"c\")"},
        {"worktree add failed keeps the text as is",
         StoreError::worktree_failed("fatal: 'x' already exists\n"),
         "worktree add failed: fatal: 'x' already exists\n",
         "WorktreeFailed(\"fatal: 'x' already exists\\n\")"},
        {"invalid trigger is quoted", StoreError::invalid_trigger("boot\n"),
         "invalid trigger: \"boot\\n\" (must be one of boot|pulse|commune|signoff)",
         "InvalidTrigger(\"boot\\n\")"},
        {"invalid path is quoted", StoreError::invalid_path("../a\"b"),
         "invalid path: \"../a\\\"b\" (must be a relative path inside the worktree)",
         "InvalidPath(\"../a\\\"b\")"},
        {"nothing to commit", StoreError::nothing_to_commit(), "nothing to commit",
         "NothingToCommit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        std::ostringstream shown;
        shown << c.error;
        EXPECT_EQ(shown.str(), c.display);
        EXPECT_EQ(testing::PrintToString(c.error), c.debug);
    }
}

TEST(StoreError, GitUnavailableTextIsFortyFiveBytesWithAnEmDash) {
    const auto text = StoreError::git_unavailable().display();
    EXPECT_EQ(text.size(), 45u);
    EXPECT_NE(text.find("\xE2\x80\x94"), std::string::npos);
    EXPECT_EQ(GIT_UNAVAILABLE_WARNING, "WARNING: " + text + " (commune/signoff still functional)");
}

TEST(StoreError, IoCarriesTheOperatingSystemDescription) {
    const auto code = std::error_code(ENOENT, std::system_category());
    const auto error = StoreError::io_error(code);
    const auto description = platform::error_text(code);
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(error.display(), "io error: " + description);
    EXPECT_EQ(error.debug(),
              "Io(" + std::to_string(ENOENT) + ", " + quoted_form(description) + ")");
}

TEST(StoreError, QuotedFormEscapes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain-id_9", "\"plain-id_9\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1b\x1f", "\"\\u{1}\\u{1b}\\u{1f}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"c1 \xC2\x85\xC2\x9F", "\"c1 \\u{85}\\u{9f}\""},  // NEXT LINE, APPLICATION PROGRAM COMMAND
        // Invisible or direction-changing characters: Zs but the space, Cf, Zl, Zp.
        {"\xC2\xA0nbsp", "\"\\u{a0}nbsp\""},
        {"a\xE2\x80\x8B"
         "b",
         "\"a\\u{200b}b\""},                                      // ZERO WIDTH SPACE
        {"evil\xE2\x80\xAEtxt.exe", "\"evil\\u{202e}txt.exe\""},  // RIGHT-TO-LEFT OVERRIDE
        {"l\xE2\x80\xA8p\xE2\x80\xA9", "\"l\\u{2028}p\\u{2029}\""},
        {"\xEF\xBB\xBF"
         "bom",
         "\"\\u{feff}bom\""},
        {"soft\xC2\xADhyphen", "\"soft\\u{ad}hyphen\""},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         "\"\\u{1680}\\u{2000}\\u{200a}\\u{202f}\\u{205f}\\u{3000}\""},
        {"\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C", "\"\\u{2066}\\u{2069}\\u{61c}\""},
        {"tag\xF3\xA0\x81\x81", "\"tag\\u{e0041}\""},
        {"\xF0\x9D\x85\xB3", "\"\\u{1d173}\""},
        // Kept: the plain space, a dash, a combining accent, an unassigned neighbour (U+2065).
        {"a b\xE2\x80\x90"
         "e\xCC\x81\xE2\x81\xA5",
         "\"a b\xE2\x80\x90"
         "e\xCC\x81\xE2\x81\xA5\""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_form(c.text), c.quoted) << testing::PrintToString(c.text);
    }
}

// git 2.39's "worktree add" error has a line feed inside: quoted in a warning, it becomes a space.
TEST(StoreError, OneLineTurnsInnerLineBreaksIntoSpaces) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"fatal: x\n", "fatal: x"},
        {"Preparing worktree\nfatal: '../a' already exists\n",
         "Preparing worktree fatal: '../a' already exists"},
        {"a\r\nb\rc\r\n\n", "a b c"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(one_line(text), line) << text;
}

TEST(StoreError, ConversionOfRunErrors) {
    // SpawnFailed is covered together with its warning in the runner tests.
    EXPECT_EQ(to_store_error(GitRunError::timeout()), StoreError::git_failed("git timed out"));
    EXPECT_EQ(to_store_error(GitRunError::interrupted()),
              StoreError::git_failed("git interrupted"));
    EXPECT_EQ(to_store_error(GitRunError::non_zero("fatal: a\n")),
              StoreError::git_failed("fatal: a\n"));
    EXPECT_EQ(to_store_error(GitRunError::non_zero("")), StoreError::git_failed(""));
    const auto code = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(to_store_error(GitRunError::io_error(code)), StoreError::io_error(code));
}

TEST(StoreError, CommitIdentityNeedsNoUserLevelIdentity) {
    auto lock = test::serial_lock();
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    test::TempDir home;
    // No global or system configuration to fall back on.
    test::EnvGuard no_home("HOME", home.path().string());
    test::EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    test::EnvGuard no_system("GIT_CONFIG_NOSYSTEM", "1");
    test::EnvGuard no_email("EMAIL", std::nullopt);
    const auto repo = home / "repo.git";
    ASSERT_EQ(test::git_in(home.path(), {"init", "-q", "--bare", "repo.git"}).exit_code, 0);
    std::vector<std::string> args = {"-C", repo.string()};
    for (const auto& arg : commit_identity_args()) args.push_back(arg);
    for (const char* arg : {"commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "x"}) {
        args.emplace_back(arg);
    }
    auto commit = run_git(args, std::nullopt, 5s);
    ASSERT_TRUE(commit.has_value()) << debug_form(commit.error());
    auto shown = test::git_in(repo, {"cat-file", "-p", *commit});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string person = "kiv-bootstrap <" + std::string(COMMIT_USER_EMAIL) + ">";
    EXPECT_NE(shown.out.find("\nauthor " + person + " "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\ncommitter " + person + " "), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace vell::git
