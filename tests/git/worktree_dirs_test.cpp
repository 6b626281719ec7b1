/*
 * Checks how a worktree's git directory is found and what is then looked up in it. The .git entry
 * is either that directory itself or a file whose "gitdir:" line names it; the rebase state, the
 * index lock path and the common directory all depend on that first step. The tests write these
 * entries by hand, so no git program runs, and an empty result stands for "not found".
 */
#include "common/git/worktree_dirs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/support/cwd_guard.hpp"
#include "common/support/temp_dir.hpp"
#include "platform/fs.hpp"

namespace vell::git {
namespace {

namespace fs = std::filesystem;

// Replaces every "{P}" of the template with `path`.
std::string fill(std::string text, const std::string& path) {
    // The search restarts at the beginning after each replacement, so a path that itself contained
    // "{P}" would keep the loop going for ever.
    for (auto pos = text.find("{P}"); pos != std::string::npos; pos = text.find("{P}")) {
        text.replace(pos, 3, path);
    }
    return text;
}

// A worktree directory whose .git is whatever the test writes, and a git directory beside it.
class WorktreeDirs : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(worktree_);
        fs::create_directories(gitdir_);
    }
    void write_git_file(const std::string& text) {
        // ASSERT_TRUE returns from this helper only, so the calling test still runs on after a
        // failed write.
        ASSERT_TRUE(platform::write_file(worktree_ / ".git", text).has_value());
    }

    test::TempDir temp_;
    fs::path worktree_ = temp_ / "wt";
    fs::path gitdir_ = temp_ / "seed.git" / "worktrees" / "wt";
};

TEST_F(WorktreeDirs, GitFileNamesTheGitDirectoryAndItsRebaseState) {
    struct Case {
        const char* name;
        std::string git_file;
        // The value "file" is special: it creates rebase-merge as an empty plain file instead of a
        // directory.
        const char* state;  // entry created in the named git directory, if any
        bool named;         // the git directory is found
        bool rebase;        // and rebase state in it
    };
    const Case cases[] = {
        {"plain line", "gitdir: {P}\n", "rebase-merge", true, true},
        {"only rebase-apply", "gitdir: {P}\n", "rebase-apply", true, true},
        {"carriage return line feed", "gitdir: {P}\r\n", "rebase-merge", true, true},
        {"spaces around the path", "  gitdir:   {P}  \r\n", "rebase-merge", true, true},
        {"no space after the colon", "gitdir:{P}", "rebase-apply", true, true},
        {"later line, no final line feed", "something else\r\ngitdir: {P}", "rebase-merge", true,
         true},
        {"state as a plain file", "gitdir: {P}\n", "file", true, true},
        {"no rebase state", "gitdir: {P}\n", nullptr, true, false},
        {"no gitdir line", "worktree: {P}\n", "rebase-merge", false, false},
        {"case matters", "GitDir: {P}\n", "rebase-merge", false, false},
        {"empty file", "", "rebase-merge", false, false},
        {"not UTF-8", "gitdir: {P}\n\xff\n", "rebase-merge", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is rebuilt for each case; otherwise the rebase-merge file of "state as a
        // plain file" would still be there for "no rebase state".
        fs::remove_all(gitdir_);
        fs::create_directories(gitdir_);
        if (c.state && std::string_view(c.state) == "file") {
            ASSERT_TRUE(platform::write_file(gitdir_ / "rebase-merge", "").has_value());
        } else if (c.state) {
            fs::create_directory(gitdir_ / c.state);
        }
        write_git_file(fill(c.git_file, gitdir_.string()));
        const auto dir = worktree_git_dir(worktree_);
        EXPECT_EQ(dir.has_value(), c.named);
        if (dir) {
            EXPECT_EQ(*dir, gitdir_);
        }
        EXPECT_EQ(rebase_state_dir(worktree_).has_value(), c.rebase);
        // The lock path needs only the git directory, so it follows `named`: "no rebase state"
        // still has one.
        EXPECT_EQ(index_lock_path(worktree_).has_value(), c.named);
    }
}

TEST_F(WorktreeDirs, AGitDirectoryIsFoundWithoutReadingAFile) {
    fs::create_directories(worktree_ / ".git" / "rebase-apply");
    EXPECT_EQ(worktree_git_dir(worktree_), worktree_ / ".git");
    EXPECT_EQ(rebase_state_dir(worktree_), worktree_ / ".git");
    // With no commondir file inside, the directory serves as its own common directory.
    EXPECT_EQ(common_git_dir(worktree_), worktree_ / ".git");
}

// git reads a relative line against the worktree; the current directory must not matter, or a
// leftover rebase is missed whenever vell runs from elsewhere.
TEST_F(WorktreeDirs, RelativeGitdirIsReadAgainstTheWorktreeNotTheCurrentDirectory) {
    const auto cwd = temp_ / "cwd";
    // A decoy: rebase state exists under the current directory's "admin" but not yet under the
    // worktree's. Reading the line against the wrong base would report a rebase at the first check
    // below.
    fs::create_directories(cwd / "admin" / "rebase-merge");
    fs::create_directories(worktree_ / "admin");
    test::CurrentDirGuard in(cwd);

    write_git_file("gitdir: admin\n");
    EXPECT_EQ(worktree_git_dir(worktree_), worktree_ / "admin");
    EXPECT_FALSE(rebase_state_dir(worktree_).has_value());
    fs::create_directories(worktree_ / "admin" / "rebase-merge");
    EXPECT_EQ(rebase_state_dir(worktree_), worktree_ / "admin");
}

TEST_F(WorktreeDirs, CommonDirectoryIsNamedRelativeToTheWorktreesOwn) {
    write_git_file("gitdir: " + gitdir_.string() + "\n");
    EXPECT_EQ(common_git_dir(worktree_), gitdir_);  // no commondir: its own
    ASSERT_TRUE(platform::write_file(gitdir_ / "commondir", "../..\n").has_value());
    // Path comparison is by element, without resolving "..", so the result must be the plain join.
    // It leads from seed.git/worktrees/wt up two levels to seed.git, and the line feed in the file
    // must not end up in it.
    EXPECT_EQ(common_git_dir(worktree_), gitdir_ / "../..");
}

TEST_F(WorktreeDirs, DanglingLinkIsNoRebaseState) {
    std::error_code no_links;
    // The target "gone" is never created, so the entry exists but leads nowhere. The error_code
    // overload reports a refused link without throwing, which lets the test skip.
    fs::create_directory_symlink(temp_ / "gone", gitdir_ / "rebase-merge", no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
    write_git_file("gitdir: " + gitdir_.string() + "\n");
    EXPECT_FALSE(rebase_state_dir(worktree_).has_value());
}

}  // namespace
}  // namespace vell::git
