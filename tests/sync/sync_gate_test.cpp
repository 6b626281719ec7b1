#include "common/sync/sync_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/files.hpp"
#include "common/vellery/timestamp.hpp"

namespace vell::sync {
namespace {

using namespace std::chrono_literals;
using test::FakeGit;
using vellery::SyncState;

// Retry times are kept as text in the record, so a time point has to be written in that same form.
std::string at(vellery::TimePoint instant) {
    return vellery::rfc3339_utc(instant);
}

TEST(SyncGate, OpenOnlyWhenEnabledAndNotBeforeTheRetryTime) {
    const std::string now = "2026-03-04T05:06:07Z";
    struct Case {
        const char* name;
        SyncState state;
        std::optional<std::string> next_retry;
        bool open;
    };
    const Case cases[] = {
        {"enabled, no retry time", SyncState::Enabled, std::nullopt, true},
        {"retry time equal to now", SyncState::Enabled, now, true},
        {"retry time one second ahead", SyncState::Enabled, "2026-03-04T05:06:08Z", false},
        {"retry time one second past", SyncState::Enabled, "2026-03-04T05:06:06Z", true},
        {"retry time a year ahead", SyncState::Enabled, "2027-01-01T00:00:00Z", false},
        // A retry time that is no timestamp counts as absent, wherever its text would sort.
        {"timestamp without its zone", SyncState::Enabled, "2026-03-04T05:06:07", true},
        {"timestamp with a fraction", SyncState::Enabled, now + ".5", true},
        {"a word", SyncState::Enabled, "later", true},
        {"a number", SyncState::Enabled, "9", true},
        {"month and day out of range", SyncState::Enabled, "2027-13-45T00:00:00Z", true},
        {"hour out of range", SyncState::Enabled, "2099-01-01T24:00:00Z", true},
        {"empty", SyncState::Enabled, "", true},
        {"a word, but sync is off", SyncState::Declined, "later", false},
        {"unset", SyncState::Unset, std::nullopt, false},
        {"declined", SyncState::Declined, std::nullopt, false},
        {"remind later", SyncState::RemindLater, std::nullopt, false},
        {"failing", SyncState::Failing, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = test::record_with(c.state);
        settings.next_retry_after_ts = c.next_retry;
        EXPECT_EQ(gate_is_open(settings, now), c.open);
    }
}

class Gate : public testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run either, so add_agent is not
        // reached without git.
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
    }

    // Names of the worktree's remotes in git's sorted order, one per line without a final line
    // feed, as in "backup\norigin"; empty when there are none.
    std::string remotes() { return repos_.git_out(wt_, {"remote"}); }

    test::AgentRepos repos_;
    std::filesystem::path wt_;
};

TEST_F(Gate, AnyStateButEnabledStartsNoProcessWritesNothingPrintsNothing) {
    struct Case {
        const char* name;
        std::optional<SyncState> saved;  // nothing: no settings.json at all
    };
    const Case cases[] = {
        {"never configured", std::nullopt}, {"unset", SyncState::Unset},
        {"declined", SyncState::Declined},  {"remind later", SyncState::RemindLater},
        {"failing", SyncState::Failing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before saved, so that "never configured" really starts without a
        // file.
        std::filesystem::remove(repos_.home() / "settings.json");
        if (c.saved) {
            auto settings = test::record_with(*c.saved, repos_.origin_url());
            // A count other than zero makes a reset as visible as an increase when the bytes are
            // compared.
            settings.consecutive_failures = 2;
            repos_.save(settings);
        }
        const auto before = repos_.settings_bytes();
        FakeGit fake(FakeGit::RECORD_AND_FAIL);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ensure_origin_remote(wt_);
        post_commit_sync("a-vintu", wt_);
        // Both captures end before the first expectation, so that a gtest failure message goes to
        // the real output and not into the text under test.
        const auto out = testing::internal::GetCapturedStdout();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fake.invocations().empty());
        EXPECT_EQ(repos_.settings_bytes(), before);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
    // Asked after the loop, when no fake is in place any more: none of the states had origin
    // wired.
    EXPECT_EQ(remotes(), "");
}

TEST_F(Gate, RetryWindowAheadBlocksTheCycle) {
    auto settings = test::record_with(SyncState::Enabled, repos_.origin_url());
    settings.consecutive_failures = 1;
    // A minute ahead leaves ample time for the call below to run while the window is still closed.
    settings.next_retry_after_ts = at(vellery::utc_now() + 60s);
    repos_.save(settings);
    const auto before = repos_.settings_bytes();
    FakeGit fake(FakeGit::RECORD_AND_FAIL);
    post_commit_sync("a-vintu", wt_);
    EXPECT_TRUE(fake.invocations().empty());
    EXPECT_EQ(repos_.settings_bytes(), before);
}

TEST_F(Gate, ReachedRetryTimeRunsPullThenPush) {
    auto settings = test::record_with(SyncState::Enabled, repos_.origin_url());
    settings.consecutive_failures = 1;
    // When the gate reads the clock it is this second or a later one, and a retry time equal to
    // now is already open.
    settings.next_retry_after_ts = at(vellery::utc_now());
    repos_.save(settings);
    FakeGit fake(FakeGit::RECORD_AND_FAIL);
    post_commit_sync("a-vintu", wt_);
    std::vector<std::string> steps;
    // The calls have the form -C, directory, subcommand, so index 2 holds the step; a shorter call
    // yields an empty text instead of reading past its end.
    for (const auto& call : fake.invocations()) steps.push_back(call.size() > 2 ? call[2] : "");
    // The fetch fails, and the remote cannot say it merely lacks the branch: the cycle ends with
    // the fetch's failure recorded.
    EXPECT_EQ(steps, (std::vector<std::string>{"fetch", "ls-remote"}));
    const auto record = repos_.record();
    // Two git processes failed but the count goes from 1 to 2, since the cycle counts as one
    // attempt.
    EXPECT_EQ(record.consecutive_failures, 2u);
    // The fake's failure comes with no error text, so nothing follows the prefix.
    EXPECT_EQ(record.last_failure_reason, "nonzero: ");
}

TEST_F(Gate, EnabledCycleSyncsTheBranchSilently) {
    repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    ensure_origin_remote(wt_);
    repos_.commit_file(wt_, "notes.md", "n\n", "notes");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    post_commit_sync("a-vintu", wt_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Equal commits in origin and worktree prove that the push arrived, which silence alone would
    // not.
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"rev-parse", "a-vintu"}),
              repos_.git_out(wt_, {"rev-parse", "HEAD"}));
    const auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
}

TEST_F(Gate, EnabledWithoutUrlWiresNothingButStillCycles) {
    repos_.save(test::record_with(SyncState::Enabled));
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    ensure_origin_remote(wt_);
    // Without a URL the wiring ends before it even lists the remotes.
    EXPECT_TRUE(fake.invocations().empty());
    post_commit_sync("a-vintu", wt_);
    EXPECT_FALSE(fake.invocations().empty());
    const auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 1u);  // the push, with no origin to go to
    EXPECT_EQ(remotes(), "");
}

TEST_F(Gate, WiringAddsOriginOnceWithTheEndOfOptionsBeforeTheUrl) {
    repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    ensure_origin_remote(wt_);
    // The second call has to notice the origin added by the first; another add would show up in
    // `changes`.
    ensure_origin_remote(wt_);
    const auto dir = wt_.string();
    // The listing and the add are the commands the wiring is known by; what it looks up to find
    // origin wired already is its own business.
    const auto calls = fake.invocations();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), (std::vector<std::string>{"-C", dir, "remote"}));
    std::vector<std::vector<std::string>> changes;
    for (const auto& call : calls) {
        ASSERT_GE(call.size(), 3u);
        EXPECT_EQ(call[0], "-C");
        EXPECT_EQ(call[1], dir);
        // A bare listing is exactly three words long, so anything longer under `remote` is taken
        // as a command that changes the remotes.
        if (call[2] == "remote" && call.size() > 3) changes.push_back(call);
    }
    // The "--" ends git's options, so whatever follows is read as the URL even if it starts with a
    // dash.
    const std::vector<std::vector<std::string>> one_add = {
        {"-C", dir, "remote", "add", "origin", "--", repos_.origin_url()}};
    EXPECT_EQ(changes, one_add);
    EXPECT_EQ(remotes(), "origin");
    EXPECT_EQ(repos_.git_out(wt_, {"config", "remote.origin.url"}), repos_.origin_url());
}

// A new agent's branch comes from the remote only when sync is on, the seed lacks the branch and
// the remote has it: fetched alone, by its full name, without tags or any other branch of the
// remote's, origin wired in the seed; nothing of it is recorded.
TEST_F(Gate, RemoteStartFetchesTheNewAgentsBranchAloneAndRecordsNothing) {
    enum class Url { Origin, Missing };
    struct Case {
        const char* name;
        SyncState state;
        Url url;
        std::string branch;
        bool fetches;
        bool starts_there;
        bool tracking_ref_after;  // the remote-tracking ref of the branch, fetched
    };
    const Case cases[] = {
        {"the remote has the branch", SyncState::Enabled, Url::Origin, "a-newbie", true, true,
         true},
        {"the remote lacks the branch", SyncState::Enabled, Url::Origin, "a-nobody", true, false,
         false},
        {"the remote's commit holds a path git refuses", SyncState::Enabled, Url::Origin,
         "a-refused", true, false, true},
        {"the remote is out of reach", SyncState::Enabled, Url::Missing, "a-newbie", true, false,
         false},
        {"the seed has the branch already", SyncState::Enabled, Url::Origin, "a-vintu", false,
         false, false},
        {"sync declined", SyncState::Declined, Url::Origin, "a-newbie", false, false, false},
        {"sync failing", SyncState::Failing, Url::Origin, "a-newbie", false, false, false},
    };
    // What the remote holds: the agent's branch, another agent's, and a tag.
    repos_.commit_file(wt_, "notes.md", "from another machine\n", "notes");
    const auto pushed = repos_.git_out(wt_, {"rev-parse", "HEAD"});
    repos_.git_out(wt_, {"tag", "planted"});
    for (const char* ref : {"HEAD:refs/heads/a-newbie", "HEAD:refs/heads/a-vintu",
                            "HEAD:refs/heads/a-other", "refs/tags/planted"}) {
        repos_.git_out(wt_, {"push", "-q", repos_.origin_url(), ref});
    }
    repos_.git_out(wt_, {"tag", "-d", "planted"});
    // A commit whose tree no checkout accepts: a directory ".GIT".
    const auto origin = repos_.origin();
    const auto blob = repos_.git_out(origin, {"hash-object", "-w", "--stdin"}, "x\n");
    const auto inner = repos_.git_out(origin, {"mktree"}, "100644 blob " + blob + "\tconfig\n");
    const auto outer = repos_.git_out(origin, {"mktree"}, "040000 tree " + inner + "\t.GIT\n");
    const auto refused = repos_.git_out(origin, {"commit-tree", outer, "-m", "refused"});
    repos_.git_out(origin, {"update-ref", "refs/heads/a-refused", refused});
    const auto seed = repos_.seed();
    // The seed named as the repository itself (safe.bareRepository=explicit allows no other way).
    const std::vector<std::string> at = {"-C", seed.string(), "--git-dir=."};
    const auto has_ref = [&](const std::string& ref) {
        return test::git_in(seed, {"rev-parse", "-q", "--verify", ref}).exit_code == 0;
    };

    const auto seed_entries = test::names_in(seed);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)test::git_in(seed, {"remote", "remove", "origin"});
        (void)test::git_in(seed, {"update-ref", "-d", "refs/remotes/origin/" + c.branch});
        const auto url = c.url == Url::Origin ? repos_.origin_url()
                                              : (repos_.root() / "no-such-remote.git").string();
        auto settings = test::record_with(c.state, url);
        settings.consecutive_failures = c.state == SyncState::Failing ? 3 : 0;
        repos_.save(settings);
        const auto before = repos_.settings_bytes();

        std::optional<RemoteStart> start;
        std::vector<std::vector<std::string>> calls;
        {
            FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            start = remote_start(seed, c.branch);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            calls = fake.invocations();
        }

        std::vector<std::vector<std::string>> fetches;
        for (const auto& call : calls) {
            EXPECT_TRUE(call.size() > at.size() && std::equal(at.begin(), at.end(), call.begin()))
                << "a git call that does not name the seed";
            if (std::find(call.begin(), call.end(), "fetch") != call.end()) fetches.push_back(call);
        }
        if (c.fetches) {
            const std::vector<std::vector<std::string>> one_fetch = {
                {at[0], at[1], at[2], "fetch", "--no-tags", "--no-write-fetch-head", "origin",
                 "+refs/heads/" + c.branch + ":refs/remotes/origin/" + c.branch}};
            EXPECT_EQ(fetches, one_fetch);
            EXPECT_EQ(repos_.git_out(seed, {"config", "remote.origin.url"}), url);
        } else {
            EXPECT_TRUE(fetches.empty());
        }
        if (c.state != SyncState::Enabled) {
            EXPECT_TRUE(calls.empty()) << "sync is off";
        }
        if (c.starts_there) {
            ASSERT_TRUE(start.has_value());
            EXPECT_EQ(start->ref, "refs/remotes/origin/" + c.branch);
            EXPECT_EQ(start->commit, pushed);
            EXPECT_EQ(repos_.git_out(seed, {"rev-parse", start->ref}), pushed);
        } else {
            EXPECT_FALSE(start.has_value());
        }
        EXPECT_EQ(has_ref("refs/remotes/origin/" + c.branch), c.tracking_ref_after);
        EXPECT_EQ(test::names_in(seed), seed_entries) << "a scratch file left in the seed";
        EXPECT_FALSE(has_ref("refs/remotes/origin/a-other")) << "another branch of the remote's";
        EXPECT_FALSE(has_ref("refs/tags/planted")) << "a tag of the remote's";
        EXPECT_EQ(repos_.settings_bytes(), before);
    }
}

TEST_F(Gate, UrlThatLooksLikeAnOptionIsStoredAsAUrl) {
    // This file would appear if the text after the equals sign were run as a command instead of
    // being stored.
    const auto marker = repos_.root() / "touched";
    const auto url = "--upload-pack=touch " + marker.string();
    repos_.save(test::record_with(SyncState::Enabled, url));
    ensure_origin_remote(wt_);
    EXPECT_EQ(remotes(), "origin");
    EXPECT_EQ(repos_.git_out(wt_, {"config", "remote.origin.url"}), url);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Agent worktrees share the seed's configuration, remotes included, so each case gets a store
// of its own.
struct WiringCase {
    const char* name;
    // Remotes as name and URL, added before the wiring runs.
    std::vector<std::pair<std::string, std::string>> existing;
    std::string remotes_after;
};

// The invalid domain is reserved and resolves to no host; a wiring that left this URL on origin
// would fail the config comparison.
const std::string ELSEWHERE = "https://example.invalid/elsewhere.git";

// Every parameter runs as a test of its own with a fresh fixture, hence a fresh store.
class GateWiring : public Gate, public testing::WithParamInterface<WiringCase> {};

TEST_P(GateWiring, OriginEndsUpAtTheEnabledUrl) {
    const auto& c = GetParam();
    for (const auto& [name, url] : c.existing) repos_.git_out(wt_, {"remote", "add", name, url});
    repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    ensure_origin_remote(wt_);
    EXPECT_EQ(remotes(), c.remotes_after);
    EXPECT_EQ(repos_.git_out(wt_, {"config", "remote.origin.url"}), repos_.origin_url());
}

// The lambda turns a case's name into part of the test's name, where gtest accepts letters, digits
// and underscores; that is why these names have no spaces, unlike those in the other tables.
INSTANTIATE_TEST_SUITE_P(
    Remotes, GateWiring,
    testing::Values(
        // An origin left from an earlier enable: the new URL replaces it; other remotes stay.
        WiringCase{
            "OriginAndBackup", {{"origin", ELSEWHERE}, {"backup", ELSEWHERE}}, "backup\norigin"},
        WiringCase{"OnlyUpstream", {{"upstream", ELSEWHERE}}, "origin\nupstream"},
        WiringCase{"NoRemote", {}, "origin"}),
    [](const testing::TestParamInfo<WiringCase>& param) { return std::string(param.param.name); });

// One cycle is one attempt, whatever step ends it: one failure, one 60 s window, and the reason
// of the step that failed.
TEST_F(Gate, ACycleThatFailsCountsOneFailure) {
    repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    ensure_origin_remote(wt_);
    repos_.commit_file(wt_, "notes.md", "n\n", "notes");
    post_commit_sync("a-vintu", wt_);  // the remote has the branch from here on
    // Fixes the starting point: the single failure counted below must come from the second cycle.
    ASSERT_EQ(repos_.record().consecutive_failures, 0u);
    repos_.commit_file(wt_, "more.md", "m\n", "more");
    // The arguments are -C, directory, subcommand, so $3 is the subcommand. A push writes the
    // error text and exits with 1 while other calls run real git, which lets the cycle get past
    // its fetch before it fails.
    FakeGit fake(
        FakeGit::Rules{"when $3=push\n"
                       "err error: push refused\\n\n"
                       "exit 1\n"
                       "end\n"
                       "real"});
    const auto report = run_sync("a-vintu", wt_);
    EXPECT_EQ(report.failure, "nonzero: error: push refused");
    const auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 1u);
    EXPECT_EQ(record.last_failure_reason, "nonzero: error: push refused");
    ASSERT_TRUE(record.last_failure_ts && record.next_retry_after_ts);
    const auto from = vellery::parse_rfc3339_utc(*record.last_failure_ts);
    const auto to = vellery::parse_rfc3339_utc(*record.next_retry_after_ts);
    ASSERT_TRUE(from && to);
    // The two recorded times are compared with each other and not with the clock, so a slow run
    // cannot disturb the result.
    EXPECT_EQ(*to - *from, 60s);
}

// Inside the retry window nothing runs, and the report says until when.
TEST_F(Gate, ASkippedCycleReportsWhenTheWindowCloses) {
    auto settings = test::record_with(SyncState::Enabled, repos_.origin_url());
    // Far enough ahead for the gate to be closed on any run; the report must hand back the same
    // text.
    settings.next_retry_after_ts = "2999-01-01T00:00:00Z";
    repos_.save(settings);
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    const auto report = run_sync("a-vintu", wt_);
    EXPECT_EQ(report.cycles, 0);
    EXPECT_EQ(report.skipped_until, "2999-01-01T00:00:00Z");
    EXPECT_TRUE(fake.invocations().empty());
}

// A cycle that finds the worktree's lock held neither waits nor runs git nor records anything:
// it asks the holder to run again, and the holder does before it lets go.
TEST_F(Gate, ACycleFindingTheLockHeldAsksTheHolderToRunAgain) {
    repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    ensure_origin_remote(wt_);
    repos_.commit_file(wt_, "one.md", "1\n", "one");
    // The test itself is the holder, so the lock must also turn away a second taker within the
    // same process.
    auto held = git::WorktreeGuard::try_take(wt_);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    const auto before = repos_.settings_bytes();
    {
        // The block ends this fake before the next one is created, so the calls of the two runs
        // are counted apart.
        FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
        const auto skipped = run_sync("a-vintu", wt_);
        EXPECT_TRUE(skipped.deferred);
        EXPECT_EQ(skipped.cycles, 0);
        EXPECT_TRUE(fake.invocations().empty());
    }
    EXPECT_EQ(repos_.settings_bytes(), before);
    EXPECT_TRUE(git::rerun_requested(wt_));

    // The holder lets go; the next cycle runs, and once more for the request left.
    held->release();
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    const auto ran = run_sync("a-vintu", wt_);
    // One cycle of its own and one for the request left above, which is used up by then and so
    // does not lead to a third.
    EXPECT_EQ(ran.cycles, 2);
    EXPECT_EQ(ran.reruns, 1);
    EXPECT_FALSE(git::rerun_requested(wt_));
    int fetches = 0;
    for (const auto& call : fake.invocations()) fetches += call.size() > 2 && call[2] == "fetch";
    EXPECT_EQ(fetches, 2);
    // Let go: the next cycle takes the lock itself.
    EXPECT_TRUE(git::WorktreeGuard::try_take(wt_).has_value());
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"rev-parse", "a-vintu"}),
              repos_.git_out(wt_, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace vell::sync
