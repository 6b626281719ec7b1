/*
 * Checks that an unfinished rebase in a worktree is noticed and aborted, whether .git is a
 * directory or a file pointing to a git directory elsewhere. A test shapes .git and the rebase
 * entries on disk, then asks gitdir_has_rebase_state, recover_rebase_state or both. Besides the
 * returned bool, the tests watch the git calls the fake records and the recovered_aborts count in
 * the settings record. Since the fake fails its calls, the expected counts also show that an abort
 * is counted even when git reports failure.
 */
#include "common/sync/rebase_recovery.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent_repos.hpp"
#include "common/support/cwd_guard.hpp"
#include "common/support/fake_git.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using test::CurrentDirGuard;

using test::FakeGit;

// Replaces every "{P}" of the template with `path`.
std::string fill(std::string text, const std::string& path) {
    // The search starts again from the front after a replacement, so `path` must not itself
    // contain "{P}". The 3 is the placeholder's length; a text without it comes back unchanged.
    for (auto pos = text.find("{P}"); pos != std::string::npos; pos = text.find("{P}")) {
        text.replace(pos, 3, path);
    }
    return text;
}

// A worktree directory whose .git is whatever the test writes; git itself is a recorder that
// fails, so every process the recovery starts is seen.
class RebaseRecovery : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(worktree_);
        std::filesystem::create_directories(gitdir_);
    }

    void write_git_file(const std::string& text) {
        ASSERT_TRUE(platform::write_file(worktree_ / ".git", text).has_value());
    }

    // Shaped like the fake's list of calls, with one inner list of arguments per process and no
    // program name.
    std::vector<std::vector<std::string>> abort_call() const {
        return {{"-C", worktree_.string(), "rebase", "--abort"}};
    }

    // Must stay declared before worktree_ and gitdir_, whose initialisers call repos_.root().
    test::AgentRepos repos_;
    FakeGit fake_{FakeGit::RECORD_AND_FAIL};
    std::filesystem::path worktree_ = repos_.root() / "wt";
    std::filesystem::path gitdir_ = repos_.root() / "seed.git" / "worktrees" / "wt";
};

TEST_F(RebaseRecovery, NothingInProgressStartsNothingAndWritesNothing) {
    std::filesystem::create_directories(worktree_ / ".git");
    EXPECT_FALSE(recover_rebase_state(worktree_));
    // The directory has to go before a file of the same name can be written in its place.
    std::filesystem::remove_all(worktree_ / ".git");
    write_git_file("gitdir: " + gitdir_.string() + "\n");
    EXPECT_FALSE(recover_rebase_state(worktree_));
    EXPECT_TRUE(fake_.invocations().empty());
    EXPECT_EQ(repos_.settings_bytes(), std::nullopt);
}

TEST_F(RebaseRecovery, GitDirectoryWithRebaseStateIsFoundWithoutReadingAFile) {
    for (const char* entry : {"rebase-apply", "rebase-merge"}) {
        SCOPED_TRACE(entry);
        // A fresh directory per entry keeps rebase-apply from answering for rebase-merge. The fake
        // and the record are shared, so the totals after the loop are 2.
        test::TempDir temp;
        const auto wt = temp / "wt";
        std::filesystem::create_directories(wt / ".git" / entry);
        EXPECT_TRUE(recover_rebase_state(wt));
        // A .git directory is not this function's concern: it follows a .git file, while the
        // recovery also looks into the directory itself.
        EXPECT_FALSE(gitdir_has_rebase_state(wt));
    }
    EXPECT_EQ(fake_.invocations().size(), 2u);
    EXPECT_EQ(repos_.record().recovered_aborts, 2u);
}

TEST_F(RebaseRecovery, GitFileNamingAGitDirectoryWithRebaseState) {
    struct Case {
        const char* name;
        std::string git_file;
        const char* state;  // entry created in the named git directory, if any
        bool found;
    };
    const Case cases[] = {
        {"plain line", "gitdir: {P}\n", "rebase-merge", true},
        {"only rebase-apply", "gitdir: {P}\n", "rebase-apply", true},
        {"carriage return line feed", "gitdir: {P}\r\n", "rebase-merge", true},
        {"spaces around the path", "  gitdir:   {P}  \r\n", "rebase-merge", true},
        {"no space after the colon", "gitdir:{P}", "rebase-apply", true},
        {"later line, no final line feed", "something else\r\ngitdir: {P}", "rebase-merge", true},
        {"state as a plain file", "gitdir: {P}\n", "file", true},
        {"no rebase state", "gitdir: {P}\n", nullptr, false},
        {"no gitdir line", "worktree: {P}\n", "rebase-merge", false},
        {"case matters", "GitDir: {P}\n", "rebase-merge", false},
        {"empty file", "", "rebase-merge", false},
    };
    std::uint32_t expected_aborts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, or a rebase entry left by the case before would be found again.
        std::filesystem::remove_all(gitdir_);
        std::filesystem::create_directories(gitdir_);
        // An empty plain file named rebase-merge counts as well: what matters is that the entry
        // exists, not its kind.
        if (c.state && std::string_view(c.state) == "file") {
            ASSERT_TRUE(platform::write_file(gitdir_ / "rebase-merge", "").has_value());
        } else if (c.state) {
            std::filesystem::create_directory(gitdir_ / c.state);
        }
        write_git_file(fill(c.git_file, gitdir_.string()));
        EXPECT_EQ(gitdir_has_rebase_state(worktree_), c.found);
        // The fake's list grows over the whole table, so a case is judged by what it adds: one
        // abort when state is found, nothing otherwise.
        const auto calls_before = fake_.invocations().size();
        EXPECT_EQ(recover_rebase_state(worktree_), c.found);
        const auto calls = fake_.invocations();
        if (c.found) {
            ++expected_aborts;
            ASSERT_EQ(calls.size(), calls_before + 1);
            EXPECT_EQ(calls.back(), abort_call()[0]);
        } else {
            EXPECT_EQ(calls.size(), calls_before);
        }
        EXPECT_EQ(repos_.record().recovered_aborts, expected_aborts);
    }
}

TEST_F(RebaseRecovery, DanglingLinkIsNoRebaseState) {
    std::error_code no_links;
    // The link's target does not exist, so the entry is there but leads nowhere. The error_code
    // overload reports a refusal instead of throwing, which lets the test skip.
    std::filesystem::create_directory_symlink(repos_.root() / "gone", gitdir_ / "rebase-merge",
                                              no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
    write_git_file("gitdir: " + gitdir_.string() + "\n");
    EXPECT_FALSE(gitdir_has_rebase_state(worktree_));
    EXPECT_FALSE(recover_rebase_state(worktree_));
}

TEST_F(RebaseRecovery, UnreadableOrInvalidGitFileIsNoRebaseState) {
    std::filesystem::create_directory(gitdir_ / "rebase-merge");
    // The gitdir line is well formed and names a directory with rebase state; the byte 0xFF, which
    // cannot occur in UTF-8, is what makes the answer false.
    write_git_file("gitdir: " + gitdir_.string() + "\n\xff\n");
    EXPECT_FALSE(gitdir_has_rebase_state(worktree_));
}

TEST_F(RebaseRecovery, RelativeGitdirIsResolvedAgainstTheCurrentDirectory) {
    const auto cwd = repos_.root() / "cwd";
    // Each name exists under one base alone, so the two answers tell which base was used.
    std::filesystem::create_directories(cwd / "from-cwd" / "rebase-merge");
    std::filesystem::create_directories(worktree_ / "from-worktree" / "rebase-merge");
    CurrentDirGuard in(cwd);

    write_git_file("gitdir: from-cwd\n");
    EXPECT_TRUE(gitdir_has_rebase_state(worktree_));
    write_git_file("gitdir: from-worktree\n");
    EXPECT_FALSE(gitdir_has_rebase_state(worktree_));
}

TEST_F(RebaseRecovery, CountSaturatesAndKeepsTheRestOfTheRecord) {
    auto settings = test::record_with(vellery::SyncState::Enabled, "https://example.invalid/r");
    settings.consecutive_failures = 4;
    settings.next_retry_after_ts = "2026-05-06T07:08:09Z";
    // One below the limit: the first recovery reaches the maximum, and the second must stay there
    // instead of wrapping to 0.
    settings.recovered_aborts = std::numeric_limits<std::uint32_t>::max() - 1;
    repos_.save(settings);
    std::filesystem::create_directories(worktree_ / ".git" / "rebase-merge");

    EXPECT_TRUE(recover_rebase_state(worktree_));
    EXPECT_TRUE(recover_rebase_state(worktree_));
    auto expected = settings;
    expected.recovered_aborts = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(repos_.record(), expected);
}

}  // namespace
}  // namespace vell::sync
