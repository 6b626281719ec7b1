// What older versions, or a cycle that died, left in an agent's worktree: settled by the next
// cycle without losing a commit or an uncommitted byte.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/git/store_error.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/stash_leftovers.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using vellery::SyncState;

class Leftovers : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
        repos_.wire_origin(wt_);
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
        repos_.commit_file(wt_, "live.md", "one\ntwo\n", "base");
        ASSERT_TRUE(run_cycle(branch_, wt_).result.has_value());
    }

    std::string read(const std::string& name) {
        auto bytes = platform::read_file(wt_ / name);
        return bytes ? *bytes : std::string("<missing>");
    }
    void write(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(platform::write_file(wt_ / name, bytes).has_value());
    }
    std::string git(const std::vector<std::string>& args) { return repos_.git_out(wt_, args); }
    // The remote's branch has `name` at the commit it names.
    bool on_remote(const std::string& name) {
        return test::git_in(repos_.origin(), {"cat-file", "-e", branch_ + ":" + name}).exit_code ==
               0;
    }
    bool rebase_left() {
        const std::filesystem::path own = git({"rev-parse", "--absolute-git-dir"});
        return std::filesystem::exists(own / "rebase-merge") ||
               std::filesystem::exists(own / "rebase-apply");
    }
    void remote_commits(const std::string& name, const std::string& content) {
        const auto other = repos_.clone_branch(branch_, "other-" + std::to_string(++clones_));
        repos_.commit_file(other, name, content, "remote: " + name);
        repos_.git_out(other, {"push", "-q", "origin", branch_});
    }
    // With the identity the plain-git steps of an older version had.
    void plain_git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "user.name=old", "-c", "user.email=old@vell"});
        git(args);
    }

    test::AgentRepos repos_;
    std::string branch_ = "a-vintu";
    std::filesystem::path wt_;
    int clones_ = 0;
};

// An older version killed between two picks of its rebase: detached HEAD, rebase state, and a
// commit made on the detached HEAD afterwards. Quitting (never aborting) and replaying keeps
// every commit, and the uncommitted edit stays.
TEST_F(Leftovers, ALeftoverRebaseIsQuitAndNoCommitIsLost) {
    remote_commits("remote.md", "r\n");
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    repos_.commit_file(wt_, "b.md", "b\n", "b");
    git({"fetch", "-q", "origin"});
    // Stops after the first pick, as a kill would.
    const auto stopped = test::git_in(wt_, {"-c", "user.name=old", "-c", "user.email=old@vell",
                                            "rebase", "-q", "-x", "false", "origin/" + branch_});
    ASSERT_NE(stopped.exit_code, 0);
    ASSERT_TRUE(rebase_left());
    write("c.md", "c\n");
    plain_git({"add", "c.md"});
    plain_git({"commit", "-q", "-m", "c, on the detached HEAD"});
    write("wip.md", "not committed\n");

    auto cycle = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycle.result.has_value()) << git::debug_form(cycle.result.error());
    EXPECT_FALSE(rebase_left());
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    for (const auto* name : {"a.md", "b.md", "c.md", "remote.md", "live.md"}) {
        EXPECT_TRUE(on_remote(name)) << name;
        EXPECT_NE(read(name), "<missing>") << name;
    }
    EXPECT_EQ(read("wip.md"), "not committed\n");
    EXPECT_EQ(git({"status", "--porcelain"}), "?? wip.md");
    EXPECT_EQ(repos_.record().recovered_aborts, 1u);
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
}

// A rebase an older version left stopped on a conflict: the agent's commit stays on the branch
// and reaches the remote, and the index holds no conflict.
TEST_F(Leftovers, ARebaseStoppedOnAConflictKeepsTheAgentsCommit) {
    remote_commits("live.md", "one by remote\ntwo\n");
    repos_.commit_file(wt_, "live.md", "one by agent\ntwo\n", "agent");
    git({"fetch", "-q", "origin"});
    const auto stopped = test::git_in(wt_, {"-c", "user.name=old", "-c", "user.email=old@vell",
                                            "rebase", "-q", "origin/" + branch_});
    ASSERT_NE(stopped.exit_code, 0);
    ASSERT_TRUE(rebase_left());

    auto cycle = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycle.result.has_value()) << git::debug_form(cycle.result.error());
    EXPECT_FALSE(rebase_left());
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_EQ(git({"ls-files", "-u"}), "");
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":live.md"}), "one by agent\ntwo");
}

// A stash entry an older version left for this agent goes back into the worktree, untracked
// files included, and leaves the stack.
TEST_F(Leftovers, AnOlderVersionsStashEntryIsGivenBack) {
    write("live.md", "one\ntwo, uncommitted\n");
    write("new.md", "untracked\n");
    plain_git({"stash", "-q", "--include-untracked"});
    ASSERT_EQ(read("new.md"), "<missing>");

    auto cycle = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycle.result.has_value()) << git::debug_form(cycle.result.error());
    EXPECT_EQ(read("live.md"), "one\ntwo, uncommitted\n");
    EXPECT_EQ(read("new.md"), "untracked\n");
    EXPECT_EQ(git({"stash", "list"}), "");
    EXPECT_TRUE(cycle.kept.empty());
    // The files are the agent's again: a commit of them works.
    plain_git({"add", "new.md"});
    EXPECT_EQ(test::git_in(
                  wt_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "new"})
                  .exit_code,
              0);
}

// Where the agent has written a file of the entry since, its newer bytes stay; the rest of the
// entry goes back, and the entry is kept whole under a ref of vell's own.
TEST_F(Leftovers, AnEntryWhoseFileTheAgentRewroteIsKeptUnderARef) {
    write("live.md", "one\ntwo, stashed\n");
    write("other.md", "stashed too\n");
    plain_git({"stash", "-q", "--include-untracked"});
    const auto entry = git({"rev-parse", "refs/stash"});
    write("live.md", "written since\n");

    auto cycle = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycle.result.has_value()) << git::debug_form(cycle.result.error());
    EXPECT_EQ(read("live.md"), "written since\n");
    EXPECT_EQ(read("other.md"), "stashed too\n");
    EXPECT_EQ(git({"stash", "list"}), "");
    const std::string ref = std::string(KEPT_REF_PREFIX) + branch_ + "/" + entry;
    EXPECT_EQ(cycle.kept, std::vector<std::string>{ref});
    EXPECT_EQ(git({"show", ref + ":live.md"}), "one\ntwo, stashed");
}

// The stash is one stack for the whole store: another agent's entry stays where it is.
TEST_F(Leftovers, AnotherAgentsEntryStaysOnTheStack) {
    const auto other_wt = repos_.add_agent("other");
    ASSERT_TRUE(platform::write_file(other_wt / "theirs.md", "theirs\n").has_value());
    repos_.git_out(other_wt, {"-c", "user.name=old", "-c", "user.email=old@vell", "stash", "-q",
                              "--include-untracked"});

    auto cycle = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycle.result.has_value()) << git::debug_form(cycle.result.error());
    EXPECT_EQ(read("theirs.md"), "<missing>");
    const auto listed = git({"stash", "list", "--format=%gs"});
    EXPECT_EQ(listed.rfind("WIP on a-other:", 0), 0u) << listed;
}

}  // namespace
}  // namespace vell::sync
