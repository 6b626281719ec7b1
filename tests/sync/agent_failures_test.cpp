// Failures of one agent's branch against failures of the remote as a whole, with several agents
// of one home: what one agent meets never stops the others, and what the remote as a whole kept
// back goes with the next agent that gets through.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_repos.hpp"
#include "common/support/fake_git.hpp"
#include "common/sync/agent_sync_state.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using test::FakeGit;
using vellery::SyncState;

class AgentFailures : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
#ifdef _WIN32
        GTEST_SKIP() << "the remote's hooks and the fakes here are POSIX shell scripts";
#endif
        p06_ = repos_.add_agent("p06");
        p07_ = repos_.add_agent("p07");
        repos_.wire_origin(p06_);  // the config every worktree shares
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
        for (const auto& wt : {p06_, p07_}) {
            repos_.commit_file(wt, "first.md", "first\n", "first");
        }
        ASSERT_TRUE(run_cycle("a-p06", p06_).result.has_value());
        ASSERT_TRUE(run_cycle("a-p07", p07_).result.has_value());
    }

    void hook(const std::string& body) {
        const auto path = repos_.origin() / "hooks" / "pre-receive";
        ASSERT_TRUE(platform::write_file(path, "#!/bin/sh\n" + body).has_value());
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    std::string remote_head(const std::string& branch) {
        return repos_.git_out(repos_.origin(), {"rev-parse", "--verify", "-q", branch});
    }
    std::string local_head(const std::string& branch) {
        return repos_.git_out(p06_, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    }

    test::AgentRepos repos_;
    std::filesystem::path p06_;
    std::filesystem::path p07_;
};

// A branch the remote refuses for good (its hook) backs off that agent alone, in the server's
// own words; the home's other agents go on syncing.
TEST_F(AgentFailures, ARefusedBranchHoldsBackItsAgentAlone) {
    hook(
        "while read old new ref; do\n"
        "  if [ \"$ref\" = refs/heads/a-p06 ]; then\n"
        "    echo 'error: a-p06 is frozen by policy' >&2; exit 1\n"
        "  fi\n"
        "done\n");
    repos_.commit_file(p06_, "a.md", "a\n", "a");
    const auto refused = run_sync("a-p06", p06_);
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure_detail, "push failed: remote: error: a-p06 is frozen by policy");

    const auto home = repos_.record();
    EXPECT_EQ(home.consecutive_failures, 0u);
    EXPECT_FALSE(home.next_retry_after_ts.has_value());
    EXPECT_FALSE(home.last_failure_reason.has_value());
    const auto own = load_agent_state(p06_);
    EXPECT_EQ(own.consecutive_failures, 1u);
    EXPECT_EQ(own.last_failure_detail, refused.failure_detail);
    ASSERT_TRUE(own.next_retry_after_ts.has_value());

    repos_.commit_file(p07_, "b.md", "b\n", "b");
    const auto other = run_sync("a-p07", p07_);
    EXPECT_EQ(other.cycles, 1);
    EXPECT_FALSE(other.failure.has_value()) << other.failure_detail.value_or("");
    EXPECT_EQ(remote_head("a-p07"), local_head("a-p07"));
    EXPECT_NE(remote_head("a-p06"), local_head("a-p06")) << "the refused branch went along";
    EXPECT_EQ(load_agent_state(p06_), own) << "another agent's success cleared this one's";

    const auto again = run_sync("a-p06", p06_);
    EXPECT_EQ(again.cycles, 0);
    EXPECT_TRUE(again.skipped_agent);
    EXPECT_EQ(again.skipped_until, own.next_retry_after_ts);
}

// The remote dropped one agent's push; the next agent's cycle that gets through takes that
// agent's commits along, and only that push shows the remote's failure of a push to be over.
TEST_F(AgentFailures, AFailureOfTheRemoteIsHealedByTheNextAgentThatGetsThrough) {
    repos_.commit_file(p06_, "a.md", "a\n", "a");
    {
        const FakeGit dropped(
            "for a in \"$@\"; do\n"
            "  if [ \"$a\" = push ]; then\n"
            "    echo 'fatal: the remote end hung up unexpectedly' >&2; exit 128\n"
            "  fi\n"
            "done\n"
            "exec \"$REAL_GIT\" \"$@\"\n");
        const auto failed = run_cycle("a-p06", p06_);
        ASSERT_FALSE(failed.result.has_value());
    }
    const auto failed_home = repos_.record();
    EXPECT_EQ(failed_home.consecutive_failures, 1u);
    EXPECT_FALSE(load_agent_state(p06_).failed()) << "the remote's failure is not the agent's";
    EXPECT_NE(remote_head("a-p06"), local_head("a-p06"));

    repos_.commit_file(p07_, "b.md", "b\n", "b");
    const auto healed = run_cycle("a-p07", p07_);
    ASSERT_TRUE(healed.result.has_value()) << healed.detail.value_or("");
    EXPECT_EQ(remote_head("a-p07"), local_head("a-p07"));
    EXPECT_EQ(remote_head("a-p06"), local_head("a-p06")) << "p06's commit was left behind";
    EXPECT_EQ(repos_.git_out(p06_, {"rev-parse", "refs/remotes/origin/a-p06"}),
              local_head("a-p06"));
    const auto home = repos_.record();
    EXPECT_EQ(home.consecutive_failures, 0u);
    EXPECT_FALSE(home.last_failure_reason.has_value());
    EXPECT_TRUE(home.last_success_ts.has_value());
}

// Only a push shows a failed push to be over: a cycle with nothing to push leaves the home's
// failure of a push, and its window, as they are.
TEST_F(AgentFailures, ACycleThatOnlyFetchedLeavesAFailedPushOnRecord) {
    auto record = repos_.record();
    record.consecutive_failures = 2;
    record.last_failure_ts = "2026-01-01T00:00:00Z";
    record.last_failure_reason = "nonzero: fatal: the remote end hung up unexpectedly";
    record.last_failure_detail = "push failed: fatal: the remote end hung up unexpectedly";
    record.next_retry_after_ts = "2026-01-01T00:05:00Z";
    repos_.save(record);
    ASSERT_TRUE(run_cycle("a-p07", p07_).result.has_value());
    auto after = repos_.record();
    EXPECT_EQ(after.consecutive_failures, 2u);
    EXPECT_EQ(after.last_failure_detail, record.last_failure_detail);
    EXPECT_TRUE(after.last_success_ts.has_value());

    record.last_failure_detail = "fetch failed: fatal: the remote end hung up unexpectedly";
    repos_.save(record);
    ASSERT_TRUE(run_cycle("a-p07", p07_).result.has_value());
    EXPECT_EQ(repos_.record().consecutive_failures, 0u) << "a fetch shows a fetch to be over";
}

// Every push lost to a branch that keeps moving on the remote: said as a race, for that agent,
// which waits only briefly.
TEST_F(AgentFailures, PushesLostToEveryRoundAreARaceOfThatAgent) {
    // Another machine's commit lands on the branch the moment each push of this one arrives.
    hook(
        "export GIT_AUTHOR_NAME=o GIT_AUTHOR_EMAIL=o@h GIT_COMMITTER_NAME=o "
        "GIT_COMMITTER_EMAIL=o@h\n"
        // Out of the push's quarantine, as another machine's push would be.
        "unset GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES\n"
        "while read old new ref; do\n"
        "  c=$(git commit-tree \"$old^{tree}\" -p \"$old\" -m elsewhere) || exit 1\n"
        "  git update-ref \"$ref\" \"$c\" \"$old\" || exit 1\n"
        "done\n");
    repos_.commit_file(p06_, "a.md", "a\n", "a");
    const auto before = vellery::utc_now();
    const auto lost = run_cycle("a-p06", p06_);
    ASSERT_FALSE(lost.result.has_value());
    ASSERT_TRUE(lost.detail.has_value());
    EXPECT_TRUE(lost.detail->starts_with("the branch kept moving on the remote (")) << *lost.detail;
    EXPECT_NE(lost.detail->find(" rounds in "), std::string::npos) << *lost.detail;

    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
    const auto own = load_agent_state(p06_);
    EXPECT_EQ(own.last_failure_reason, lost.detail);
    ASSERT_TRUE(own.next_retry_after_ts.has_value());
    const auto retry = vellery::parse_rfc3339_utc(*own.next_retry_after_ts);
    ASSERT_TRUE(retry.has_value());
    EXPECT_LE(*retry - before, RACE_RETRY_DELAY + std::chrono::seconds(60));
    EXPECT_LT(*retry - before,
              std::chrono::seconds(retry_delay_seconds(1)) + std::chrono::seconds(30));
}

// Another agent's push that took this branch along holds its remote-tracking ref for a moment:
// the fetch that meets it is tried again, and no failure of the remote's is recorded.
TEST_F(AgentFailures, AFetchThatMeetsAnotherPushOnItsTrackingRefIsTriedAgain) {
    repos_.commit_file(p06_, "a.md", "a\n", "a");
    const FakeGit held(
        "for a in \"$@\"; do\n"
        "  if [ \"$a\" = fetch ] && [ ! -e \"$LOG.held\" ]; then\n"
        "    : > \"$LOG.held\"\n"
        "    echo \"error: cannot lock ref 'refs/remotes/origin/a-p06': Unable to create "
        "'x/refs/remotes/origin/a-p06.lock': File exists.\" >&2; exit 1\n"
        "  fi\n"
        "done\n"
        "exec \"$REAL_GIT\" \"$@\"\n");
    const auto synced = run_cycle("a-p06", p06_);
    EXPECT_TRUE(synced.result.has_value()) << synced.detail.value_or("");
    EXPECT_TRUE(std::filesystem::exists(held.log_path().string() + ".held")) << "never held";
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
    EXPECT_EQ(remote_head("a-p06"), local_head("a-p06"));
}

// A new agent's branch is not on the remote; the request that asks whether the remote has it
// fails on its own: its words say why, not "couldn't find remote ref".
TEST_F(AgentFailures, ANewBranchWhoseSecondRequestFailsSaysWhy) {
    const auto fresh = repos_.add_agent("p09");
    repos_.commit_file(fresh, "a.md", "a\n", "a");
    const FakeGit failing(
        "for a in \"$@\"; do\n"
        "  if [ \"$a\" = ls-remote ]; then\n"
        "    echo \"fatal: unable to access 'http://h/x.git/': The requested URL returned error: "
        "503\" >&2; exit 128\n"
        "  fi\n"
        "done\n"
        "exec \"$REAL_GIT\" \"$@\"\n");
    const auto failed = run_cycle("a-p09", fresh);
    ASSERT_FALSE(failed.result.has_value());
    ASSERT_TRUE(failed.detail.has_value());
    EXPECT_NE(failed.detail->find("503"), std::string::npos) << *failed.detail;
    EXPECT_EQ(failed.detail->find("couldn't find remote ref"), std::string::npos) << *failed.detail;
}

}  // namespace
}  // namespace vell::sync
