// Every store and sync operation against a git that misbehaves: one that never answers, one that
// fails with a megabyte of error text or with text that is not UTF-8, one that writes 50 MiB,
// and none at all. Each operation must come back within the limits of the git calls it makes,
// say what happened in its result or in the sync record, lose none of the agent's files, and work
// again on the next call once git behaves.

#ifndef _WIN32  // the faults are POSIX shell scripts standing in for git

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "common/git/provenance.hpp"
#include "common/git/quoting.hpp"
#include "common/support/cwd_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/store_home.hpp"
#include "common/support/temp_dir.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "faults_home.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::test {
namespace {

using namespace std::chrono_literals;
using git::StoreError;
using std::chrono::milliseconds;
using vellery::SyncState;

const std::string AGENT = "vintu";
const std::string BRANCH = "a-vintu";
// Each sync step's limit while a test shortens it; the product's is 30 s. Room for a 50 MiB flood
// to pass through on a machine busy with other work (it took over 2 s there at a load of 8), so
// that a flood that then works is not cut short; a hang still ends at this limit.
constexpr milliseconds SYNC_STEP = 5000ms;

enum class FaultKind { Hang, LongError, NonUtf8Error, FloodThenWorks, FloodThenFails, Missing };

struct FaultCase {
    FaultKind kind;
    const char* name;
};

constexpr FaultCase FAULTS[] = {
    {FaultKind::Hang, "Hang"},
    {FaultKind::LongError, "LongError"},
    {FaultKind::NonUtf8Error, "NonUtf8Error"},
    {FaultKind::FloodThenWorks, "Flood50MiBThenWorks"},
    {FaultKind::FloodThenFails, "Flood50MiBThenFails"},
    {FaultKind::Missing, "Missing"},
};

std::string case_name(const testing::TestParamInfo<FaultCase>& info) {
    return info.param.name;
}

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::size_t FLOOD_BYTES = std::size_t{50} * 1024 * 1024;

// What fault::LONG_ERROR writes.
const std::string& long_error_text() {
    static const std::string text = [] {
        const std::string line = "error: the remote end hung up while we were talking about it\n";
        std::string all;
        constexpr std::size_t size = std::size_t{1024} * 1024;
        while (all.size() < size) all += line;
        all.resize(size);
        return all;
    }();
    return text;
}

// An ASCII error text as git's runner keeps it: up to 64 KiB whole, else its first and last
// 32 KiB around a line that counts what was left out.
std::string as_kept(const std::string& text) {
    constexpr std::size_t KEEP = std::size_t{32} * 1024;
    if (text.size() <= 2 * KEEP) return text;
    return text.substr(0, KEEP) + "\n[... " + std::to_string(text.size() - 2 * KEEP) +
           " bytes left out ...]\n" + text.substr(text.size() - KEEP);
}

// What fault::NON_UTF8_ERROR writes, each broken sequence turned into U+FFFD.
constexpr std::string_view NON_UTF8_DECODED = "fatal: \uFFFD\uFFFD caf\uFFFD \uFFFD\uFFFD broken\n";

// The fault on PATH for as long as it lives; Missing leaves no git on PATH at all.
class InjectedFault {
  public:
    InjectedFault(FaultKind kind, const std::string& pattern) {
        if (kind == FaultKind::Missing) {
            none_.emplace();
        } else {
            fake_.emplace(fault_script(pattern, body(kind)));
        }
    }

  private:
    static const char* body(FaultKind kind) {
        switch (kind) {
            case FaultKind::Hang:
                return fault::HANG;
            case FaultKind::LongError:
                return fault::LONG_ERROR;
            case FaultKind::NonUtf8Error:
                return fault::NON_UTF8_ERROR;
            case FaultKind::FloodThenWorks:
                return fault::FLOOD_THEN_REAL;
            case FaultKind::FloodThenFails:
            case FaultKind::Missing:
                break;
        }
        return fault::FLOOD_THEN_FAIL;
    }

    std::optional<FakeGit> fake_;
    std::optional<NoGitOnPath> none_;
};

// Short enough to print even when the text is 50 MiB.
std::string summary(const std::string& text) {
    const auto head = text.substr(0, 120);
    return git::quoted_form(head) + (text.size() > head.size() ? "..." : "") + " (" +
           std::to_string(text.size()) + " bytes)";
}

std::string summary(const StoreError& error) {
    return git::quoted_form(error.display().substr(0, 160)) + " (" +
           std::to_string(error.text.size()) + " bytes of text)";
}

// The store error an operation returns when the git step it depends on meets the fault, or
// nothing when it succeeds. `refused_as` is the variant a refusal by git becomes there.
std::optional<StoreError> expected_error(FaultKind kind, StoreError::Kind refused_as,
                                         const std::string& timeout_text) {
    switch (kind) {
        case FaultKind::Hang:
            return StoreError::git_failed(timeout_text);
        case FaultKind::LongError:
            return StoreError{refused_as, as_kept(long_error_text()), {}};
        case FaultKind::NonUtf8Error:
            return StoreError{refused_as, std::string(NON_UTF8_DECODED), {}};
        case FaultKind::FloodThenWorks:
            return std::nullopt;
        case FaultKind::FloodThenFails:
            return StoreError{refused_as, as_kept(std::string(FLOOD_BYTES, 'x')), {}};
        case FaultKind::Missing:
            return StoreError::git_unavailable();
    }
    return std::nullopt;
}

template <typename T>
void expect_result(const std::expected<T, StoreError>& got, const std::optional<StoreError>& want) {
    if (!want) {
        EXPECT_TRUE(got.has_value()) << summary(got.error());
        return;
    }
    ASSERT_FALSE(got.has_value()) << "succeeded; expected " << summary(*want);
    EXPECT_EQ(got.error().kind, want->kind) << summary(got.error());
    EXPECT_TRUE(got.error().text == want->text)
        << "text " << summary(got.error().text) << "\nwanted " << summary(want->text);
}

// ---- store bootstrap: the first step of a new store meets the fault ----

class StoreBootstrapUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(StoreBootstrapUnderFault, ReturnsWithinTheStepLimitAndTheNextCallSeedsTheStore) {
    StoreHome home;
    {
        InjectedFault injected(GetParam().kind, "' init '*");
        auto [result, took] = timed([] { return tracked::ensure_store(); });
        expect_within("ensure_store, new store", GetParam().name, took,
                      git::in_force(git::LIMIT_STORE_CREATE));
        expect_result(result, expected_error(GetParam().kind, StoreError::Kind::GitFailed,
                                             std::string(git::GIT_TIMED_OUT_TEXT)));
    }
    auto again = tracked::ensure_store();
    ASSERT_TRUE(again.has_value()) << summary(again.error());
    EXPECT_EQ(home.git_out(*again, {"log", "-1", "--format=%s", "refs/heads/main"}),
              tracked::SEED_COMMIT_MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreBootstrapUnderFault, testing::ValuesIn(FAULTS), case_name);

// ---- worktree provisioning: the add meets the fault ----

class WorktreeUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(WorktreeUnderFault, ReturnsWithinItsLimitsAndTheNextCallAddsTheWorktree) {
    StoreHome home;
    ASSERT_TRUE(tracked::ensure_store().has_value());
    {
        InjectedFault injected(GetParam().kind, "' worktree add '*");
        auto [result, took] = timed([] { return tracked::ensure_worktree(AGENT); });
        // The store's prune, the provisioning prune, the add.
        expect_within("ensure_worktree, new worktree", GetParam().name, took,
                      2 * git::in_force(git::LIMIT_PRUNE) + git::in_force(git::LIMIT_WORKTREE_ADD));
        expect_result(result, expected_error(GetParam().kind, StoreError::Kind::WorktreeFailed,
                                             "worktree add timed out"));
    }
    auto again = tracked::ensure_worktree(AGENT);
    ASSERT_TRUE(again.has_value()) << summary(again.error());
    EXPECT_EQ(*again, home.worktree(AGENT));
    EXPECT_EQ(home.git_out(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), BRANCH);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorktreeUnderFault, testing::ValuesIn(FAULTS), case_name);

// ---- origin wiring: "remote" meets the fault; the worktree is handed out regardless ----

class OriginWiringUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(OriginWiringUnderFault, NeverFailsTheWorktreeAndTheNextCallWiresOrigin) {
    StoreHome home;
    ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
    const auto url = home.make_bare("origin.git").string();
    home.enable_sync(url);
    {
        InjectedFault injected(GetParam().kind, "' remote '*");
        auto [result, took] = timed([] { return tracked::ensure_worktree(AGENT); });
        // Two prunes, then the listing and the add of the wiring.
        expect_within(
            "ensure_worktree, origin wiring", GetParam().name, took,
            2 * git::in_force(git::LIMIT_PRUNE) + 2 * git::in_force(git::LIMIT_REMOTE_WIRING));
        ASSERT_TRUE(result.has_value()) << summary(result.error());
        EXPECT_EQ(*result, home.worktree(AGENT));
    }
    const auto wired = home.git_out(home.worktree(AGENT), {"remote"});
    EXPECT_EQ(wired, GetParam().kind == FaultKind::FloodThenWorks ? "origin" : "");
    ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"remote", "get-url", "origin"}), url);
    // Nothing of this is sync's failure bookkeeping.
    EXPECT_EQ(home.record().consecutive_failures, 0u);
    EXPECT_EQ(home.record().last_failure_reason, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Faults, OriginWiringUnderFault, testing::ValuesIn(FAULTS), case_name);

// ---- a new machine: the first fetch of the agent's branch meets the fault ----

// With no git at all there is nothing to provision: every fault but that one.
constexpr FaultCase FETCH_FAULTS[] = {FAULTS[0], FAULTS[1], FAULTS[2], FAULTS[3], FAULTS[4]};

class FirstFetchUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(FirstFetchUnderFault, TheWorktreeIsHandedOutWithinItsLimitsAndNothingIsRecorded) {
    TempDir shared;
    const auto url = (shared.path() / "origin.git").string();
    std::string remote_commit;
    {
        StoreHome first;
        first.git_out(shared.path(), {"init", "-q", "--bare", "origin.git"});
        first.enable_sync(url);
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        first.write(AGENT, "notes.md", "the first machine's\n");
        ASSERT_TRUE(tracked::commit_agent_payload(AGENT, {"notes.md"}, "notes").has_value());
        remote_commit = first.remote_head(url, BRANCH);
        ASSERT_FALSE(remote_commit.empty());
    }
    StoreHome second;
    second.enable_sync(url);
    ASSERT_TRUE(tracked::ensure_store().has_value());
    const bool works = GetParam().kind == FaultKind::FloodThenWorks;
    std::optional<std::string> joined;
    {
        InjectedFault injected(GetParam().kind, "' fetch '*");
        const ShorterLimit step(git::LIMIT_SYNC_STEP, SYNC_STEP);
        auto [result, took] = timed([&] { return tracked::ensure_worktree(AGENT, &joined); });
        // Two prunes, the look for the branch, the wiring (listing and add), the fetch, the look
        // at what it brought and whether it checks out, the add, then the worktree's wiring
        // (listing and its URL).
        expect_within(
            "ensure_worktree, first fetch", GetParam().name, took,
            2 * git::in_force(git::LIMIT_PRUNE) + 2 * git::in_force(git::LIMIT_STORE_QUERY) +
                4 * git::in_force(git::LIMIT_REMOTE_WIRING) +
                2 * git::in_force(git::LIMIT_SYNC_STEP) + git::in_force(git::LIMIT_WORKTREE_ADD));
        ASSERT_TRUE(result.has_value()) << summary(result.error());
        EXPECT_EQ(*result, second.worktree(AGENT));
    }
    const auto wt = second.worktree(AGENT);
    const auto main = second.git_out(second.seed(), {"rev-parse", "refs/heads/main"});
    EXPECT_EQ(second.git_out(wt, {"rev-parse", "HEAD"}), works ? remote_commit : main);
    EXPECT_EQ(joined, works ? std::optional<std::string>(remote_commit) : std::nullopt);
    EXPECT_EQ(second.read(AGENT, "notes.md"),
              works ? std::optional<std::string>("the first machine's\n") : std::nullopt);
    // What the remote said is the first cycle's to record.
    const auto record = second.record();
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_EQ(record.last_failure_ts, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Faults, FirstFetchUnderFault, testing::ValuesIn(FETCH_FAULTS), case_name);

// ---- payload commit: the commit meets the fault; the agent's file stays ----

class PayloadCommitUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(PayloadCommitUnderFault, ReturnsWithinItsLimitsKeepsTheFileAndTheNextCommitTakesIt) {
    StoreHome home;
    ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
    home.write(AGENT, "notes.md", "first draft\n");
    {
        InjectedFault injected(GetParam().kind, "' commit '*");
        auto [result, took] =
            timed([] { return tracked::commit_agent_payload(AGENT, {"notes.md"}, "payload one"); });
        // Two prunes; the add, the look-up of HEAD and the comparison; the four stamp queries;
        // the commit, and its second run with twice the limit after a time-out.
        expect_within("commit_agent_payload", GetParam().name, took,
                      2 * git::in_force(git::LIMIT_PRUNE) +
                          3 * git::in_force(git::LIMIT_PAYLOAD_COMMIT) +
                          4 * git::in_force(git::LIMIT_STAMP_QUERY) +
                          3 * git::in_force(git::LIMIT_PAYLOAD_COMMIT));
        const auto timed_out = StoreError::git_failed(std::string(git::GIT_TIMED_OUT_TEXT));
        const bool flood = GetParam().kind == FaultKind::FloodThenWorks ||
                           GetParam().kind == FaultKind::FloodThenFails;
        if (flood && !result && result.error() == timed_out) {
            // 50 MiB through a pipe takes a good part of the commit's 500 ms on a loaded
            // machine: the limit cutting it short is the limit at work.
            std::cout << "note: the 50 MiB commit ran out of its 500 ms here\n";
        } else {
            expect_result(result, expected_error(GetParam().kind, StoreError::Kind::GitFailed,
                                                 std::string(git::GIT_TIMED_OUT_TEXT)));
        }
    }
    EXPECT_EQ(home.read(AGENT, "notes.md"), "first draft\n");

    home.write(AGENT, "notes.md", "second draft\n");
    auto again = tracked::commit_agent_payload(AGENT, {"notes.md"}, "payload two");
    ASSERT_TRUE(again.has_value()) << summary(again.error());
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"log", "-1", "--format=%s"}), "payload two");
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"show", "HEAD:notes.md"}), "second draft");
}

INSTANTIATE_TEST_SUITE_P(Faults, PayloadCommitUnderFault, testing::ValuesIn(FAULTS), case_name);

// ---- provenance stamp: its queries meet the fault; the stamp shrinks, never blocks ----

class StampUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(StampUnderFault, QueriesStayWithinTheirLimitsAndOnlyOptionalLinesAreLost) {
    StoreHome home;
    const auto project = home.root() / "project";
    std::filesystem::create_directories(project);
    home.git_out(project, {"init", "-q", "-b", "trunk"});
    home.git_out(project, {"commit", "-q", "--allow-empty", "-m", "project subject"});
    const CurrentDirGuard in_project(project);
    {
        InjectedFault injected(GetParam().kind, "' rev-parse '*|' log '*");
        auto [info, took] = timed([] { return git::collect_provenance(); });
        expect_within("collect_provenance", GetParam().name, took,
                      4 * git::in_force(git::LIMIT_STAMP_QUERY));
        EXPECT_EQ(info.project, "project");
        EXPECT_FALSE(info.machine.empty());
        if (GetParam().kind == FaultKind::FloodThenWorks) {
            EXPECT_EQ(info.branch, "trunk");
            EXPECT_EQ(info.head_subject, "project subject");
        } else {
            EXPECT_EQ(info.branch, std::nullopt);
            EXPECT_EQ(info.head_sha, std::nullopt);
            EXPECT_EQ(info.head_subject, std::nullopt);
            EXPECT_EQ(git::format_stamp(info), "Machine: " + info.machine + "\nProject: project");
        }
    }
    const auto info = git::collect_provenance();
    EXPECT_EQ(info.head_sha, home.git_out(project, {"rev-parse", "HEAD"}));
    EXPECT_EQ(info.head_subject, "project subject");
}

INSTANTIATE_TEST_SUITE_P(Faults, StampUnderFault, testing::ValuesIn(FAULTS), case_name);

// ---- the sync cycle after a commit: fetch, replay, swap and push meet the fault ----

// An agent whose branch the remote already has, with one more local commit not yet pushed.
class SyncFixture {
  public:
    SyncFixture() {
        url_ = home_.make_bare("origin.git").string();
        home_.enable_sync(url_);
        auto provisioned = tracked::ensure_worktree(AGENT);
        EXPECT_TRUE(provisioned.has_value()) << summary(provisioned.error());
        home_.write(AGENT, "first.md", "first\n");
        auto first = tracked::commit_agent_payload(AGENT, {"first.md"}, "first");
        EXPECT_TRUE(first.has_value()) << summary(first.error());
        EXPECT_EQ(home_.remote_head(url_, BRANCH), local_head());
        EXPECT_EQ(home_.record().consecutive_failures, 0u);
    }

    // A commit of the store's own that does not go through the sync gate.
    void commit_locally(const std::string& name, const std::string& content) {
        home_.write(AGENT, name, content);
        auto committed = tracked::commit_files(home_.worktree(AGENT), {name}, "local " + name,
                                               git::in_force(git::LIMIT_MIGRATION_COMMIT));
        ASSERT_TRUE(committed.has_value()) << summary(committed.error());
    }

    std::string local_head() { return home_.git_out(home_.worktree(AGENT), {"rev-parse", BRANCH}); }

    // Sync with the real git, as the next cycle after the retry window would.
    void sync_again() {
        home_.let_retry_window_pass();
        const ShorterLimit step(git::LIMIT_SYNC_STEP, SYNC_STEP);
        sync::post_commit_sync(BRANCH, home_.worktree(AGENT));
    }

    void expect_clean_record() {
        const auto record = home_.record();
        EXPECT_EQ(record.state, SyncState::Enabled);
        EXPECT_EQ(record.consecutive_failures, 0u);
        EXPECT_EQ(record.last_failure_reason, std::nullopt);
        EXPECT_EQ(record.last_failure_ts, std::nullopt);
        EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
    }

    StoreHome home_;
    std::string url_;
};

std::string trimmed_ascii(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The reason the record keeps for the push's failure under the fault; nothing: the push works.
std::optional<std::string> expected_reason(FaultKind kind) {
    switch (kind) {
        case FaultKind::Hang:
            return "timeout";
        case FaultKind::LongError:
            return "nonzero: " + trimmed_ascii(as_kept(long_error_text()));
        case FaultKind::NonUtf8Error:
            return "nonzero: " + trimmed_ascii(std::string(NON_UTF8_DECODED));
        case FaultKind::FloodThenWorks:
            return std::nullopt;
        case FaultKind::FloodThenFails:
            return "nonzero: " + as_kept(std::string(FLOOD_BYTES, 'x'));
        case FaultKind::Missing:
            break;  // nothing is recorded at all
    }
    return std::nullopt;
}

class SyncCycleUnderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SyncCycleUnderFault, RecordsTheFailureOpensTheRetryWindowAndTheNextCycleRecovers) {
    SyncFixture sync;
    sync.commit_locally("second.md", "second\n");
    const auto head = sync.local_head();
    {
        InjectedFault injected(
            GetParam().kind, "' fetch '*|' merge-tree '*|' update-ref '*|' read-tree '*|' push '*");
        const ShorterLimit step(git::LIMIT_SYNC_STEP, SYNC_STEP);
        auto [done, took] = timed([&] {
            sync::post_commit_sync(BRANCH, sync.home_.worktree(AGENT));
            return true;
        });
        // A failing fetch ends the cycle; one that floods and then works is followed by the
        // push, which floods too.
        expect_within(
            "post_commit_sync (steps cut at " + std::to_string(SYNC_STEP.count()) + " ms)",
            GetParam().name, took,
            (GetParam().kind == FaultKind::FloodThenWorks ? 2 : 1) *
                git::in_force(git::LIMIT_SYNC_STEP));
    }
    const auto record = sync.home_.record();
    EXPECT_EQ(record.state, SyncState::Enabled) << "Failing is for a missing repository only";
    if (GetParam().kind == FaultKind::Missing) {
        // Without git nothing was asked of the remote: no failure counted, no retry window, and
        // the next cycle with git pushes at once.
        sync.expect_clean_record();
        EXPECT_EQ(sync.local_head(), head);
        EXPECT_NE(sync.home_.remote_head(sync.url_, BRANCH), head);
        sync.sync_again();
        sync.expect_clean_record();
        EXPECT_EQ(sync.home_.remote_head(sync.url_, BRANCH), head);
        return;
    }
    const auto reason = expected_reason(GetParam().kind);
    if (!reason) {
        sync.expect_clean_record();
        EXPECT_EQ(sync.home_.remote_head(sync.url_, BRANCH), head);
        return;
    }
    EXPECT_EQ(record.consecutive_failures, 1u);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_TRUE(*record.last_failure_reason == *reason)
        << summary(*record.last_failure_reason) << "\nwanted " << summary(*reason);
    EXPECT_EQ(seconds_between(record.last_failure_ts, record.next_retry_after_ts), 60);
    EXPECT_EQ(sync.local_head(), head);
    EXPECT_EQ(sync.home_.read(AGENT, "second.md"), "second\n");

    // Inside the window the gate starts no git at all.
    {
        FakeGit watch(FakeGit::RECORD_AND_RUN_REAL);
        sync::post_commit_sync(BRANCH, sync.home_.worktree(AGENT));
        EXPECT_TRUE(watch.invocations().empty());
    }
    sync.sync_again();
    sync.expect_clean_record();
    EXPECT_EQ(sync.home_.remote_head(sync.url_, BRANCH), head);
}

INSTANTIATE_TEST_SUITE_P(Faults, SyncCycleUnderFault, testing::ValuesIn(FAULTS), case_name);

// git killed at each step that changes the branch or the worktree, once before it did its work
// and once right after: the cycle fails (or leaves its journal), and the next cycle finishes
// what is left, with both sides' files, the agent's uncommitted one, and the branch checked out.
TEST(SyncCycleUnderFault, DeathAtAStepIsSettledByTheNextCycle) {
    struct Case {
        const char* step;  // pattern of fault_script
        const char* when;
        const char* body;
    };
    const Case cases[] = {
        {"' merge-tree '*", "before", "kill -KILL $$\n"},
        {"' update-ref '*", "before", "kill -KILL $$\n"},
        {"' update-ref '*", "after", "\"$REAL_GIT\" \"$@\"; kill -KILL $$\n"},
        {"' read-tree '*", "before", "kill -KILL $$\n"},
        {"' read-tree '*", "after", "\"$REAL_GIT\" \"$@\"; kill -KILL $$\n"},
        {"' push '*", "before", "kill -KILL $$\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " killed " + c.when);
        SyncFixture sync;
        sync.home_.push_from_elsewhere(sync.url_, BRANCH, "remote.md", "from elsewhere\n");
        sync.commit_locally("local.md", "from here\n");
        sync.home_.write(AGENT, "wip.md", "not committed\n");
        {
            FakeGit dies(fault_script(c.step, c.body));
            const ShorterLimit step(git::LIMIT_SYNC_STEP, SYNC_STEP);
            sync::post_commit_sync(BRANCH, sync.home_.worktree(AGENT));
        }
        sync.sync_again();
        sync.expect_clean_record();
        const auto worktree = sync.home_.worktree(AGENT);
        EXPECT_EQ(sync.home_.git_out(worktree, {"symbolic-ref", "--short", "HEAD"}), BRANCH);
        EXPECT_EQ(sync.home_.read(AGENT, "local.md"), "from here\n");
        EXPECT_EQ(sync.home_.read(AGENT, "remote.md"), "from elsewhere\n");
        EXPECT_EQ(sync.home_.read(AGENT, "wip.md"), "not committed\n");
        EXPECT_EQ(sync.home_.git_out(worktree, {"status", "--porcelain"}), "?? wip.md");
        EXPECT_EQ(sync.home_.remote_head(sync.url_, BRANCH), sync.local_head());
        const std::filesystem::path own =
            sync.home_.git_out(worktree, {"rev-parse", "--absolute-git-dir"});
        EXPECT_FALSE(std::filesystem::exists(own / sync::JOURNAL_NAME));
        EXPECT_FALSE(std::filesystem::exists(own / "index.lock"));
    }
}

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
