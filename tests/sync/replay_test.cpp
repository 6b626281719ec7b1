#include "common/sync/replay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/text_merge.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

namespace fs = std::filesystem;

// An agent's worktree and, in a second worktree of the same repository, another machine's
// branch that starts where the agent's does: the agent's commits are replayed onto it.
class Replay : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
    }

    // A file as a commit holds it; nothing when it holds none.
    std::optional<std::string> file_at(const std::string& commit, const std::string& name) {
        auto shown = test::git_in(wt_, {"cat-file", "blob", commit + ":" + name});
        if (!shown.succeeded()) return std::nullopt;
        return shown.out;
    }

    // `name` as both start from it (nothing: absent), then the remote's and the agent's commit
    // of their versions (nothing: deleted). The commit the agent's is replayed onto.
    std::string diverge(const std::string& name, const std::optional<std::string>& base,
                        const std::optional<std::string>& remote,
                        const std::optional<std::string>& agent) {
        repos_.commit_file(wt_, "start-" + name, "start\n", "start of " + name);
        if (base) repos_.commit_file(wt_, name, *base, "base of " + name);
        const auto other = repos_.root() / ("remote-" + std::to_string(++sides_));
        repos_.git_out(wt_, {"worktree", "add", "-q", "-b", "remote-" + std::to_string(sides_),
                             other.string(), "HEAD"});
        if (remote) {
            repos_.commit_file(other, name, *remote, "remote: " + name);
        } else {
            repos_.commit_removal(other, name, "remote deletes " + name);
        }
        if (agent) {
            repos_.commit_file(wt_, name, *agent, "agent: " + name);
        } else {
            repos_.commit_removal(wt_, name, "agent deletes " + name);
        }
        return repos_.git_out(other, {"rev-parse", "HEAD"});
    }

    std::expected<std::string, git::GitRunError> replay(const std::string& onto,
                                                        std::vector<OneSidedFile>* one_sided) {
        const Deadline deadline(cycle_limit());
        auto commits = commits_to_replay(wt_, "HEAD", {onto}, deadline);
        if (!commits) return std::unexpected(commits.error());
        return replay_commits(wt_, *commits, onto, deadline, one_sided);
    }

    test::AgentRepos repos_;
    fs::path wt_;
    int sides_ = 0;
};

struct Report {
    std::string_view what;
    bool names_the_tip;  // else no commit to show
};

struct Case {
    const char* name;
    std::optional<std::string> base, remote, agent;
    std::optional<std::string> replayed;  // the file in the replayed tip; nothing: absent
    std::optional<Report> report;
};

TEST_F(Replay, AFileBothSidesChangedIsSettledAndNamedWhereOneSideIsLost) {
    const std::string big_base = std::string(9 << 20, 'b') + "\nend\n";
    const std::string big_remote = big_base.substr(0, big_base.size() - 4) + "remote\n";
    const std::string big_agent = big_base.substr(0, big_base.size() - 4) + "agent\n";
    const Case cases[] = {
        {"both appended a line", "a\n", "a\nremote\n", "a\nagent\n", "a\nremote\nagent\n", {}},
        {"both rewrote a line", "a\nx\nb\n", "a\nremote\nb\n", "a\nagent\nb\n", "a\nagent\nb\n",
         Report{SAME_LINES_KEPT_HERE, true}},
        {"both added the file", std::nullopt, "remote\n", "agent\n", "remote\nagent\n", {}},
        {"a binary file both changed", std::string("b\0", 2), std::string("r\0", 2),
         std::string("a\0", 2), std::string("a\0", 2), Report{BINARY_KEPT_HERE, true}},
        {"a file over the limit both changed", big_base, big_remote, big_agent, big_agent,
         Report{TOO_LARGE_KEPT_HERE, true}},
        {"deleted here, changed on the remote", "v1\n", "v2\n", std::nullopt, std::nullopt,
         Report{DELETED_HERE_CHANGED_THERE, true}},
        {"changed here, deleted on the remote", "v1\n", std::nullopt, "v2\n", "v2\n",
         Report{CHANGED_HERE_DELETED_THERE, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "file-" + std::to_string(sides_ + 1) + ".md";
        const auto onto = diverge(name, c.base, c.remote, c.agent);
        std::vector<OneSidedFile> one_sided;
        auto tip = replay(onto, &one_sided);
        ASSERT_TRUE(tip.has_value()) << git::debug_form(tip.error());
        EXPECT_EQ(file_at(*tip, name), c.replayed);
        if (!c.report) {
            EXPECT_EQ(one_sided, std::vector<OneSidedFile>{});
            continue;
        }
        ASSERT_EQ(one_sided.size(), 1u);
        EXPECT_EQ(one_sided[0].path, name);
        EXPECT_EQ(one_sided[0].what, c.report->what);
        EXPECT_EQ(one_sided[0].kept_as, std::nullopt);
        if (c.report->names_the_tip) {
            EXPECT_EQ(one_sided[0].other, onto);
            // The named commit still holds the remote's version.
            EXPECT_EQ(file_at(onto, name), c.remote);
        } else {
            EXPECT_EQ(one_sided[0].other, std::nullopt);
        }
    }
}

// Where the merge's scratch files cannot be written, the replay fails instead of keeping one
// side unannounced.
TEST_F(Replay, AScratchDirectoryThatCannotBeMadeFailsTheReplay) {
    const auto onto = diverge("log.md", "start\n", "start\nremote\n", "start\nagent\n");
    const fs::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    ASSERT_TRUE(
        platform::write_file(own / std::string(REPLAY_SCRATCH_DIR), "in the way").has_value());
    std::vector<OneSidedFile> one_sided;
    auto tip = replay(onto, &one_sided);
    ASSERT_FALSE(tip.has_value()) << "replayed to " << *tip;
    EXPECT_EQ(tip.error().kind, git::GitRunError::Kind::Io);
    EXPECT_EQ(one_sided, std::vector<OneSidedFile>{});
}

}  // namespace
}  // namespace vell::sync
