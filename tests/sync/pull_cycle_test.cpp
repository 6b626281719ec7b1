#include "common/sync/pull_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_repos.hpp"
#include "common/git/store_error.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync/agent_sync_state.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/replay.hpp"
#include "common/sync/stash_leftovers.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using git::GitRunError;
using test::FakeGit;
using vellery::SyncState;

std::string describe(const CycleResult& cycle) {
    return cycle.result ? "success" : git::debug_form(cycle.result.error());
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

    CycleResult cycle() { return run_cycle(branch_, wt_); }

    // The agent's branch as the remote has it, after one cycle that must succeed.
    void publish() {
        const auto first = cycle();
        ASSERT_TRUE(first.result.has_value()) << describe(first);
        ASSERT_EQ(remote_head(), local_head());
    }

    std::string local_head() { return repos_.git_out(wt_, {"rev-parse", branch_}); }

    // Another machine's commit of `name` on the remote's branch.
    void remote_commits(const std::string& name, const std::string& content) {
        const auto other = other_machine();
        repos_.commit_file(other, name, content, "remote: " + name);
        repos_.git_out(other, {"push", "-q", "origin", branch_});
    }

    bool journal_left() {
        const std::filesystem::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
        return std::filesystem::exists(own / JOURNAL_NAME);
    }

    int clones_ = 0;

    test::AgentRepos repos_;
    std::string branch_ = "a-vintu";
    std::filesystem::path wt_;
};

// The remote has no branch for a new agent yet: the push creates it, and that is no failure.
TEST_F(PullCycle, FirstSyncOfABranchTheRemoteLacksCreatesIt) {
    repos_.commit_file(wt_, "notes.md", "one\n", "first");
    auto first = cycle();
    ASSERT_TRUE(first.result.has_value()) << describe(first);
    const auto record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
    EXPECT_EQ(remote_head(), local_head());
}

TEST_F(PullCycle, LocalSideWinsOverTheRemoteOnTheSameLine) {
    repos_.commit_file(wt_, "live.md", "base\nkeep\n", "base");
    publish();
    const auto other = repos_.clone_branch(branch_, "other");
    repos_.commit_file(other, "live.md", "remote\nkeep\n", "remote edit");
    repos_.commit_file(other, "remote-only.md", "r\n", "remote file");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    repos_.commit_file(wt_, "live.md", "local\nkeep\n", "local edit");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(read("live.md"), "local\nkeep\n");
    EXPECT_EQ(read("remote-only.md"), "r\n");
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":live.md"}), "local\nkeep");
    EXPECT_EQ(remote_head(), local_head());
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
}

// Lines that only one side changed come from both: only where both changed a line does the
// agent's side win.
TEST_F(PullCycle, ChangesToOtherLinesOfTheSameFileAreKeptFromBothSides) {
    repos_.commit_file(wt_, "live.md", "one\ntwo\nthree\nfour\nfive\n", "base");
    publish();
    remote_commits("live.md", "ONE by remote\ntwo\nthree\nfour\nfive\n");
    repos_.commit_file(wt_, "live.md", "one\ntwo\nthree\nfour\nFIVE by agent\n", "agent");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(read("live.md"), "ONE by remote\ntwo\nthree\nfour\nFIVE by agent\n");
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":live.md"}),
              "ONE by remote\ntwo\nthree\nfour\nFIVE by agent");
}

// Replayed commits are the store's: they must not depend on an identity of the user, and they
// keep their author and message.
TEST_F(PullCycle, ReplayNeedsNoUserIdentityAndKeepsAuthorAndMessage) {
    repos_.commit_file(wt_, "live.md", "base\n", "base");
    publish();
    remote_commits("remote.md", "r\n");
    repos_.commit_file(wt_, "local.md", "l\n", "local file\n\n# a line that looks like a comment");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%cn"}), "kiv-bootstrap");
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%an"}), test::StoreHome::OTHER_NAME);
    EXPECT_EQ(repos_.git_out(wt_, {"log", "-1", "--format=%B"}),
              "local file\n\n# a line that looks like a comment");
    EXPECT_EQ(read("remote.md"), "r\n");
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
}

// A file one side deleted and the other changed: the agent's side wins either way, and the next
// commit syncs normally.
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
        publish();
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

        auto synced = cycle();
        ASSERT_TRUE(synced.result.has_value()) << describe(synced);
        EXPECT_EQ(repos_.git_out(wt_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
        EXPECT_EQ(read(file), c.agent_deletes ? "<missing>" : "v2 agent\n");
        EXPECT_EQ(read("remote-" + file), "r\n");
        EXPECT_EQ(remote_head(), local_head());
        const auto in_remote =
            test::git_in(repos_.origin(), {"cat-file", "-e", branch_ + ":" + file}).exit_code == 0;
        EXPECT_EQ(in_remote, !c.agent_deletes);
        EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
        EXPECT_EQ(repos_.record().consecutive_failures, 0u);
    }
}

// A file of the agent's where the remote has a directory (or the reverse): the remote's side
// stands, the agent's bytes go beside it under its commit's name ("@" stands for its short id),
// and the agent's commit reaches the remote in the same cycle.
TEST_F(PullCycle, AFileAgainstADirectoryKeepsBothAndReachesTheRemote) {
    const struct {
        const char* name;
        std::optional<std::pair<std::string, std::string>> base;
        std::string remote_removes;
        std::pair<std::string, std::string> remote_writes;
        std::pair<std::string, std::string> agent_writes;
        std::map<std::string, std::string> expected;  // in the remote's branch and the files
    } cases[] = {
        {"agent edits a file the remote turned into a directory",
         std::pair<std::string, std::string>{"notes", "base\n"},
         "notes",
         {"notes/inside.md", "remote's directory\n"},
         {"notes", "agent's edit\n"},
         {{"notes/inside.md", "remote's directory\n"}, {"notes.from-@", "agent's edit\n"}}},
        {"both add, the agent a file and the remote a directory",
         std::nullopt,
         "",
         {"notes/inside.md", "remote's directory\n"},
         {"notes", "agent's file\n"},
         {{"notes/inside.md", "remote's directory\n"}, {"notes.from-@", "agent's file\n"}}},
        {"agent adds to a directory the remote turned into a file",
         std::pair<std::string, std::string>{"notes/old.md", "base\n"},
         "notes",
         {"notes", "remote's file\n"},
         {"notes/new.md", "agent's new\n"},
         {{"notes", "remote's file\n"}, {"notes.from-@/new.md", "agent's new\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "meet-" + std::to_string(clones_ + 1) + "/";
        repos_.commit_file(wt_, dir + "start.md", "start\n", "start");
        if (c.base) repos_.commit_file(wt_, dir + c.base->first, c.base->second, "base");
        publish();
        const auto other = other_machine();
        if (!c.remote_removes.empty()) {
            repos_.git_out(other, {"rm", "-r", "-q", "--", dir + c.remote_removes});
        }
        repos_.commit_file(other, dir + c.remote_writes.first, c.remote_writes.second, "remote");
        repos_.git_out(other, {"push", "-q", "origin", branch_});
        repos_.commit_file(wt_, dir + c.agent_writes.first, c.agent_writes.second, "agent's");
        const auto agent = local_head();

        auto synced = cycle();
        ASSERT_TRUE(synced.result.has_value()) << describe(synced);
        EXPECT_EQ(remote_head(), local_head());
        EXPECT_EQ(repos_.record().consecutive_failures, 0u);
        EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
        // The agent's commit is on the remote's branch, on top of the remote's.
        EXPECT_EQ(repos_.git_out(repos_.origin(), {"log", "--format=%s", "-n", "2", branch_}),
                  "agent's\nremote");
        std::set<std::string> paths;
        for (const auto& [name, bytes] : c.expected) {
            std::string path = dir + name;
            if (const auto at = path.find('@'); at != std::string::npos) {
                path.replace(at, 1, agent.substr(0, KEPT_BESIDE_ID_DIGITS));
            }
            paths.insert(path);
            EXPECT_EQ(read(path), bytes) << path;
            const auto shown =
                test::git_in(repos_.origin(), {"cat-file", "blob", branch_ + ":" + path});
            EXPECT_EQ(shown.out, bytes) << path;
        }
        // Nothing else under the directory, in the remote's branch or the agent's files.
        paths.insert(dir + "start.md");
        const auto listed =
            repos_.git_out(repos_.origin(), {"ls-tree", "-r", "--name-only", branch_, "--", dir});
        std::set<std::string> in_remote;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) in_remote.insert(line);
        EXPECT_EQ(in_remote, paths);
        std::set<std::string> on_disk;
        for (const auto& file : std::filesystem::recursive_directory_iterator(wt_ / dir)) {
            if (file.is_regular_file()) {
                on_disk.insert(dir +
                               std::filesystem::relative(file.path(), wt_ / dir).generic_string());
            }
        }
        EXPECT_EQ(on_disk, paths);
    }
}

// Another machine (or a hand-made push) puts a path on the branch that git refuses to check
// out here ("sub/.git/config", as another tool's repository inside a directory): the cycle fails
// before anything moves, and its record names that path rather than a later step's trouble
// (a push refused, an index that no longer matches its branch).
TEST_F(PullCycle, APathThisMachineCannotCheckOutIsNamedInTheRecord) {
    repos_.commit_file(wt_, "base.md", "b\n", "base");
    publish();
    write("draft.md", "uncommitted\n");
    // git's porcelain refuses such a path, so the tree is made by hand.
    const auto other = other_machine();
    const auto in_tree = [&](const std::string& listing) {
        return repos_.git_out(other, {"mktree"}, listing);
    };
    const auto blob =
        repos_.git_out(other, {"hash-object", "-w", "--stdin"}, std::string("[core]\n"));
    const auto dot_git = in_tree("100644 blob " + blob + "\tconfig\n");
    const auto sub = in_tree("040000 tree " + dot_git + "\t.git\n");
    std::string root_listing = repos_.git_out(other, {"ls-tree", "HEAD"});
    root_listing += "\n040000 tree " + sub + "\tsub\n";
    const auto root = in_tree(root_listing);
    const auto commit =
        repos_.git_out(other, {"commit-tree", root, "-p", "HEAD", "-m", "a path git refuses"});
    repos_.git_out(other, {"push", "-q", "origin", commit + ":refs/heads/" + branch_});
    repos_.commit_file(wt_, "mine.md", "agent's\n", "agent's commit");
    const auto head = local_head();

    auto synced = cycle();
    ASSERT_FALSE(synced.result.has_value());
    // Nothing moved anywhere: not the branch, not the remote, not the index.
    EXPECT_EQ(local_head(), head);
    EXPECT_EQ(remote_head(), commit);
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "?? draft.md");
    EXPECT_EQ(read("draft.md"), "uncommitted\n");
    EXPECT_EQ(read("mine.md"), "agent's\n");
    EXPECT_FALSE(std::filesystem::exists(wt_ / "sub" / ".git"));
    EXPECT_EQ(repos_.git_out(wt_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    // The agent's own failure: the home's other agents go on syncing.
    EXPECT_EQ(repos_.record().consecutive_failures, 0u);
    EXPECT_FALSE(repos_.record().last_failure_reason.has_value());
    const auto own = load_agent_state(wt_);
    EXPECT_EQ(own.consecutive_failures, 1u);
    ASSERT_TRUE(own.last_failure_reason.has_value());
    EXPECT_NE(own.last_failure_reason->find("sub/.git"), std::string::npos)
        << *own.last_failure_reason;
    EXPECT_TRUE(own.next_retry_after_ts.has_value());
}

// What the agent has not committed, untracked files included, is never moved anywhere: it is in
// place byte for byte after the cycle, and nothing is stashed.
TEST_F(PullCycle, UncommittedWorkStaysInPlaceByteForByte) {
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
    publish();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remote_moved) remote_commits(std::string("remote-") + c.name, "r\n");
        for (const auto& [name, bytes] : files) write(name, bytes);
        if (c.fetch_fails) repos_.git_out(wt_, {"remote", "set-url", "origin", "/nonexistent"});

        auto synced = cycle();
        EXPECT_EQ(synced.result.has_value(), !c.fetch_fails) << describe(synced);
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

// The remote changed a file the agent has uncommitted edits of: merged three ways, the agent's
// lines winning where both changed the same ones; the agent's edit shows against the new commit.
TEST_F(PullCycle, UncommittedEditOfAFileTheRemoteChangedIsMergedTheAgentsWay) {
    repos_.commit_file(wt_, "live.md", "one\ntwo\nthree\n", "base");
    repos_.commit_file(wt_, "same.md", "line\n", "base");
    publish();
    const auto other = other_machine();
    repos_.commit_file(other, "live.md", "ONE remote\ntwo\nthree\n", "remote edit");
    repos_.commit_file(other, "same.md", "remote's line\n", "remote edit");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    write("live.md", "one\ntwo\nTHREE agent\n");
    write("same.md", "agent's line\n");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(local_head(), remote_head());
    EXPECT_EQ(read("live.md"), "ONE remote\ntwo\nTHREE agent\n");
    EXPECT_EQ(read("same.md"), "agent's line\n");
    EXPECT_EQ(repos_.git_out(wt_, {"show", "HEAD:live.md"}), "ONE remote\ntwo\nthree");
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "M live.md\n M same.md");
}

// An untracked file (ignored ones included) where the remote brings a file of the same name is
// both sides' addition: the agent's lines stay, after the remote's, so that the agent's next
// commit of the file takes neither side's out.
TEST_F(PullCycle, AnUntrackedOrIgnoredFileInTheWayOfARemoteFileIsMergedWithIt) {
    repos_.commit_file(wt_, ".gitignore", "*.log\n", "ignore logs");
    publish();
    const auto other = other_machine();
    ASSERT_TRUE(platform::write_file(other / "daemon.log", "remote's log\n").has_value());
    repos_.git_out(other, {"add", "-f", "daemon.log"});
    repos_.commit_file(other, "plain.md", "remote's\n", "remote file");
    repos_.git_out(other, {"push", "-q", "origin", branch_});
    write("daemon.log", "agent's own log\n");
    write("plain.md", "agent's, untracked\n");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(read("daemon.log"), "remote's log\nagent's own log\n");
    EXPECT_EQ(read("plain.md"), "remote's\nagent's, untracked\n");
    EXPECT_EQ(repos_.git_out(wt_, {"show", "HEAD:plain.md"}), "remote's");
}

// A file the agent writes between the cycle's look and the replacement of the file is not
// overwritten: the update finds it changed, looks again and keeps the agent's bytes, merged with
// the remote's change.
TEST_F(PullCycle, AFileWrittenJustBeforeTheCheckoutIsKept) {
    if (!SHELL_SCRIPTS) GTEST_SKIP() << "needs a shell script as git";
    // Over a mebibyte, so that the new version is streamed from git into the file, and the
    // agent's write can land while that git runs.
    std::string filler;
    for (int line = 0; filler.size() < (std::size_t{3} << 19); ++line) {
        filler += "filler line " + std::to_string(line) + "\n";
    }
    repos_.commit_file(wt_, "notes.md", "a\nb\nc\nd\ne\n" + filler, "base");
    publish();
    remote_commits("notes.md", "A remote\nb\nc\nd\ne\n" + filler);
    const test::EnvGuard agent_dir("AGENT_WT", wt_.string());
    const auto agents = repos_.root() / "agents-notes.md";
    ASSERT_TRUE(platform::write_file(agents, "a\nb\nc\nd\nE agent\n" + filler).has_value());
    const test::EnvGuard agent_text("AGENT_TEXT", agents.string());
    FakeGit fake(
        "case \" $* \" in *\" cat-file blob \"*) [ -e \"$LOG\" ] || { : > \"$LOG\"; cp "
        "\"$AGENT_TEXT\" \"$AGENT_WT/notes.md\"; } ;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_TRUE(std::filesystem::exists(fake.log_path())) << "no blob was written";
    EXPECT_EQ(read("notes.md"), "A remote\nb\nc\nd\nE agent\n" + filler);
    EXPECT_EQ(local_head(), remote_head());
}

// The swap's git, killed at its limit while it held the branch's and HEAD's locks, as a stalled
// disk or an interruption leaves it: this vell goes on and lets the change lock go as usual, so it
// removes what that git left itself, and the agent's next cycle finds nothing in the way.
TEST_F(PullCycle, ASwapKilledAtItsLimitLeavesNoLockBehind) {
    if (!SHELL_SCRIPTS) GTEST_SKIP() << "needs a shell script as git";
    repos_.commit_file(wt_, "mine.md", "mine\n", "mine");
    publish();
    remote_commits("theirs.md", "theirs\n");
    const std::filesystem::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    const std::filesystem::path common =
        repos_.git_out(wt_, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    const auto branch_lock = common / "refs" / "heads" / (branch_ + ".lock");
    const auto head_lock = own / "HEAD.lock";
    {
        const test::EnvGuard locks("LOCKS", branch_lock.string() + " " + head_lock.string());
        const test::ShorterLimit shorter(git::LIMIT_SYNC_STEP, std::chrono::milliseconds(1500));
        FakeGit fake(
            "case \" $* \" in *\" update-ref \"*) for lock in $LOCKS; do : > \"$lock\"; done; "
            "exec sleep 30 ;; esac\n"
            "exec \"$REAL_GIT\" \"$@\"\n");
        const auto stalled = cycle();
        ASSERT_FALSE(stalled.result.has_value()) << "the swap's git was never killed";
    }
    EXPECT_FALSE(std::filesystem::exists(branch_lock)) << "the branch's lock is left";
    EXPECT_FALSE(std::filesystem::exists(head_lock)) << "HEAD's lock is left";

    const auto again = cycle();
    ASSERT_TRUE(again.result.has_value()) << describe(again);
    EXPECT_EQ(local_head(), remote_head());
    EXPECT_EQ(read("theirs.md"), "theirs\n");
}

// Nothing new on the remote: only the fetch runs, nothing touches the worktree or the branch, and
// nothing is pushed. No step of any cycle stashes, cleans, resets or checks out.
TEST_F(PullCycle, NothingNewRunsOnlyTheFetchOfTheOneBranch) {
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    std::vector<std::string> subcommands;
    for (const auto& call : fake.invocations()) {
        ASSERT_GT(call.size(), 2u);
        subcommands.push_back(call[2]);
        if (call[2] == "fetch") {
            const std::vector<std::string> wanted = {
                "-C",
                wt_.string(),
                "fetch",
                "--no-tags",
                "--no-write-fetch-head",
                "origin",
                "+refs/heads/a-vintu:refs/remotes/origin/a-vintu"};
            EXPECT_EQ(call, wanted);
        }
    }
    for (const auto& never : {"push", "update-ref", "read-tree", "stash", "rebase", "reset",
                              "clean", "checkout", "merge-tree"}) {
        EXPECT_EQ(std::count(subcommands.begin(), subcommands.end(), never), 0) << never;
    }
    EXPECT_EQ(std::count(subcommands.begin(), subcommands.end(), "fetch"), 1);
}

// A tag on the remote named like the remote-tracking branch never steers the cycle.
TEST_F(PullCycle, TagsOfTheRemoteAreNeverFetched) {
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    const auto other = other_machine();
    repos_.commit_file(other, "planted.md", "p\n", "not on the branch");
    repos_.git_out(other, {"tag", "origin/a-vintu"});
    repos_.git_out(other, {"push", "-q", "origin", "refs/tags/origin/a-vintu"});
    repos_.commit_file(wt_, "b.md", "b\n", "b");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(read("planted.md"), "<missing>");
    EXPECT_EQ(
        test::git_in(wt_, {"rev-parse", "-q", "--verify", "refs/tags/origin/a-vintu"}).exit_code,
        1);
}

// Another machine pushed first: the push is rejected, and the same cycle fetches, replays and
// pushes again. No failure is recorded, so no retry window holds back the home's other agents.
TEST_F(PullCycle, APushAnotherMachineBeatIsReplayedAndPushedInTheSameCycle) {
    if (!SHELL_SCRIPTS) GTEST_SKIP() << "needs a shell script as git";
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    const auto other = other_machine();
    repos_.commit_file(other, "raced.md", "other machine\n", "other machine's commit");
    repos_.commit_file(wt_, "mine.md", "mine\n", "agent's commit");
    const test::EnvGuard other_dir("OTHER_CLONE", other.string());
    // Just before our first push, the other machine's push lands.
    FakeGit fake(
        "case \" $* \" in *\" push \"*) [ -e \"$LOG\" ] || { : > \"$LOG\"; \"$REAL_GIT\" -C "
        "\"$OTHER_CLONE\" push -q origin a-vintu; } ;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_TRUE(std::filesystem::exists(fake.log_path())) << "no push ran";
    EXPECT_EQ(remote_head(), local_head());
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":raced.md"}), "other machine");
    EXPECT_EQ(repos_.git_out(repos_.origin(), {"show", branch_ + ":mine.md"}), "mine");
    const auto record = repos_.record();
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
}

// A commit that lands while the replay runs moves the branch: the swap sees it and replays again,
// so the commit is neither lost nor left off the remote.
TEST_F(PullCycle, ACommitDuringTheReplayIsReplayedToo) {
    if (!SHELL_SCRIPTS) GTEST_SKIP() << "needs a shell script as git";
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    remote_commits("remote.md", "r\n");
    repos_.commit_file(wt_, "first.md", "1\n", "first");
    const test::EnvGuard agent_dir("AGENT_WT", wt_.string());
    FakeGit fake(
        "case \" $* \" in *\" update-ref \"*) [ -e \"$LOG\" ] || { : > \"$LOG\"; printf '2\\n' "
        "> \"$AGENT_WT/second.md\"; \"$REAL_GIT\" -C \"$AGENT_WT\" add second.md; \"$REAL_GIT\" "
        "-C \"$AGENT_WT\" -c user.name=t -c user.email=t@t commit -q -m second; } ;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(remote_head(), local_head());
    for (const auto* name : {"first.md", "second.md", "remote.md"}) {
        EXPECT_EQ(test::git_in(repos_.origin(), {"cat-file", "-e", branch_ + ":" + name}).exit_code,
                  0)
            << name;
    }
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
}

// A cycle killed after moving the branch but before the worktree followed left its journal: the
// next cycle finishes the step, and the agent's uncommitted work is still there.
TEST_F(PullCycle, ASwapLeftHalfWayIsFinishedByTheNextCycle) {
    repos_.commit_file(wt_, "live.md", "one\ntwo\n", "base");
    publish();
    remote_commits("remote.md", "r\n");
    write("mine.md", "uncommitted\n");
    const auto before = local_head();
    repos_.git_out(wt_, {"fetch", "-q", "origin"});
    const auto remote = remote_head();
    // As the dead cycle left it: branch moved, index and files not, journal written.
    repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, remote, before});
    ASSERT_TRUE(write_journal(wt_, Journal{branch_, before, remote, before}).has_value());

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_FALSE(journal_left());
    EXPECT_EQ(read("remote.md"), "r\n");
    EXPECT_EQ(read("mine.md"), "uncommitted\n");
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "?? mine.md");
}

// A vell killed while its git worked in a scratch index of the cycle, or fetched or pushed the
// branch, leaves that git's lock behind, and every later cycle failed on it: the next cycle
// clears them before it needs them.
TEST_F(PullCycle, LocksOfAKilledCycleDoNotFailTheNext) {
    repos_.commit_file(wt_, "live.md", "one\n", "base");
    publish();
    remote_commits("remote.md", "r\n");
    repos_.commit_file(wt_, "local.md", "l\n", "local");
    const std::filesystem::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    const std::vector<std::filesystem::path> left{
        own / "vell-replay" / "index.lock", own / "vell-check.index.lock",
        own / "vell-merge" / "index.lock",
        repos_.git_out(wt_, {"rev-parse", "--git-common-dir"}) /
            std::filesystem::path("refs/remotes/origin/a-vintu.lock")};
    for (const auto& lock : left) {
        std::filesystem::create_directories(lock.parent_path());
        ASSERT_TRUE(platform::write_file(lock, "left by a killed git").has_value());
    }

    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_EQ(read("remote.md"), "r\n");
    EXPECT_EQ(read("local.md"), "l\n");
    EXPECT_EQ(remote_head(), local_head());
    for (const auto& lock : left) EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
}

TEST_F(PullCycle, AJournalOfASwapThatNeverHappenedIsDropped) {
    repos_.commit_file(wt_, "live.md", "one\n", "base");
    publish();
    const auto head = local_head();
    ASSERT_TRUE(
        write_journal(wt_, Journal{branch_, head, "0123456789abcdef0123456789abcdef01234567", head})
            .has_value());
    auto synced = cycle();
    ASSERT_TRUE(synced.result.has_value()) << describe(synced);
    EXPECT_FALSE(journal_left());
    EXPECT_EQ(local_head(), head);
}

// A dead git's lock on the branch, in the git directory all worktrees share, goes by its age
// only: a young one may be another git's at work and stays (the cycle fails and says so).
TEST_F(PullCycle, ABranchLockIsRemovedOnlyWhenOlderThanAMinute) {
    const struct {
        const char* name;
        std::chrono::seconds age;
        bool synced;
    } cases[] = {{"two minutes old", std::chrono::seconds(120), true},
                 {"just taken", std::chrono::seconds(0), false}};
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    const auto lock = repos_.seed() / "refs" / "heads" / (branch_ + ".lock");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
        remote_commits(std::string("remote-") + c.name, "r\n");
        ASSERT_TRUE(platform::write_file(lock, "").has_value());
        std::filesystem::last_write_time(lock,
                                         std::filesystem::file_time_type::clock::now() - c.age);

        auto synced = cycle();
        EXPECT_EQ(synced.result.has_value(), c.synced) << describe(synced);
        EXPECT_EQ(std::filesystem::exists(lock), !c.synced);
        EXPECT_EQ(local_head() == remote_head(), c.synced);
        EXPECT_FALSE(journal_left());
        std::filesystem::remove(lock);
    }
}

// A git that died serving a push to a remote reached by path (its drive gone, or killed with
// the pushing vell) leaves the branch's lock in the remote, and every later push of the branch,
// from any machine, failed on it. The same age rule holds there: a young lock may be another
// machine's push at work.
TEST_F(PullCycle, ADeadGitsBranchLockInAPathRemoteGoesByItsAge) {
    const struct {
        const char* name;
        bool file_url;
        std::chrono::seconds age;
        bool synced;
    } cases[] = {{"by path, two minutes old", false, std::chrono::seconds(120), true},
                 {"by file URL, two minutes old", true, std::chrono::seconds(120), true},
                 {"by path, just taken", false, std::chrono::seconds(0), false}};
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    const auto lock = repos_.origin() / "refs" / "heads" / (branch_ + ".lock");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "file:///C:/..." where paths begin with a drive.
        const auto path = repos_.origin().generic_string();
        const auto url = c.file_url
                             ? "file://" + std::string(path.starts_with('/') ? "" : "/") + path
                             : repos_.origin_url();
        repos_.save(test::record_with(SyncState::Enabled, url));
        repos_.commit_file(wt_, "b.md", std::to_string(++round) + "\n", "b");
        ASSERT_TRUE(platform::write_file(lock, "").has_value());
        std::filesystem::last_write_time(lock,
                                         std::filesystem::file_time_type::clock::now() - c.age);

        auto synced = cycle();
        EXPECT_EQ(synced.result.has_value(), c.synced) << describe(synced);
        EXPECT_EQ(std::filesystem::exists(lock), !c.synced);
        EXPECT_EQ(local_head() == remote_head(), c.synced);
        std::filesystem::remove(lock);
    }
}

TEST_F(PullCycle, WithoutOriginTheFetchFailureIsRecorded) {
    repos_.git_out(wt_, {"remote", "remove", "origin"});
    auto synced = cycle();
    ASSERT_FALSE(synced.result.has_value());
    EXPECT_EQ(synced.result.error().kind, GitRunError::Kind::NonZero);
    const auto record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 1u);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_EQ(record.last_failure_reason->rfind("nonzero: fatal: ", 0), 0u)
        << *record.last_failure_reason;
}

TEST_F(PullCycle, RepositoryNotFoundTurnsFailing) {
    repos_.commit_file(wt_, "a.md", "a\n", "a");
    publish();
    auto settings = test::record_with(SyncState::Enabled, repos_.origin_url());
    settings.consecutive_failures = 3;
    settings.next_retry_after_ts = "2026-01-01T00:00:00Z";
    repos_.save(settings);
    FakeGit fake(
        FakeGit::Rules{"when any=fetch\n"
                       "err remote: Repository not found.\\nfatal: repository not found\\n\n"
                       "exit 128\n"
                       "end\n"
                       "real"});

    auto synced = cycle();
    ASSERT_FALSE(synced.result.has_value());
    const auto record = repos_.record();
    EXPECT_EQ(record.state, SyncState::Failing);
    EXPECT_EQ(record.last_failure_reason, "remote-404");
    EXPECT_TRUE(record.last_failure_ts.has_value());
    EXPECT_EQ(record.consecutive_failures, 3u);
    EXPECT_EQ(record.next_retry_after_ts, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vell::sync
