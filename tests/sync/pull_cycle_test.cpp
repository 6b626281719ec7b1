#include "common/sync/pull_cycle.hpp"

#include <gtest/gtest.h>

#include "agent_repos.hpp"
#include "common/support/fake_git.hpp"
#include "common/tracked/store_error.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using test::FakeGit;
using tracked::GitRunError;
using vellery::SyncState;

std::string describe(const std::expected<void, GitRunError>& result) {
    return result ? "success" : tracked::debug_form(result.error());
}

long long seconds_between(const std::optional<std::string>& from,
                          const std::optional<std::string>& to) {
    if (!from || !to) return -1;
    const auto a = vellery::parse_rfc3339_utc(*from);
    const auto b = vellery::parse_rfc3339_utc(*to);
    if (!a || !b) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

// One agent worktree of the store layout, wired to a bare remote, sync enabled.
class PullCycle : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
        repos_.wire_origin(wt_);
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    }

    // The agent's branch as the remote has it.
    std::string remote_head() {
        return repos_.git_out(repos_.origin(), {"rev-parse", "--verify", "-q", branch_});
    }

    std::string read(const std::string& name) {
        auto bytes = platform::read_file(wt_ / name);
        return bytes ? *bytes : std::string("<missing>");
    }

    test::AgentRepos repos_;
    std::string branch_ = "a-vintu";
    std::filesystem::path wt_;
};

TEST_F(PullCycle, FirstSyncOfABranchTheRemoteLacks) {
    repos_.commit_file(wt_, "notes.md", "one\n", "first");

    auto pulled = sync_pull(branch_, wt_);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().kind, GitRunError::Kind::NonZero);
    auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 1u);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_EQ(record.last_failure_reason->rfind("nonzero: ", 0), 0u) << *record.last_failure_reason;
    EXPECT_EQ(seconds_between(record.last_failure_ts, record.next_retry_after_ts), 60);

    auto pushed = sync_push(branch_, wt_);
    ASSERT_TRUE(pushed.has_value()) << describe(pushed);
    record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_EQ(record.last_failure_ts, std::nullopt);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
    EXPECT_EQ(remote_head(), repos_.git_out(wt_, {"rev-parse", "HEAD"}));
}

TEST_F(PullCycle, LocalSideWinsOverTheRemoteOnTheSameLine) {
    repos_.commit_file(wt_, "live.md", "base\nkeep\n", "base");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    const auto other = repos_.clone_branch(branch_, "other");
    repos_.commit_file(other, "live.md", "remote\nkeep\n", "remote edit");
    repos_.commit_file(other, "remote-only.md", "r\n", "remote file");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    repos_.commit_file(wt_, "live.md", "local\nkeep\n", "local edit");

    auto pulled = sync_pull(branch_, wt_);
    ASSERT_TRUE(pulled.has_value()) << describe(pulled);
    EXPECT_EQ(read("live.md"), "local\nkeep\n");
    EXPECT_EQ(read("remote-only.md"), "r\n");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":live.md"}), "local\nkeep");
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
}

// Replaying local commits creates commits; they must not depend on an identity of the user.
TEST_F(PullCycle, ReplayNeedsNoUserIdentity) {
    repos_.commit_file(wt_, "live.md", "base\n", "base");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    const auto other = repos_.clone_branch(branch_, "other");
    repos_.commit_file(other, "remote.md", "r\n", "remote file");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    repos_.commit_file(wt_, "local.md", "l\n", "local file");

    // The fixture's global configuration is empty; without these there is no identity at all.
    const test::EnvGuard no_author_name("GIT_AUTHOR_NAME", std::nullopt);
    const test::EnvGuard no_author_email("GIT_AUTHOR_EMAIL", std::nullopt);
    const test::EnvGuard no_committer_name("GIT_COMMITTER_NAME", std::nullopt);
    const test::EnvGuard no_committer_email("GIT_COMMITTER_EMAIL", std::nullopt);
    auto pulled = sync_pull(branch_, wt_);
    ASSERT_TRUE(pulled.has_value()) << describe(pulled);
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%cn"}), "kiv-bootstrap");
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%an"}), "fixture");
    EXPECT_EQ(read("remote.md"), "r\n");
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
}

TEST_F(PullCycle, ConflictTheStrategyCannotSettleIsAbortedAndCountedByTheNextPull) {
    repos_.commit_file(wt_, "doomed.md", "v1\n", "add");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    const auto other = repos_.clone_branch(branch_, "other");
    repos_.commit_file(other, "doomed.md", "v2 remote\n", "modify");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    repos_.commit_removal(wt_, "doomed.md", "delete");

    auto first = sync_pull(branch_, wt_);
    ASSERT_FALSE(first.has_value());
    const auto gitdir = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(gitdir) / "rebase-merge"));
    EXPECT_TRUE(std::filesystem::is_regular_file(wt_ / ".git"));
    auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 1u);
    EXPECT_EQ(record.recovered_aborts, 0u);

    // The next pull aborts first; the rebase then stops at the same conflict again.
    auto second = sync_pull(branch_, wt_);
    EXPECT_FALSE(second.has_value());
    record = repos_.record();
    EXPECT_EQ(record.recovered_aborts, 1u);
    EXPECT_EQ(record.consecutive_failures, 2u);
    EXPECT_EQ(seconds_between(record.last_failure_ts, record.next_retry_after_ts), 300);
}

TEST_F(PullCycle, UncommittedChangesEndUpInTheStash) {
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    ASSERT_TRUE(sync_pull(branch_, wt_).has_value());
    EXPECT_EQ(repos_.git_out(wt_, {"stash", "list"}), "");  // clean: no entry

    ASSERT_TRUE(platform::write_file(wt_ / "a.md", "changed\n").has_value());
    ASSERT_TRUE(platform::write_file(wt_ / "untracked.md", "u\n").has_value());
    ASSERT_TRUE(sync_pull(branch_, wt_).has_value());
    EXPECT_EQ(read("a.md"), "a\n");
    EXPECT_FALSE(std::filesystem::exists(wt_ / "untracked.md"));
    const auto stashes = repos_.git_out(wt_, {"stash", "list"});
    EXPECT_EQ(std::count(stashes.begin(), stashes.end(), '\n'), 0) << stashes;
    EXPECT_FALSE(stashes.empty());
}

TEST_F(PullCycle, WithoutOriginTheFetchFailsUnrecordedAndThePushIsRecorded) {
    repos_.git_out(wt_, {"remote", "remove", "origin"});
    const auto before = repos_.settings_bytes();

    auto pulled = sync_pull(branch_, wt_);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().kind, GitRunError::Kind::NonZero);
    EXPECT_EQ(repos_.settings_bytes(), before);

    auto pushed = sync_push(branch_, wt_);
    ASSERT_FALSE(pushed.has_value());
    const auto record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 1u);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_EQ(record.last_failure_reason->rfind("nonzero: fatal: ", 0), 0u)
        << *record.last_failure_reason;
    EXPECT_NE(record.last_failure_reason->back(), '\n');
}

TEST_F(PullCycle, RepositoryNotFoundOnPushTurnsFailing) {
    auto settings = test::record_with(SyncState::Enabled, repos_.origin_url());
    settings.consecutive_failures = 3;
    settings.next_retry_after_ts = "2026-01-01T00:00:00Z";
    repos_.save(settings);
    FakeGit fake(
        FakeGit::Rules{"when any=push\n"
                       "err remote: Repository not found.\\nfatal: repository not found\\n\n"
                       "exit 128\n"
                       "end\n"
                       "real"});

    auto pushed = sync_push(branch_, wt_);
    ASSERT_FALSE(pushed.has_value());
    const auto record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Failing);
    EXPECT_EQ(record.last_failure_reason, "remote-404");
    EXPECT_TRUE(record.last_failure_ts.has_value());
    EXPECT_EQ(record.consecutive_failures, 3u);
    EXPECT_EQ(record.next_retry_after_ts, "2026-01-01T00:00:00Z");
}

TEST_F(PullCycle, StepsAndArgumentsInOrder) {
    const auto gitdir = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    std::filesystem::create_directory(std::filesystem::path(gitdir) / "rebase-apply");
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    (void)sync_pull(branch_, wt_);
    (void)sync_push(branch_, wt_);
    const auto dir = wt_.string();
    const std::vector<std::vector<std::string>> expected = {
        {"-C", dir, "rebase", "--abort"},
        {"-C", dir, "stash", "--include-untracked"},
        {"-C", dir, "fetch", "origin"},
        {"-C", dir, "-c", "user.name=kiv-bootstrap", "-c",
         "user.email=" + std::string(tracked::COMMIT_USER_EMAIL), "rebase", "-X", "theirs",
         "origin/a-vintu"},
        {"-C", dir, "push", "origin", "a-vintu"},
    };
    EXPECT_EQ(fake.invocations(), expected);
}

}  // namespace
}  // namespace vell::sync
