// The agent's stored list of paths settled to one side: what a save writes a load reads back,
// a later save replaces it whole, and a file that does not read as such a list is no list. Which
// cycles replace it is decided by whether they merged anything into the branch or the worktree.

#include "common/sync/one_sided.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

namespace fs = std::filesystem;
using vellery::SyncState;

const OneSidedFile NOTES{"notes.md", "both machines changed the same lines", "1a2b3c4d", {}};
const OneSidedFile PICTURE{"img/a b.png", "a binary file both changed", "5e6f",
                           "img/a b.png~agent"};
const OneSidedFile GONE{"gone.txt", "deleted on one side, changed on the other", {}, {}};

class OneSidedStore : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
    }

    fs::path file() const {
        const auto path = one_sided_path(wt_);
        EXPECT_TRUE(path.has_value());
        return path.value_or(fs::path());
    }

    test::AgentRepos repos_;
    fs::path wt_;
};

TEST_F(OneSidedStore, WhatIsSavedIsReadBackInItsOrder) {
    struct Case {
        const char* name;
        std::vector<OneSidedFile> files;
    };
    const Case cases[] = {
        {"one file, no kept copy", {NOTES}},
        {"every member set, and none", {PICTURE, GONE}},
        {"names and words beyond ASCII, with controls and quotes",
         {{"d\xc3\xa9j\xc3\xa0/\"q\"\t.md", "line\nbreak \xe2\x80\x94 ok", "abc", "x\\y"}}},
        {"many", {NOTES, PICTURE, GONE, {"a", "b", "c", "d"}, {"e", "f", {}, "g"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_one_sided(wt_, c.files).has_value());
        EXPECT_EQ(load_one_sided(wt_), c.files);
        // In the worktree's own git directory, out of the agent's files and of its commits.
        EXPECT_EQ(file().parent_path(),
                  fs::path(repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"})));
        EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain", "--ignored"}), "");
    }
}

TEST_F(OneSidedStore, ALaterSaveReplacesTheListAndAnEmptyOneRemovesTheFile) {
    ASSERT_TRUE(save_one_sided(wt_, {NOTES, PICTURE}).has_value());
    ASSERT_TRUE(save_one_sided(wt_, {GONE}).has_value());
    EXPECT_EQ(load_one_sided(wt_), std::vector<OneSidedFile>{GONE});

    ASSERT_TRUE(save_one_sided(wt_, {}).has_value());
    EXPECT_FALSE(platform::symlink_metadata(file()).has_value()) << "the file is left";
    EXPECT_EQ(load_one_sided(wt_), std::vector<OneSidedFile>{});
    // Nothing to remove is no failure either.
    EXPECT_TRUE(save_one_sided(wt_, {}).has_value());
    // No temporary file of the replacements stays beside it.
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(ONE_SIDED_FILE_NAME), std::string::npos)
            << entry.path();
    }
}

TEST_F(OneSidedStore, AFileThatIsNoSuchListReadsAsNone) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<OneSidedFile> files;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"torn", R"({"files":[{"path":"notes.md","what":"x")", {}},
        {"not an object", R"([{"path":"notes.md","what":"x"}])", {}},
        {"no list", R"({"other":[]})", {}},
        {"the list of another kind", R"({"files":{"path":"notes.md","what":"x"}})", {}},
        {"entries without a path or a what are left out",
         R"({"files":[1,{"what":"x"},{"path":"","what":"x"},{"path":"a","what":7},)"
         R"({"path":"b","what":"y","other":5,"kept_as":null}]})",
         {{"b", "y", {}, {}}}},
        {"a path twice: the later word",
         R"({"files":[{"path":"a","what":"1"},{"path":"a","what":"2"}]})",
         {{"a", "2", {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform::write_file(file(), c.bytes).has_value());
        EXPECT_EQ(load_one_sided(wt_), c.files);
    }
    // Something else at its place cannot be read either, and a save does not write through it.
    std::error_code ignored;
    fs::remove(file(), ignored);
    fs::create_directories(file() / "x");
    EXPECT_EQ(load_one_sided(wt_), std::vector<OneSidedFile>{});
    EXPECT_FALSE(save_one_sided(wt_, {}).has_value());
}

TEST_F(OneSidedStore, NoWorktreeHasNoListAndNoPlaceForOne) {
    const auto missing = repos_.root() / "no-such-worktree";
    EXPECT_EQ(load_one_sided(missing), std::vector<OneSidedFile>{});
    EXPECT_FALSE(save_one_sided(missing, {NOTES}).has_value());
    EXPECT_FALSE(fs::exists(missing));
}

TEST(OneSidedList, EachPathOnceWithTheLastWordWhereTheFirstStood) {
    struct Case {
        const char* name;
        std::vector<OneSidedFile> into;
        std::vector<OneSidedFile> more;
        std::vector<OneSidedFile> after;
    };
    const OneSidedFile notes_again{"notes.md", "a path this machine cannot write", {}, {}};
    const Case cases[] = {
        {"to nothing", {}, {NOTES, GONE}, {NOTES, GONE}},
        {"nothing more", {NOTES}, {}, {NOTES}},
        {"a later word on a path",
         {NOTES, GONE},
         {PICTURE, notes_again},
         {notes_again, GONE, PICTURE}},
        {"twice in what is added", {}, {NOTES, GONE, notes_again}, {notes_again, GONE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = c.into;
        add_one_sided(list, c.more);
        EXPECT_EQ(list, c.after);
    }
}

TEST(OneSidedList, JsonHoldsEveryMemberAbsentOnesAsNull) {
    EXPECT_EQ(one_sided_json({NOTES, PICTURE}).dump(),
              R"([{"path":"notes.md","what":"both machines changed the same lines",)"
              R"("other":"1a2b3c4d","kept_as":null},)"
              R"({"path":"img/a b.png","what":"a binary file both changed","other":"5e6f",)"
              R"("kept_as":"img/a b.png~agent"}])");
}

// The gate's cycles: one that merged the remote's commits into the branch replaces the stored
// list with its own word (none here, as the two machines changed different files), one that
// pushed only, found nothing to do or failed before merging anything leaves it.
class OneSidedCycles : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
        repos_.wire_origin(wt_);
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
        repos_.commit_file(wt_, "live.md", "one\n", "base");
        const auto first = run_sync(branch_, wt_);
        ASSERT_EQ(first.failure, std::nullopt);
    }

    void remote_commits(const std::string& name) {
        const auto other = repos_.clone_branch(branch_, "other-" + std::to_string(++clones_));
        repos_.commit_file(other, name, "remote\n", "remote: " + name);
        repos_.git_out(other, {"push", "-q", "origin", branch_});
    }

    test::AgentRepos repos_;
    fs::path wt_;
    std::string branch_ = "a-vintu";
    int clones_ = 0;
};

TEST_F(OneSidedCycles, OnlyACycleThatMergedReplacesTheStoredList) {
    enum class Setup {
        NothingNew,
        AgentCommitted,
        RemoteCommitted,
        BothCommitted,
        RemoteGone,
        JournalFinished,
        JournalOfNoSwap,
        DetachedHeadReplayed,
    };
    struct Case {
        const char* name;
        Setup setup;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing to do", Setup::NothingNew, false},
        {"only pushed", Setup::AgentCommitted, false},
        {"the remote's commit brought in", Setup::RemoteCommitted, true},
        {"the agent's commit replayed onto the remote's", Setup::BothCommitted, true},
        {"failed at the fetch", Setup::RemoteGone, false},
        // What the settling at the start merged counts as the cycle's own.
        {"a dead cycle's swap finished by its journal", Setup::JournalFinished, true},
        {"a journal of a swap that never happened", Setup::JournalOfNoSwap, false},
        {"a detached HEAD's commit replayed onto the branch", Setup::DetachedHeadReplayed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_one_sided(wt_, {NOTES, PICTURE}).has_value());
        const auto name = std::string("f-") + std::to_string(++clones_);
        switch (c.setup) {
            case Setup::NothingNew:
                break;
            case Setup::AgentCommitted:
                repos_.commit_file(wt_, name, "agent\n", "agent");
                break;
            case Setup::RemoteCommitted:
                remote_commits(name);
                break;
            case Setup::BothCommitted:
                remote_commits(name + "-remote");
                repos_.commit_file(wt_, name, "agent\n", "agent");
                break;
            case Setup::RemoteGone:
                fs::rename(repos_.origin(), repos_.root() / "moved.git");
                break;
            case Setup::JournalFinished: {
                // The dead cycle fetched another machine's commit, wrote its journal and moved
                // the branch there: the settle brings the worktree along, the exchange finds
                // nothing more to do.
                remote_commits(name);
                repos_.git_out(wt_, {"fetch", "-q", "origin"});
                const auto before = repos_.git_out(wt_, {"rev-parse", branch_});
                const auto after = repos_.git_out(wt_, {"rev-parse", "origin/" + branch_});
                ASSERT_TRUE(
                    write_journal(wt_, Journal{branch_, before, after, before}).has_value());
                repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, after, before});
                break;
            }
            case Setup::JournalOfNoSwap: {
                // It died before it moved the branch to its replay, which no remote has.
                const auto before = repos_.git_out(wt_, {"rev-parse", branch_});
                const auto replayed = repos_.git_out(
                    wt_, {"commit-tree", before + "^{tree}", "-p", before, "-m", "replayed"});
                ASSERT_TRUE(
                    write_journal(wt_, Journal{branch_, before, replayed, before}).has_value());
                break;
            }
            case Setup::DetachedHeadReplayed:
                repos_.git_out(wt_, {"checkout", "-q", "--detach"});
                repos_.commit_file(wt_, name, "detached\n", "on a detached HEAD");
                break;
        }
        const auto report = run_sync(branch_, wt_);
        if (c.setup == Setup::RemoteGone) {
            EXPECT_TRUE(report.failure.has_value());
            fs::rename(repos_.root() / "moved.git", repos_.origin());
        } else {
            EXPECT_EQ(report.failure, std::nullopt) << report.failure_detail.value_or("");
        }
        EXPECT_EQ(report.cycles, 1);
        if (c.replaced) {
            EXPECT_EQ(load_one_sided(wt_), report.one_sided);
            if (report.one_sided.empty()) {
                const auto path = one_sided_path(wt_);
                ASSERT_TRUE(path.has_value());
                EXPECT_FALSE(fs::exists(*path)) << "an empty word leaves the old list";
            }
        } else {
            EXPECT_EQ(load_one_sided(wt_), (std::vector<OneSidedFile>{NOTES, PICTURE}));
            EXPECT_EQ(report.one_sided, std::vector<OneSidedFile>{});
        }
        EXPECT_FALSE(journal_left(wt_));
        if (c.setup == Setup::BothCommitted || c.setup == Setup::RemoteCommitted ||
            c.setup == Setup::JournalFinished) {
            EXPECT_TRUE(
                fs::exists(wt_ / (c.setup == Setup::BothCommitted ? name + "-remote" : name)));
        }
        // Whatever a failed cycle recorded, the next case starts from a clear record.
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
    }
}

}  // namespace
}  // namespace vell::sync
