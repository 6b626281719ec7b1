#include "common/sync/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_repos.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/text_merge.hpp"
#include "common/sync/tree_files.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

namespace fs = std::filesystem;

// A path written with its bytes (a link's target when `link`) or, with nothing, removed.
struct Step {
    std::string path;
    std::optional<std::string> bytes;
    bool link = false;
};
using Edit = std::vector<Step>;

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

    // One commit in `dir`: each path removed (a file, or a directory with all in it) or written,
    // in order, so that one commit can turn a file into a directory or back.
    void commit_edit(const fs::path& dir, const Edit& edit, const std::string& message) {
        for (const auto& [path, bytes, link] : edit) {
            if (!bytes) {
                repos_.git_out(dir, {"rm", "-r", "-q", "--", path});
                continue;
            }
            if (link) {
                // Staged only: a link needs no rights on this machine's file system that way.
                const auto target = repos_.git_out(dir, {"hash-object", "-w", "--stdin"}, *bytes);
                repos_.git_out(dir, {"update-index", "--add", "--cacheinfo",
                                     std::string(SYMLINK_MODE) + "," + target + "," + path});
                continue;
            }
            fs::create_directories((dir / path).parent_path());
            ASSERT_TRUE(platform::write_file(dir / path, *bytes).has_value()) << path;
            repos_.git_out(dir, {"add", "--", path});
        }
        repos_.git_out(dir, {"commit", "-q", "--allow-empty", "-m", message});
    }

    // Every blob of a commit by path: "<mode> <type> <id>\t<path>" lines.
    std::map<std::string, std::string> blobs_of(const std::string& commit) {
        const auto listed = test::git_in(wt_, {"ls-tree", "-r", "--full-tree", commit});
        EXPECT_TRUE(listed.succeeded()) << listed.err;
        std::map<std::string, std::string> blobs;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            const auto tab = line.find('\t');
            const auto id_at = line.rfind(' ', tab);
            blobs[line.substr(tab + 1)] = line.substr(id_at + 1, tab - id_at - 1);
        }
        return blobs;
    }

    // `edit` with its paths in `dir` and "@" in them standing for the short id of `commit`.
    static Edit placed(Edit edit, const std::string& dir, const std::string& commit) {
        for (auto& step : edit) {
            step.path = dir + step.path;
            if (const auto at = step.path.find('@'); at != std::string::npos) {
                step.path.replace(at, 1, commit.substr(0, KEPT_BESIDE_ID_DIGITS));
            }
        }
        return edit;
    }

    // The base's commit, then, each on top of it, the agent's and (in a second worktree) the
    // remote's, all in a directory of their own; "@" in the remote's paths is the agent's commit.
    struct Sides {
        std::string dir, base, agent, onto;
    };
    Sides meet(const Edit& base, const Edit& remote, const Edit& agent) {
        Sides sides{"meet-" + std::to_string(++sides_) + "/", "", "", ""};
        commit_edit(wt_, placed(base, sides.dir, ""), "base");
        sides.base = repos_.git_out(wt_, {"rev-parse", "HEAD"});
        const auto other = repos_.root() / ("remote-" + std::to_string(sides_));
        repos_.git_out(wt_, {"worktree", "add", "-q", "-b", "remote-" + std::to_string(sides_),
                             other.string(), "HEAD"});
        commit_edit(wt_, placed(agent, sides.dir, ""), "agent");
        sides.agent = repos_.git_out(wt_, {"rev-parse", "HEAD"});
        commit_edit(other, placed(remote, sides.dir, sides.agent), "remote");
        sides.onto = repos_.git_out(other, {"rev-parse", "HEAD"});
        return sides;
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

// Where one machine has a file and the other a directory at the same path, the remote's
// structure stands and the agent's bytes that would not fit go beside it, named after the
// agent's commit: "@" in a path below stands for that commit's short id.
struct MeetCase {
    const char* name;
    Edit base, remote, agent;
    // path -> kept_as of each report; every one says the file and the directory met.
    std::map<std::string, std::string> kept;
};

TEST_F(Replay, AFileAndADirectoryAtOnePathKeepTheRemotesStructureAndTheAgentsBytes) {
    const MeetCase cases[] = {
        {"agent edits a file the remote turned into a directory",
         {{"notes", "base\n"}},
         {{"notes", std::nullopt}, {"notes/x", "remote's x\n"}},
         {{"notes", "agent's edit\n"}},
         {{"notes", "notes.from-@"}}},
        {"agent adds a file inside a directory the remote turned into a file",
         {{"notes/x", "base x\n"}},
         {{"notes", std::nullopt}, {"notes", "remote's file\n"}},
         {{"notes/new", "agent's new\n"}},
         {{"notes/new", "notes.from-@/new"}}},
        {"agent turns a file into a directory the remote edited",
         {{"notes", "base\n"}},
         {{"notes", "remote's edit\n"}},
         {{"notes", std::nullopt}, {"notes/x", "agent's x\n"}, {"notes/y", "agent's y\n"}},
         {{"notes/x", "notes.from-@/x"}, {"notes/y", "notes.from-@/y"}}},
        {"both turn a file into a directory with other files inside",
         {{"notes", "base\n"}},
         {{"notes", std::nullopt}, {"notes/r", "remote's r\n"}},
         {{"notes", std::nullopt}, {"notes/a", "agent's a\n"}},
         {}},
        {"agent edits a file in a directory the remote turned into a file",
         {{"notes/x", "base x\n"}, {"notes/y", "base y\n"}},
         {{"notes", std::nullopt}, {"notes", "remote's file\n"}},
         {{"notes/x", "agent's x\n"}},
         {{"notes/x", "notes.from-@/x"}}},
        {"both add: the agent a file, the remote a directory",
         {},
         {{"notes/x", "remote's x\n"}},
         {{"notes", "agent's file\n"}},
         {{"notes", "notes.from-@"}}},
        {"both add: the agent a directory, the remote a file",
         {},
         {{"notes", "remote's file\n"}},
         {{"notes/x", "agent's x\n"}},
         {{"notes/x", "notes.from-@/x"}}},
        {"agent turns a directory into a file, the remote edits a file in it",
         {{"notes/x", "base x\n"}, {"notes/y", "base y\n"}},
         {{"notes/x", "remote's x\n"}},
         {{"notes", std::nullopt}, {"notes", "agent's file\n"}},
         {{"notes", "notes.from-@"}}},
        {"deep inside a directory both keep",
         {{"notes/sub", "base\n"}},
         {{"notes/sub", std::nullopt}, {"notes/sub/deep", "remote's deep\n"}},
         {{"notes/sub", "agent's sub\n"}},
         {{"notes/sub", "notes/sub.from-@"}}},
        {"the name beside is taken on the remote",
         {{"notes", "base\n"}},
         {{"notes", std::nullopt}, {"notes/x", "remote's x\n"}, {"notes.from-@", "squatter\n"}},
         {{"notes", "agent's edit\n"}},
         {{"notes", "notes.from-@-2"}}},
        {"agent deletes a file the remote turned into a directory",
         {{"notes", "base\n"}},
         {{"notes", std::nullopt}, {"notes/x", "remote's x\n"}},
         {{"notes", std::nullopt}},
         {}},
        {"agent turns a directory the remote deleted into a file",
         {{"notes/x", "base x\n"}},
         {{"notes", std::nullopt}},
         {{"notes", std::nullopt}, {"notes", "agent's file\n"}},
         {}},
    };
    const std::regex scratch_name("~[0-9a-f]{7,}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [dir, base, agent, onto] = meet(c.base, c.remote, c.agent);
        std::vector<OneSidedFile> one_sided;
        auto tip = replay(onto, &one_sided);
        ASSERT_TRUE(tip.has_value()) << git::debug_form(tip.error());

        std::vector<OneSidedFile> expected;
        for (const auto& [path, kept_as] : c.kept) {
            const auto named = placed({{path, std::nullopt}, {kept_as, std::nullopt}}, dir, agent);
            expected.push_back(
                {named[0].path, std::string(FILE_AND_DIRECTORY_KEPT_BESIDE), agent, named[1].path});
        }
        EXPECT_EQ(one_sided, expected);

        const auto result = blobs_of(*tip);
        const auto remote = blobs_of(onto);
        const auto own = blobs_of(agent);
        // The remote's structure stands as it is. What one side left as it was, the other may
        // have deleted.
        const auto before = blobs_of(base);
        const auto as_before = [&](const std::string& path, const std::string& id) {
            const auto was = before.find(path);
            return was != before.end() && was->second == id;
        };
        for (const auto& [path, id] : remote) {
            if (as_before(path, id) && !own.contains(path)) continue;
            const auto found = result.find(path);
            EXPECT_TRUE(found != result.end() && found->second == id) << "remote's " << path;
        }
        // The agent's bytes are at their path or where the report says, and the report's
        // commit shows them at their path.
        std::set<std::string> kept_at;
        for (const auto& [path, id] : own) {
            if (as_before(path, id) && !remote.contains(path)) continue;
            const auto report = std::ranges::find(one_sided, path, &OneSidedFile::path);
            const std::string at = report == one_sided.end() ? path : report->kept_as.value_or("");
            if (report != one_sided.end()) {
                kept_at.insert(at);
                ASSERT_TRUE(report->other.has_value());
                EXPECT_EQ(repos_.git_out(wt_, {"rev-parse", *report->other + ":" + path}), id);
            }
            const auto found = result.find(at);
            EXPECT_TRUE(found != result.end() && found->second == id) << "agent's " << path;
        }
        // Nothing else, and no name made for the merge alone.
        for (const auto& [path, id] : result) {
            EXPECT_TRUE(remote.contains(path) || own.contains(path) || kept_at.contains(path))
                << "new in the result: " << path;
            EXPECT_FALSE(std::regex_search(path, scratch_name)) << path;
        }
    }
}

// Things of different types at one path (a link, a file): git moves one aside, and the path is
// settled as a link both changed, the agent's version standing and the remote's named.
TEST_F(Replay, ALinkAgainstAFileIsTheAgentsVersionAndNamed) {
    const struct {
        const char* name;
        Edit base, remote, agent;
    } cases[] = {
        {"remote turns a file into a link, agent edits it",
         {{"l", "base\n"}},
         {{"l", "target", true}},
         {{"l", "agent's\n"}}},
        {"remote edits a file, agent turns it into a link",
         {{"l", "base\n"}},
         {{"l", "remote's\n"}},
         {{"l", "target", true}}},
        {"both add: the remote a link, the agent a file",
         {},
         {{"l", "target", true}},
         {{"l", "agent's\n"}}},
    };
    const std::regex scratch_name("~[0-9a-f]{7,}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [dir, base, agent, onto] = meet(c.base, c.remote, c.agent);
        std::vector<OneSidedFile> one_sided;
        auto tip = replay(onto, &one_sided);
        ASSERT_TRUE(tip.has_value()) << git::debug_form(tip.error());
        const std::vector<OneSidedFile> expected{
            {dir + "l", std::string(NOT_TEXT_KEPT_HERE), onto, std::nullopt}};
        EXPECT_EQ(one_sided, expected);
        // Mode and bytes as the agent has them.
        const auto entry_at = [&](const std::string& commit) {
            return repos_.git_out(wt_, {"ls-tree", commit, "--", dir + "l"});
        };
        EXPECT_EQ(entry_at(*tip), entry_at(agent));
        EXPECT_NE(entry_at(onto), entry_at(agent));
        const auto remote = blobs_of(onto);
        const auto own = blobs_of(agent);
        for (const auto& [path, id] : blobs_of(*tip)) {
            EXPECT_TRUE(remote.contains(path) || own.contains(path)) << "new: " << path;
            EXPECT_FALSE(std::regex_search(path, scratch_name)) << path;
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
