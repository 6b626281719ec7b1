#include "common/git/worktree_add.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "common/support/fake_git.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::git {
namespace {

namespace fs = std::filesystem;

// A bare seed repository with one commit on "main", and the worktrees beside it as the store
// lays them out ("../agents/<id>" from the seed).
class WorktreeAdd : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        fs::create_directories(seed_);
        ASSERT_EQ(test::git_in(seed_, {"init", "-q", "--bare", "-b", "main"}).exit_code, 0);
        const auto made = test::git_in(
            seed_, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit-tree",
                    "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "seed"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::string commit(platform::trim_unicode_whitespace(made.out));
        ASSERT_EQ(test::git_in(seed_, {"update-ref", "refs/heads/main", commit}).exit_code, 0);
    }

    std::string branch_of(const fs::path& worktree) {
        const auto head = test::git_in(worktree, {"rev-parse", "--abbrev-ref", "HEAD"});
        return std::string(platform::trim_unicode_whitespace(head.out));
    }

    std::unique_lock<std::mutex> lock_ = test::serial_lock();
    test::TempDir temp_;
    fs::path seed_ = temp_ / "seed";
    std::string seed_text_ = platform::path_text_lossy(seed_);
    fs::path worktree_ = temp_ / "agents" / "bob";
    const std::string relative_ = "../agents/bob";
};

TEST_F(WorktreeAdd, NewBranchIsAddedWithoutAskingTheCaller) {
    int asked = 0;
    const auto added = add_worktree(seed_text_, relative_, "a-bob", [&](const GitRunError&) {
        ++asked;
        return AfterRefusal::GiveUp;
    });
    ASSERT_TRUE(added) << added.error().error.stderr_text;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(branch_of(worktree_), "a-bob");
}

// The branch outlived its worktree: what happens next is the caller's answer to git's refusal.
TEST_F(WorktreeAdd, RefusedNewBranchGoesOnAsTheCallerSays) {
    struct Case {
        const char* name;
        AfterRefusal answer;
        bool added;
        bool worktree_made;
    };
    const Case cases[] = {
        {"give up", AfterRefusal::GiveUp, false, false},
        {"reuse the branch", AfterRefusal::ReuseBranch, true, true},
        {"accept without a second add", AfterRefusal::Accept, true, false},
    };
    ASSERT_EQ(test::git_in(seed_, {"branch", "a-bob", "main"}).exit_code, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const auto added = add_worktree(seed_text_, relative_, "a-bob", [&](const GitRunError& e) {
            ++asked;
            EXPECT_EQ(e.kind, GitRunError::Kind::NonZero);
            EXPECT_TRUE(says_already_exists(e)) << e.stderr_text;
            return c.answer;
        });
        EXPECT_EQ(asked, 1);
        ASSERT_EQ(added.has_value(), c.added);
        if (!added) {
            EXPECT_FALSE(added.error().on_existing_branch);
        }
        EXPECT_EQ(platform::exists_following_links(worktree_ / ".git"), c.worktree_made);
        if (c.worktree_made) {
            EXPECT_EQ(branch_of(worktree_), "a-bob");
            std::error_code ignored;
            fs::remove_all(worktree_, ignored);
            ASSERT_EQ(test::git_in(seed_, {"worktree", "prune"}).exit_code, 0);
        }
    }
}

TEST_F(WorktreeAdd, FailedAddOnTheExistingBranchSaysSo) {
    // The branch is checked out in another worktree, so it cannot be checked out here too.
    ASSERT_EQ(
        test::git_in(seed_, {"worktree", "add", "-q", "../agents/other", "-b", "a-bob", "main"})
            .exit_code,
        0);
    const auto added = add_worktree(seed_text_, relative_, "a-bob",
                                    [](const GitRunError&) { return AfterRefusal::ReuseBranch; });
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().on_existing_branch);
    EXPECT_EQ(added.error().error.kind, GitRunError::Kind::NonZero);
    EXPECT_FALSE(platform::exists_following_links(worktree_ / ".git"));
}

TEST_F(WorktreeAdd, GitThatCannotStartFailsWithoutAskingTheCaller) {
    test::NoGitOnPath no_git;
    int asked = 0;
    const auto added = add_worktree(seed_text_, relative_, "a-bob", [&](const GitRunError&) {
        ++asked;
        return AfterRefusal::ReuseBranch;
    });
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().error.kind, GitRunError::Kind::SpawnFailed);
    EXPECT_FALSE(added.error().on_existing_branch);
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace vell::git
