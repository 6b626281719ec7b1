#include "common/tracked/payload_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/provenance.hpp"
#include "common/git/worktree_dirs.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/stale_lock.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "tracked/store_fixture.hpp"

namespace vell::tracked {

using namespace vell::git;
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::StoreHome;
using test::write_text;
using Calls = std::vector<std::vector<std::string>>;

struct PayloadFixture : test::AgentWorktreeFixture {
    std::string head() const { return git_ok(wt, {"rev-parse", "HEAD"}); }
    std::string last_commit_files() const {
        return git_ok(wt, {"show", "--name-only", "--format=", "HEAD"});
    }
};

TEST_F(PayloadFixture, CommitMessageIsCallersMessageBlankLineAndStamp) {
    write_text(wt / "test.md", "hello\n");
    auto committed = commit_agent_payload("vintu", {"test.md"}, "test commit");
    ASSERT_TRUE(committed) << committed.error();

    const auto message = git_ok(wt, {"log", "-1", "--format=%B"});
    const auto prefix = "test commit\n\nMachine: " + platform::machine_name() + "\nProject: ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%an|%ae|%cn|%ce"}),
              "kiv-bootstrap|" + std::string(COMMIT_USER_EMAIL) + "|kiv-bootstrap|" +
                  std::string(COMMIT_USER_EMAIL));
    EXPECT_EQ(last_commit_files(), "test.md");
    EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-vintu");

    // Sync was never configured: no remote wired, nothing recorded.
    EXPECT_EQ(git_ok(wt, {"remote"}), "");
    EXPECT_EQ(vellery::load_sync_settings(), vellery::SyncSettings{});
}

// The conventions every store command keeps, and what the commit is known by: it runs in the
// worktree, names its files after "--", and carries the store's identity before the subcommand,
// whatever the store asks git on the way.
TEST_F(PayloadFixture, OneCommitKeepsTheStoresConventions) {
    write_text(wt / "test.md", "hello\n");
    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    ASSERT_TRUE(commit_agent_payload("vintu", {"test.md"}, "test commit"));

    const auto s = h.seed_text();
    const auto w = platform::path_text_lossy(wt);
    // The stamp queries run in the process's own directory and belong to the stamp, not here.
    const auto cwd = platform::current_dir();
    ASSERT_TRUE(cwd);
    const std::vector<std::string> identity = {"-c", "user.name=kiv-bootstrap", "-c",
                                               "user.email=" + std::string(COMMIT_USER_EMAIL)};
    std::vector<std::vector<std::string>> commits;
    for (const auto& call : fake.invocations()) {
        ASSERT_GE(call.size(), 3u);
        ASSERT_EQ(call[0], "-C") << testing::PrintToString(call);
        if (fs::path(call[1]) == *cwd) continue;
        EXPECT_TRUE(call[1] == s || call[1] == w) << testing::PrintToString(call);
        const auto file = std::find(call.begin(), call.end(), "test.md");
        if (file != call.end()) {
            EXPECT_EQ(*(file - 1), "--") << testing::PrintToString(call);
        }
        if (std::find(call.begin(), call.end(), "commit") != call.end()) commits.push_back(call);
    }
    ASSERT_EQ(commits.size(), 1u) << testing::PrintToString(commits);
    const auto& commit = commits.front();
    const auto subcommand = std::find(commit.begin(), commit.end(), "commit");
    const auto own_identity =
        std::search(commit.begin(), subcommand, identity.begin(), identity.end());
    EXPECT_NE(own_identity, subcommand) << testing::PrintToString(commit);
    EXPECT_NE(std::find(subcommand, commit.end(), "--allow-empty-message"), commit.end());
    const auto message = std::find(subcommand, commit.end(), "-m");
    ASSERT_NE(message, commit.end());
    ASSERT_NE(message + 1, commit.end());
    EXPECT_TRUE((message + 1)->starts_with("test commit\n\nMachine: ")) << *(message + 1);
    EXPECT_EQ(last_commit_files(), "test.md");
}

// Staging goes file by file after "--": a file named like an option is that file, nothing more.
TEST_F(PayloadFixture, FileNamedLikeAnOptionIsStagedAsThatFileOnly) {
    for (const std::string name : {"--all", "-A", "-u"}) {
        SCOPED_TRACE(name);
        write_text(wt / name, "dash\n");
        write_text(wt / "bystander.txt", "untracked\n");
        auto committed = commit_files(wt, {name}, "dash file", std::chrono::seconds(5));
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(last_commit_files(), name);
        EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "?? bystander.txt");
    }
}

// Names are paths, never patterns: ":/" and "*" name files of those names, and a key beside them
// stays out of every commit.
TEST_F(PayloadFixture, NamesWithPathspecMagicAreLiteralFileNames) {
    write_text(wt / "id_ed25519", "private key\n");
    write_text(wt / "notes.md", "notes\n");
    struct Case {
        const char* name;
        bool exists;
    } cases[] = {
        {":/", false}, {"*", false}, {":(glob)*", false}, {"*.md", true}, {"[n]otes.md", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Windows file names cannot hold "*": there is no such file to commit there.
        if (c.exists && std::string_view(c.name).find('*') != std::string_view::npos) continue;
#endif
        if (c.exists) write_text(wt / c.name, "literal\n");
        const auto before = head();
        auto committed = commit_files(wt, {c.name}, "m", std::chrono::seconds(5));
        if (c.exists) {
            ASSERT_TRUE(committed) << committed.error();
            EXPECT_EQ(last_commit_files(), c.name);
        } else {
            ASSERT_FALSE(committed);
            EXPECT_EQ(committed.error().kind, StoreError::Kind::GitFailed);
            EXPECT_EQ(head(), before);
        }
        EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "");
    }
    EXPECT_EQ(git_ok(wt, {"log", "--format=", "--name-only", "--", "id_ed25519", "notes.md"}), "");
}

// Absolute names and names that climb out are refused before any git runs, even beside good ones;
// a directory inside the worktree, however spelled, is staged whole.
TEST_F(PayloadFixture, NamesOutsideTheWorktreeAreRefusedBeforeGitRuns) {
    write_text(wt / "sub" / "a.md", "a\n");
    write_text(wt / "sub" / "deep" / "b.md", "b\n");
    const std::string outside = platform::path_text_lossy(h.home() / "outside.txt");
    write_text(h.home() / "outside.txt", "outside\n");
    for (const std::string& name :
         {std::string("../outside.txt"), std::string("sub/../../x"), std::string(".."), outside}) {
        SCOPED_TRACE(name);
        test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
        auto committed = commit_files(wt, {"sub", name}, "m", std::chrono::seconds(5));
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), StoreError::invalid_path(name));
        EXPECT_EQ(fake.invocations(), Calls{});
    }
    ASSERT_TRUE(commit_files(wt, {"sub/../sub/deep"}, "m", std::chrono::seconds(5)));
    EXPECT_EQ(last_commit_files(), "sub/deep/b.md");
    ASSERT_TRUE(commit_files(wt, {"./sub"}, "m", std::chrono::seconds(5)));
    EXPECT_EQ(last_commit_files(), "sub/a.md");
}

TEST_F(PayloadFixture, NameWithANulByteIsIoInvalidArgumentAndStagesNothing) {
    write_text(wt / "a", "a\n");
    auto committed = commit_files(wt, {std::string("a\0b", 3)}, "m", std::chrono::seconds(5));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(),
              StoreError::io_error(std::make_error_code(std::errc::invalid_argument)));
    EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "");
}

TEST(PayloadCommit, WorktreeRelativeRule) {
    struct Case {
        const char* name;
        bool inside;
    } cases[] = {
        {"a.md", true},         {"a/b.md", true}, {".", true},     {"a/..", true},
        {"./a", true},          {"..", false},    {"../a", false}, {"a/../../b", false},
        {"/etc/passwd", false}, {"..a", true},    {"a..", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_worktree_relative(c.name), c.inside);
    }
}

TEST_F(PayloadFixture, FilesAreStagedInOrderAndCommittedTogether) {
    write_text(wt / "b.md", "b\n");
    write_text(wt / "a" / "c.md", "c\n");
    ASSERT_TRUE(commit_agent_payload("vintu", {"b.md", "a/c.md"}, "two files"));
    EXPECT_EQ(last_commit_files(), "a/c.md\nb.md");
    EXPECT_EQ(git_ok(wt, {"rev-list", "--count", "HEAD"}), "2");
}

TEST_F(PayloadFixture, FailingAddLeavesNoCommitAndSkipsTheGate) {
    // Sync enabled against a real bare remote, so that a gate that ran would leave traces.
    test::TempDir remote;
    ASSERT_EQ(test::git_in(remote.path(), {"init", "--bare", "-q"}).exit_code, 0);
    vellery::SyncSettings enabled;
    enabled.state = vellery::SyncState::Enabled;
    enabled.remote_url = platform::path_text_lossy(remote.path());
    ASSERT_TRUE(vellery::save_sync_settings(enabled));

    write_text(wt / "first.md", "staged before the failure\n");
    const auto before = head();
    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    auto committed = commit_agent_payload("vintu", {"first.md", "missing.md", "never.md"}, "m");
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, StoreError::Kind::GitFailed);
    EXPECT_NE(committed.error().text.find("missing.md"), std::string::npos)
        << committed.error().text;
    EXPECT_EQ(head(), before);
    EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "first.md");
    const auto calls = fake.invocations();
    EXPECT_EQ(test::calls_of(calls, "never.md"), 0u);
    EXPECT_EQ(test::calls_of(calls, "commit"), 0u);
    EXPECT_EQ(test::calls_of(calls, "fetch") + test::calls_of(calls, "push"), 0u);
    EXPECT_EQ(vellery::load_sync_settings(), enabled);
    EXPECT_EQ(git_ok(remote.path(), {"for-each-ref"}), "");

    // The same setup with a commit that succeeds does reach the gate, which pushes the branch.
    auto retried = commit_agent_payload("vintu", {"first.md"}, "m");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(git_ok(remote.path(), {"rev-parse", "refs/heads/a-vintu"}), head());
}

// What the agent (or anyone) staged by hand is not the caller's to commit.
TEST_F(PayloadFixture, EmptyFileListCommitsNothingAndRunsNoGit) {
    write_text(wt / "staged.md", "s\n");
    ASSERT_EQ(test::git_in(wt, {"add", "staged.md"}).exit_code, 0);
    const auto before = head();
    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    auto nothing = commit_files(wt, {}, "already staged", std::chrono::seconds(5));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), StoreError::nothing_to_commit());
    EXPECT_EQ(nothing.error().display(), "nothing to commit");
    EXPECT_EQ(fake.invocations(), Calls{});
    EXPECT_EQ(head(), before);
    EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "staged.md");
}

// Entries staged before the commit (a new file, a change to a committed one) stay out of it and
// stay staged, on a branch with commits and on one whose first commit this is.
TEST_F(PayloadFixture, StagedLeftoversStayOutOfTheCommitAndStayStaged) {
    write_text(wt / "kept.md", "committed\n");
    ASSERT_TRUE(commit_files(wt, {"kept.md"}, "base", std::chrono::seconds(5)));
    for (const bool first_commit : {false, true}) {
        SCOPED_TRACE(first_commit ? "branch without a commit" : "branch with commits");
        if (first_commit) {
            ASSERT_EQ(test::git_in(wt, {"checkout", "-q", "--orphan", "fresh"}).exit_code, 0);
            ASSERT_EQ(test::git_in(wt, {"rm", "-q", "--cached", "-r", "."}).exit_code, 0);
        }
        write_text(wt / "leftover.md", "staged by hand\n");
        write_text(wt / "kept.md", "changed and staged by hand\n");
        ASSERT_EQ(test::git_in(wt, {"add", "leftover.md", "kept.md"}).exit_code, 0);
        write_text(wt / "mine.md", first_commit ? "mine, first\n" : "mine\n");

        auto committed = commit_files(wt, {"mine.md"}, "mine only", std::chrono::seconds(5));
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(*committed, std::vector<std::string>{});
        EXPECT_EQ(git_ok(wt, {"show", "--name-only", "--format=%s", "HEAD"}),
                  "mine only\n\nmine.md");
        EXPECT_EQ(git_ok(wt, {"rev-list", "--count", "HEAD"}), first_commit ? "1" : "3");
        EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "kept.md\nleftover.md");
        EXPECT_EQ(git_ok(wt, {"show", ":kept.md"}), "changed and staged by hand");
    }
}

// Every named file as the branch has it: no commit, and the staged leftover is not swept up in
// its place.
TEST_F(PayloadFixture, NamedFilesAllUnchangedIsNothingToCommit) {
    write_text(wt / "a.md", "a\n");
    write_text(wt / "sub" / "b.md", "b\n");
    ASSERT_TRUE(commit_files(wt, {"a.md", "sub"}, "first", std::chrono::seconds(5)));
    write_text(wt / "leftover.md", "staged by hand\n");
    ASSERT_EQ(test::git_in(wt, {"add", "leftover.md"}).exit_code, 0);
    const auto before = head();

    auto again = commit_files(wt, {"a.md", "sub"}, "again", std::chrono::seconds(5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), StoreError::nothing_to_commit());
    EXPECT_EQ(head(), before);
    EXPECT_EQ(git_ok(wt, {"diff", "--cached", "--name-only"}), "leftover.md");

    testing::internal::CaptureStderr();
    auto payload = commit_agent_payload("vintu", {"a.md"}, "again");
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().display(), "nothing to commit");
    EXPECT_EQ(err.find(UNCHANGED_NOTE), std::string::npos) << err;
    EXPECT_EQ(head(), before);
}

// The files that changed are committed (a deleted one as removed); the ones that did not are
// named, once, on one note line.
TEST_F(PayloadFixture, SomeUnchangedCommitsTheOthersAndNamesTheUnchanged) {
    write_text(wt / "same.md", "same\n");
    write_text(wt / "gone.md", "to be deleted\n");
    write_text(wt / "two words.md", "odd\n");
    ASSERT_TRUE(
        commit_files(wt, {"same.md", "gone.md", "two words.md"}, "first", std::chrono::seconds(5)));
    fs::remove(wt / "gone.md");
    write_text(wt / "new.md", "new\n");

    auto committed = commit_files(wt, {"same.md", "gone.md", "two words.md", "new.md"}, "m",
                                  std::chrono::seconds(5));
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(*committed, (std::vector<std::string>{"same.md", "two words.md"}));
    EXPECT_EQ(git_ok(wt, {"show", "--name-status", "--format=", "HEAD"}), "D\tgone.md\nA\tnew.md");

    write_text(wt / "new.md", "newer\n");
    testing::internal::CaptureStderr();
    auto payload = commit_agent_payload("vintu", {"same.md", "new.md", "two words.md"}, "p");
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(last_commit_files(), "new.md");
    const std::string note = std::string(UNCHANGED_NOTE) + "\"same.md\", \"two words.md\"\n";
    EXPECT_EQ(unchanged_note({"same.md", "two words.md"}) + "\n", note);
    EXPECT_NE(err.find(note), std::string::npos) << err;
    EXPECT_EQ(test::count_of(err, std::string(UNCHANGED_NOTE)), 1u) << err;
}

// A commit that hangs every time before it moves the branch runs once more with twice its limit,
// then fails with the time-out: nothing committed, nothing left that fails the next commit.
TEST_F(PayloadFixture, CommitPastItsLimitTwiceIsGitTimedOut) {
    write_text(wt / "test.md", "hello\n");
    const auto before = head();
    {
        test::FakeGit fake(
            test::recording(test::FakeGit::Rules{"when any=--only\nsleep 10000\nend\nreal"}));
        const auto started = std::chrono::steady_clock::now();
        auto committed = commit_agent_payload("vintu", {"test.md"}, "slow");
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), StoreError::git_failed("git timed out"));
        EXPECT_EQ(head(), before);
        EXPECT_EQ(test::calls_of(fake.invocations(), "--only"), 2u);
        EXPECT_GE(took, 3 * in_force(LIMIT_PAYLOAD_COMMIT));
        // Two prunes; the add, the look-up of HEAD and the comparison; four stamp queries; the
        // commit and its second run with twice the limit: each at its limit at most.
        EXPECT_LT(took, 2 * in_force(LIMIT_PRUNE) + 3 * in_force(LIMIT_PAYLOAD_COMMIT) +
                            4 * in_force(LIMIT_STAMP_QUERY) + 3 * in_force(LIMIT_PAYLOAD_COMMIT) +
                            std::chrono::seconds(1));
    }
    auto next = commit_agent_payload("vintu", {"test.md"}, "quick");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(git_ok(wt, {"rev-list", "--count", before + "..HEAD"}), "1");
    EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "quick");
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
}

// The payload commit's own git does its work, then hangs past any limit.
test::FakeGit::Rules lands_then_hangs() {
    return test::recording(
        test::FakeGit::Rules{"when any=--only\ncall-real\nsleep 10000\nend\nreal"});
}

// Under load git writes the commit and moves the branch, then runs past its limit before it
// ends: the commit stands, so the command succeeds and the sync after it runs. The worktree is
// left as after any commit: clean, and the next commit of another file takes that file alone.
TEST_F(PayloadFixture, CommitThatLandedBeforeItsLimitRanOutIsACommit) {
    const auto remote = h.make_bare("origin.git");
    h.enable_sync(platform::path_text_lossy(remote));
    write_text(wt / "notes.md", "landed\n");
    const auto before = head();
    sync::CycleReport report;
    {
        test::FakeGit fake(lands_then_hangs());
        auto committed = commit_agent_payload("vintu", {"notes.md"}, "landed", &report);
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_GE(test::calls_of(fake.invocations(), "--only"), 1u);
    }
    EXPECT_EQ(git_ok(wt, {"rev-list", "--count", before + "..HEAD"}), "1");
    const auto message = git_ok(wt, {"log", "-1", "--format=%B"});
    const auto prefix = "landed\n\nMachine: " + platform::machine_name() + "\n";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_EQ(last_commit_files(), "notes.md");
    EXPECT_EQ(report.cycles, 1);
    EXPECT_EQ(report.failure, std::nullopt);
    EXPECT_EQ(h.remote_head(platform::path_text_lossy(remote), "a-vintu"), head());
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");

    write_text(wt / "other.md", "next\n");
    auto next = commit_agent_payload("vintu", {"other.md"}, "next");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(last_commit_files(), "other.md");
    EXPECT_EQ(git_ok(wt, {"show", "HEAD:notes.md"}), "landed");
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
}

// What a commit that landed holds is told the same way for a removed file (in neither the commit
// nor the index), a directory (every file below it) and a branch without a commit yet (no parent).
TEST_F(PayloadFixture, WhatALandedCommitHoldsIsToldForEveryKindOfChange) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::vector<std::string> prepare;  // a git command run first in the worktree, if any
        std::vector<std::string> written;
        std::string removed;
        std::string named;
        std::string files;  // what the commit holds, as "show --name-only" lists it
    } cases[] = {
        {"a removed file", {}, {}, "gone.md", "gone.md", "gone.md"},
        {"a directory", {}, {"d/a.md", "d/b.md"}, "", "d", "d/a.md\nd/b.md"},
        {"a branch without a commit",
         {"checkout", "-q", "--orphan", "a-fresh"},
         {"fresh.md"},
         "",
         "fresh.md",
         "fresh.md"},
    };
    write_text(wt / "gone.md", "to be removed\n");
    ASSERT_TRUE(commit_files(wt, {"gone.md"}, "before", 5s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prepare.empty()) git_ok(wt, c.prepare);
        const auto head_before = test::git_in(wt, {"rev-parse", "--verify", "--quiet", "HEAD"});
        const auto before = head_before.exit_code == 0 ? head() : std::string();
        for (const auto& name : c.written) write_text(wt / name, name + "\n");
        if (!c.removed.empty()) fs::remove(wt / c.removed);
        test::FakeGit fake(lands_then_hangs());
        auto committed = commit_files(wt, {c.named}, c.name, in_force(LIMIT_PAYLOAD_COMMIT));
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s|%P"}), std::string(c.name) + "|" + before);
        EXPECT_EQ(last_commit_files(), c.files);
    }
}

// A commit that never started before the limit ran out gets a second run with twice the limit,
// and lands though it takes more than the first run's limit.
TEST_F(PayloadFixture, CommitKilledBeforeItStartedRunsOnceMoreWithTwiceTheLimit) {
    write_text(wt / "notes.md", "second run\n");
    const auto before = head();
    // The first run hangs before it starts git, the second takes one and a half times the limit.
    const auto limit = 2 * in_force(LIMIT_PAYLOAD_COMMIT);
    test::FakeGit fake(test::recording(test::FakeGit::Rules{
        "when any=--only marked=hung\nsleep " + std::to_string((limit * 3 / 2).count()) +
        "\nreal\nend\n"
        "when any=--only\nmark hung\nsleep 10000\nend\n"
        "real"}));
    auto committed = commit_files(wt, {"notes.md"}, "second run", limit);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(test::calls_of(fake.invocations(), "--only"), 2u);
    EXPECT_EQ(git_ok(wt, {"rev-list", "--count", before + "..HEAD"}), "1");
    EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "second run");
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
}

#ifndef _WIN32
// The fake's part for the payload commit's own git; every other git runs as it is.
std::string on_the_commit(const std::string& action) {
    return test::recording("case \" $* \" in *\" commit --only \"*)\n" + action +
                           "\n;;\nesac\nexec \"$REAL_GIT\" \"$@\"\n");
}

// A branch that moved, as the commit was killed, to a commit that is not exactly this one is not
// taken for it: the time-out stands, and no second run builds on a commit nobody can vouch for.
TEST_F(PayloadFixture, BranchMovedToAnotherCommitIsNotTakenForTheCommit) {
    // The message of the commit as the fake changes it, one argument after "-m".
    const auto with_message_ending = [](const std::string& ending) {
        return "EXTRA=" + test::single_quoted(ending) +
               "\nnext=; for a; do shift; [ \"$next\" = m ] && a=\"$a$EXTRA\"; next=; "
               "[ \"$a\" = -m ] && next=m; set -- \"$@\" \"$a\"; done\n"
               "\"$REAL_GIT\" \"$@\"; sleep 10; exit 0";
    };
    const std::string identity = "-c user.name=elsewhere -c user.email=elsewhere@example.invalid";
    const struct {
        const char* name;
        std::string action;
    } cases[] = {
        {"one more empty line at the message's end", with_message_ending("\n\n")},
        {"one more line in the message", with_message_ending("\nand more")},
        {"the file changed after it was staged",
         "printf 'changed meanwhile\\n' > \"$2/notes.md\"; \"$REAL_GIT\" \"$@\"; sleep 10; exit 0"},
        {"a commit of someone else's in between",
         "c=$(\"$REAL_GIT\" -C \"$2\" " + identity +
             " commit-tree -p HEAD -m other 'HEAD^{tree}') && \"$REAL_GIT\" -C \"$2\" update-ref "
             "HEAD \"$c\" && \"$REAL_GIT\" \"$@\"; sleep 10; exit 0"},
        {"someone else's commit alone",
         "c=$(\"$REAL_GIT\" -C \"$2\" " + identity +
             " commit-tree -p HEAD -m other 'HEAD^{tree}') && \"$REAL_GIT\" -C \"$2\" update-ref "
             "HEAD \"$c\"; sleep 10; exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(wt / "notes.md", std::string(c.name) + "\n");
        const auto before = head();
        test::FakeGit fake(on_the_commit(c.action));
        auto committed = commit_files(wt, {"notes.md"}, "mine", 2 * in_force(LIMIT_PAYLOAD_COMMIT));
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), StoreError::git_failed("git timed out"));
        EXPECT_EQ(test::calls_of(fake.invocations(), "--only"), 1u);
        EXPECT_NE(head(), before);
    }
}
#endif

TEST(StagedLimit, GrowsByATenthOfASecondPerWholeMebibyte) {
    using std::chrono::milliseconds;
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    struct Case {
        milliseconds base;
        std::uint64_t bytes;
        std::chrono::nanoseconds limit;
    } cases[] = {
        {milliseconds(500), 0, milliseconds(500)},
        {milliseconds(500), MIB - 1, milliseconds(500)},
        {milliseconds(500), MIB, milliseconds(600)},
        {milliseconds(500), 20'000'000, milliseconds(500 + 19 * 100)},
        {milliseconds(500), 100 * MIB, milliseconds(10'500)},
        {milliseconds(2000), 100 * MIB, milliseconds(12'000)},
        {milliseconds(500), std::numeric_limits<std::uint64_t>::max(), std::chrono::hours(1)},
        {milliseconds(500), 36'000 * MIB, std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base.count()) + " ms, " + std::to_string(c.bytes) + " B");
        EXPECT_EQ(staged_limit(c.base, c.bytes), c.limit);
    }
}

// A branch of tens of thousands of files makes every git run of a commit slow, whatever it
// stages: the base limit grows with the index by a quarter second per whole MiB first.
TEST(IndexLimit, GrowsByAQuarterSecondPerWholeMebibyteOfTheIndex) {
    using std::chrono::milliseconds;
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    struct Case {
        milliseconds base;
        std::uint64_t index_bytes;
        std::chrono::nanoseconds limit;
    } cases[] = {
        {milliseconds(500), 0, milliseconds(500)},
        {milliseconds(500), MIB - 1, milliseconds(500)},
        {milliseconds(500), MIB, milliseconds(750)},
        // About 40,000 entries: the index of the branch that timed out every commit.
        {milliseconds(500), 4'000'000, milliseconds(500 + 3 * 250)},
        {milliseconds(2000), 10 * MIB, milliseconds(4500)},
        {milliseconds(500), std::numeric_limits<std::uint64_t>::max(), std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base.count()) + " ms, " + std::to_string(c.index_bytes) +
                     " B");
        EXPECT_EQ(index_limit(c.base, c.index_bytes), c.limit);
    }
    // Staged bytes add to the grown base.
    EXPECT_EQ(staged_limit(index_limit(milliseconds(500), 2 * MIB), 3 * MIB),
              milliseconds(500 + 500 + 300));
}

#ifndef _WIN32
// An "add" killed at its limit after taking the index lock, as git does with a large file: the
// empty lock it leaves does not fail the next commit. A lock that was there before the add started
// is someone else's and stays.
TEST_F(PayloadFixture, LockLeftByAGitKilledAtItsLimitDoesNotBlockTheNextCommit) {
    const auto lock = h.seed() / "worktrees" / "vintu" / "index.lock";
    ASSERT_EQ(git::index_lock_path(wt), lock);
    write_text(wt / "big.log", "log\n");
    const std::string hang_in_add = "if [ \"$4\" = add ]; then : > '" +
                                    platform::path_text_lossy(lock) +
                                    "'; sleep 10; fi\n"
                                    "exec \"$REAL_GIT\" \"$@\"\n";
    {
        test::FakeGit fake(hang_in_add);
        testing::internal::CaptureStderr();
        auto killed = commit_files(wt, {"big.log"}, "m", std::chrono::milliseconds(300));
        const auto err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(killed);
        EXPECT_EQ(killed.error(), StoreError::git_failed("git timed out"));
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_EQ(err, "tracked: removed index.lock left by git killed at its limit at " +
                           vellery::display_path(lock) + "\n");
    }
    auto next = commit_files(wt, {"big.log"}, "m", std::chrono::seconds(5));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(last_commit_files(), "big.log");

    write_text(lock, "");
    write_text(wt / "big.log", "more\n");
    {
        test::FakeGit fake("if [ \"$4\" = add ]; then sleep 10; fi\nexec \"$REAL_GIT\" \"$@\"\n");
        auto killed = commit_files(wt, {"big.log"}, "m", std::chrono::milliseconds(300));
        ASSERT_FALSE(killed);
        EXPECT_TRUE(fs::exists(lock));
    }
}
#endif

// A vell killed while it held the worktree's change lock (its git commit killed with it) leaves
// the index and HEAD locked, the commit's temporary index too, and its marker behind: the next
// commit takes the lock over. The branch's lock goes only where the marker says a git moving the
// branch ran: elsewhere it may be a racing first use's. Without the marker the locks are another
// git's, and stay (a temporary index of another pid's does not stand in a commit's way).
TEST_F(PayloadFixture, LocksOfAVellThatDiedHoldingTheWorktreeAreRemoved) {
    const struct {
        const char* name;
        std::optional<std::string> marker;
    } cases[] = {{"the last holder died", ""},
                 {"it died while its git moved the branch", std::string(git::BRANCH_MOVE_MARK)},
                 {"nobody of ours held it", std::nullopt}};
    const auto own = *git::worktree_git_dir(wt);
    const struct {
        fs::path path;
        bool blocks;
        bool on_the_branch;
    } locks[] = {{own / "index.lock", true, false},
                 {own / "HEAD.lock", true, false},
                 {own / "next-index-4242.lock", false, false},
                 {h.seed() / "refs" / "heads" / "a-vintu.lock", true, true}};
    for (const auto& c : cases) {
        for (const auto& [lock, blocks, on_the_branch] : locks) {
            SCOPED_TRACE(std::string(c.name) + ", " + lock.string());
            write_text(lock, "half written");
            if (c.marker) write_text(own / std::string(git::CHANGE_MARKER_NAME), *c.marker);
            const bool removed = c.marker && (!on_the_branch || *c.marker == git::BRANCH_MOVE_MARK);
            write_text(wt / "a.md", std::string(c.name) + " " + lock.string() + "\n");
            const auto committed = commit_agent_payload("vintu", {"a.md"}, c.name);
            EXPECT_EQ(committed.has_value(), removed || !blocks);
            EXPECT_EQ(fs::exists(lock), !removed);
            EXPECT_FALSE(fs::exists(own / std::string(git::CHANGE_MARKER_NAME)));
            fs::remove(lock);
        }
    }
}

#ifndef _WIN32
// "commit --only" writes the new index into the lock of the index it works on and holds it to the
// end, builds the commit's own index in "next-index-<its pid>.lock" in the git directory, and
// locks HEAD and the branch. Killed at its limit there, it leaves a lock that is not empty: on
// the worktree's own index that would fail every later commit of the agent, so the commit works
// on a copy; its temporary index and the locks of HEAD and the branch go with it. Another git's
// temporary index, there before, stays.
TEST_F(PayloadFixture, CommitKilledAtItsLimitLeavesNothingThatBlocksTheNext) {
    const auto own = h.seed() / "worktrees" / "vintu";
    const auto index_lock = own / "index.lock";
    const auto others = own / "next-index-4242.lock";
    const auto branch_lock = h.seed() / "refs" / "heads" / "a-vintu.lock";
    write_text(others, "another git's");
    write_text(wt / "notes.md", "first\n");
    {
        // As git does: the locks taken and written at once, then a long wait.
        test::FakeGit fake(
            "case \" $* \" in *\" commit \"*)\n"
            "  index=\"${GIT_INDEX_FILE:-" +
            platform::path_text_lossy(own / "index") +
            "}\"\n"
            "  printf 'new index' > \"$index.lock\"\n"
            "  printf 'partial' > '" +
            platform::path_text_lossy(own) +
            "/next-index-'$$.lock\n"
            "  : > '" +
            platform::path_text_lossy(own / "HEAD.lock") + "'; : > '" +
            platform::path_text_lossy(branch_lock) +
            "'; sleep 10;;\n"
            "esac\n"
            "exec \"$REAL_GIT\" \"$@\"\n");
        auto killed = commit_files(wt, {"notes.md"}, "m", std::chrono::milliseconds(300));
        ASSERT_FALSE(killed);
        EXPECT_EQ(killed.error(), StoreError::git_failed("git timed out"));
    }
    EXPECT_FALSE(fs::exists(index_lock));
    EXPECT_FALSE(fs::exists(own / "HEAD.lock"));
    EXPECT_FALSE(fs::exists(branch_lock));
    EXPECT_EQ(git::temporary_index_locks(own), std::vector<fs::path>{others});
    auto next = commit_files(wt, {"notes.md"}, "next", std::chrono::seconds(5));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "next");
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
}
#endif

TEST(PayloadCommit, InvalidIdCreatesNothing) {
    for (const std::string id : {"", "a b", "../x"}) {
        SCOPED_TRACE(id);
        StoreHome h;
        auto committed = commit_agent_payload(id, {"test.md"}, "m");
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), StoreError::invalid_id(id));
        EXPECT_TRUE(fs::is_empty(h.home()));
    }
}

// A cycle moving the branch and bringing the worktree along holds the change lock: the commit
// waits for it instead of landing on the old commit or a half-updated index.
TEST_F(PayloadFixture, WaitsForACyclesSwapOfTheWorktree) {
    using namespace std::chrono_literals;
    write_text(wt / "a.md", "a\n");
    auto held = git::lock_worktree_changes(wt, 0ms);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    std::thread cycle([lock = std::move(*held)]() mutable {
        std::this_thread::sleep_for(600ms);
        lock.release();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto committed = commit_agent_payload("vintu", {"a.md"}, "after the swap");
    const auto took = std::chrono::steady_clock::now() - start;
    cycle.join();
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_GE(took, 500ms);
    EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "after the swap");
    // Let go again afterwards.
    EXPECT_TRUE(git::lock_worktree_changes(wt, 0ms).has_value());
}

// A cycle in its network steps holds only the cycle lock: the commit never waits for a fetch or
// a push.
TEST_F(PayloadFixture, NeverWaitsForACyclesNetworkSteps) {
    write_text(wt / "a.md", "a\n");
    auto held = git::WorktreeGuard::try_take(wt);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    const auto committed = commit_agent_payload("vintu", {"a.md"}, "during the fetch");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "during the fetch");
    EXPECT_FALSE(git::WorktreeGuard::try_take(wt).has_value());  // still the holder's
}

}  // namespace
}  // namespace vell::tracked
