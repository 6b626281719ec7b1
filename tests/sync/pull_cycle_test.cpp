#include "common/sync/pull_cycle.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "agent_repos.hpp"
#include "common/git/store_error.hpp"
#include "common/support/fake_git.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using git::GitRunError;
using test::FakeGit;
using vellery::SyncState;

std::string describe(const std::expected<void, GitRunError>& result) {
    return result ? "success" : git::debug_form(result.error());
}

#ifdef _WIN32
constexpr bool SHELL_SCRIPTS = false;
#else
constexpr bool SHELL_SCRIPTS = true;
#endif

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

    void write(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories((wt_ / name).parent_path());
        ASSERT_TRUE(platform::write_file(wt_ / name, bytes).has_value());
    }

    // Rebase state under W/.git (a directory only in a plain clone) and in the worktree's own
    // git directory, which its .git file names.
    bool rebase_left() {
        const std::filesystem::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
        for (const auto& dir : {wt_ / ".git", own}) {
            if (std::filesystem::exists(dir / "rebase-merge") ||
                std::filesystem::exists(dir / "rebase-apply")) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> stash_ids() {
        const auto listed = repos_.git_out(wt_, {"stash", "list", "--format=%H"});
        std::vector<std::string> ids;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) ids.push_back(line);
        return ids;
    }

    // A clone of the agent's branch on the remote, standing for another machine.
    std::filesystem::path other_machine() {
        const auto other = repos_.root() / ("other-" + std::to_string(++clones_));
        repos_.git_out(repos_.root(),
                       {"clone", "-q", "-b", branch_, repos_.origin_url(), other.string()});
        return other;
    }

    int clones_ = 0;

    test::AgentRepos repos_;
    std::string branch_ = "a-vintu";
    std::filesystem::path wt_;
};

// The remote has no branch for a new agent yet: nothing to rebase onto, and no failure, since
// the record is shared by every agent and its retry window would hold all of them back.
TEST_F(PullCycle, FirstSyncOfABranchTheRemoteLacksRecordsNothing) {
    repos_.commit_file(wt_, "notes.md", "one\n", "first");
    const auto before = repos_.settings_bytes();

    auto pulled = sync_pull(branch_, wt_);
    ASSERT_TRUE(pulled.has_value()) << describe(pulled);
    EXPECT_EQ(repos_.settings_bytes(), before);

    auto pushed = sync_push(branch_, wt_);
    ASSERT_TRUE(pushed.has_value()) << describe(pushed);
    const auto record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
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

    // The home gives git no identity at all: neither a global config nor the environment.
    auto pulled = sync_pull(branch_, wt_);
    ASSERT_TRUE(pulled.has_value()) << describe(pulled);
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%cn"}), "kiv-bootstrap");
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%an"}), test::StoreHome::OTHER_NAME);
    EXPECT_EQ(read("remote.md"), "r\n");
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
}

// "-X theirs" cannot settle a file one side deleted and the other changed. The agent's side
// wins either way, the rebase ends in the same cycle, and the next commit syncs normally.
TEST_F(PullCycle, ModifyDeleteConflictsBothWaysAreSettledTheAgentsWay) {
    const struct {
        const char* name;
        bool agent_deletes;
    } cases[] = {{"agent deletes, remote modifies", true},
                 {"agent modifies, remote deletes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.agent_deletes ? "gone" : "kept") + ".md";
        repos_.commit_file(wt_, file, "v1\n", "add " + file);
        ASSERT_TRUE(sync_push(branch_, wt_).has_value());
        const auto other = other_machine();
        if (c.agent_deletes) {
            repos_.commit_file(other, file, "v2 remote\n", "remote modifies");
            repos_.commit_removal(wt_, file, "agent deletes");
        } else {
            repos_.commit_removal(other, file, "remote deletes");
            repos_.commit_file(wt_, file, "v2 agent\n", "agent modifies");
        }
        repos_.commit_file(other, "remote-" + file, "r\n", "remote other file");
        repos_.git_out(other, {"push", "-q", "origin", branch_});

        auto pulled = sync_pull(branch_, wt_);
        ASSERT_TRUE(pulled.has_value()) << describe(pulled);
        EXPECT_FALSE(rebase_left());
        EXPECT_EQ(repos_.git_out(wt_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
        EXPECT_EQ(read(file), c.agent_deletes ? "<missing>" : "v2 agent\n");
        EXPECT_EQ(read("remote-" + file), "r\n");

        // The next commit lands on the branch, and the next cycle takes it to the remote.
        repos_.commit_file(wt_, "after-" + file, "after\n", "after the conflict");
        ASSERT_TRUE(sync_pull(branch_, wt_).has_value());
        ASSERT_TRUE(sync_push(branch_, wt_).has_value());
        EXPECT_EQ(remote_head(), repos_.git_out(wt_, {"rev-parse", branch_}));
        EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":after-" + file}), "after");
        const auto in_remote =
            test::git_in(repos_.origin(), {"cat-file", "-e", branch_ + ":" + file}).exit_code == 0;
        EXPECT_EQ(in_remote, !c.agent_deletes);
        if (!c.agent_deletes) {
            EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":" + file}), "v2 agent");
        }
        EXPECT_EQ(repos_.record().consecutive_failures, 0u);
        EXPECT_EQ(repos_.record().recovered_aborts, 0u);
        EXPECT_EQ(stash_ids(), std::vector<std::string>{});
    }
}

// A rebase that still stops after the settling is aborted in the same cycle: the branch is where
// it was, checked out, and the failure is recorded once.
TEST_F(PullCycle, AStoppedRebaseThatCannotBeContinuedIsAbortedAndRecordedOnce) {
    repos_.commit_file(wt_, "doomed.md", "v1\n", "add");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    const auto other = other_machine();
    repos_.commit_file(other, "doomed.md", "v2 remote\n", "modify");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    repos_.commit_removal(wt_, "doomed.md", "delete");
    const auto head = repos_.git_out(wt_, {"rev-parse", "HEAD"});
    // A refusal the settling cannot help, as a full disk would give.
    FakeGit fake(
        FakeGit::Rules{"when any=--continue\n"
                       "err error: could not commit\\n\n"
                       "exit 1\n"
                       "end\n"
                       "real"});

    auto pulled = sync_pull(branch_, wt_);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_FALSE(rebase_left());
    EXPECT_EQ(repos_.git_out(wt_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_EQ(repos_.git_out(wt_, {"rev-parse", "HEAD"}), head);
    const auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 1u);
    EXPECT_EQ(record.recovered_aborts, 0u);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_NE(record.last_failure_reason->find("could not apply"), std::string::npos)
        << *record.last_failure_reason;
}

// What the agent has not committed, untracked files included, is back in place after the cycle,
// byte for byte, and the stash holds nothing of it.
TEST_F(PullCycle, UncommittedWorkSurvivesTheCycleByteForByte) {
    std::string binary;
    for (int i = 0; i < 512; ++i) binary += static_cast<char>(i * 31 % 256);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"live.md", "changed, not committed\r\nno final line feed"},
        {"new/untracked.md", "untracked\n"},
        {"blob.bin", binary},
    };
    const struct {
        const char* name;
        bool remote_moved;
        bool fetch_fails;
    } cases[] = {
        {"remote unchanged", false, false},
        {"remote moved on", true, false},
        {"fetch fails", false, true},
    };
    repos_.commit_file(wt_, "live.md", "committed\n", "base");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remote_moved) {
            const auto other = other_machine();
            repos_.commit_file(other, std::string("remote-") + c.name, "r\n", "remote");
            repos_.git_out(other, {"push", "-q", "origin", branch_});
        }
        for (const auto& [name, bytes] : files) write(name, bytes);
        if (c.fetch_fails) repos_.git_out(wt_, {"remote", "set-url", "origin", "/nonexistent"});

        auto pulled = sync_pull(branch_, wt_);
        EXPECT_EQ(pulled.has_value(), !c.fetch_fails) << describe(pulled);
        for (const auto& [name, bytes] : files) EXPECT_EQ(read(name), bytes) << name;
        EXPECT_EQ(stash_ids(), std::vector<std::string>{});
        if (c.remote_moved) {
            EXPECT_EQ(read(std::string("remote-") + c.name), "r\n");
        }
        if (c.fetch_fails)
            repos_.git_out(wt_, {"remote", "set-url", "origin", repos_.origin_url()});
        repos_.git_out(wt_, {"checkout", "-q", "--", "live.md"});
    }
}

// The stash is one stack for every worktree of the store: an entry another agent's cycle pushes
// while ours runs is neither restored here nor dropped.
TEST_F(PullCycle, OnlyThisCyclesOwnEntryIsRestoredAndDropped) {
    if (!SHELL_SCRIPTS) GTEST_SKIP() << "needs a shell script as git";
    const auto other_wt = repos_.add_agent("other");
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    write("mine.md", "mine\n");
    ASSERT_TRUE(platform::write_file(other_wt / "theirs.md", "theirs\n").has_value());
    // While our cycle fetches, the other agent's cycle stashes its own work on top of ours.
    const test::EnvGuard other_dir("OTHER_WT", other_wt.string());
    FakeGit fake(
        "case \" $* \" in *\" fetch origin \"*) \"$REAL_GIT\" -C \"$OTHER_WT\" stash -q "
        "--include-untracked ;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    (void)sync_pull(branch_, wt_);
    EXPECT_EQ(read("mine.md"), "mine\n");
    EXPECT_FALSE(std::filesystem::exists(wt_ / "theirs.md"));
    EXPECT_FALSE(std::filesystem::exists(other_wt / "theirs.md"));
    const auto ids = stash_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(repos_.git_out(wt_, {"show", ids[0] + "^3:theirs.md"}), "theirs");
}

// The remote changed the very lines the agent has uncommitted: putting them back would leave
// conflict markers, so the entry stays (nothing lost) and the file keeps the committed version.
TEST_F(PullCycle, ARestoreThatWouldConflictKeepsTheEntryAndLeavesNoMarkers) {
    repos_.commit_file(wt_, "live.md", "base\n", "base");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    const auto other = other_machine();
    repos_.commit_file(other, "live.md", "remote\n", "remote edit");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    write("live.md", "agent, uncommitted\n");
    write("untracked.md", "u\n");

    ASSERT_TRUE(sync_pull(branch_, wt_).has_value());
    EXPECT_EQ(read("live.md"), "remote\n");
    EXPECT_EQ(repos_.git_out(wt_, {"diff", "--name-only", "--diff-filter=U"}), "");
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain", "--untracked-files=no"}), "");
    const auto ids = stash_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(repos_.git_out(wt_, {"show", ids[0] + ":live.md"}), "agent, uncommitted");
    EXPECT_EQ(repos_.git_out(wt_, {"show", ids[0] + "^3:untracked.md"}), "u");
}

// A file the agent writes while the cycle runs is never overwritten by the restore: the entry
// stays instead.
TEST_F(PullCycle, AFileWrittenDuringTheCycleIsKeptAndSoIsTheEntry) {
    if (!SHELL_SCRIPTS) GTEST_SKIP() << "needs a shell script as git";
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    write("notes.md", "before the cycle\n");
    const test::EnvGuard agent_dir("AGENT_WT", wt_.string());
    FakeGit fake(
        "case \" $* \" in *\" fetch origin \"*) printf 'during the cycle' > "
        "\"$AGENT_WT/notes.md\" ;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    (void)sync_pull(branch_, wt_);
    EXPECT_EQ(read("notes.md"), "during the cycle");
    const auto ids = stash_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(repos_.git_out(wt_, {"show", ids[0] + "^3:notes.md"}), "before the cycle");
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
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    ASSERT_TRUE(sync_push(branch_, wt_).has_value());
    const auto gitdir = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    std::filesystem::create_directory(std::filesystem::path(gitdir) / "rebase-apply");
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    (void)sync_pull(branch_, wt_);
    (void)sync_push(branch_, wt_);
    const auto dir = wt_.string();
    const std::vector<std::string> top = {"-C", dir, "rev-parse", "-q", "--verify", "refs/stash"};
    const std::vector<std::vector<std::string>> expected = {
        {"-C", dir, "rebase", "--abort"},
        top,
        {"-C", dir, "stash", "--include-untracked"},
        top,
        {"-C", dir, "fetch", "origin"},
        {"-C", dir, "rev-parse", "-q", "--verify", "refs/remotes/origin/a-vintu"},
        {"-C", dir, "-c", "user.name=kiv-bootstrap", "-c",
         "user.email=" + std::string(git::COMMIT_USER_EMAIL), "rebase", "-X", "theirs",
         "origin/a-vintu"},
        // The made-up rebase-apply directory outlives the first abort, so the rebase refuses;
        // with nothing to settle it is aborted again in the same cycle.
        {"-C", dir, "ls-files", "-u", "-z"},
        {"-C", dir, "rebase", "--abort"},
        {"-C", dir, "push", "origin", "a-vintu"},
    };
    EXPECT_EQ(fake.invocations(), expected);
}

}  // namespace
}  // namespace vell::sync
