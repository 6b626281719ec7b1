#include "common/sync/worktree_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/git/store_error.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/text_merge.hpp"
#include "common/sync/worktree_files.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vell::sync {
namespace {

namespace fs = std::filesystem;
using vellery::SyncState;

std::string describe(const std::expected<void, git::GitRunError>& result) {
    return result ? "success" : git::debug_form(result.error());
}

// Longer than the 255 bytes a name may have on the file systems of Linux, macOS and Windows.
const std::string TOO_LONG_NAME = std::string(300, 'n') + ".md";

// What the other machine pushes on top of the shared base.
enum class Remote {
    Deletes,
    FileToDirectory,
    DirectoryToFile,
    Edits,
    RetargetsLink,
    DeletesLink,
    AddsTooLongName
};
// What the agent has in its worktree, uncommitted, when the cycle runs.
enum class Agent {
    Clean,
    EditsFiles,
    UntrackedFile,
    UntrackedFileInDirectory,
    RetargetsLinkFile,
    ReadOnlyDirectory,
    LinkForDirectory
};

std::string name_of(Remote remote) {
    switch (remote) {
        case Remote::Deletes:
            return "RemoteDeletes";
        case Remote::FileToDirectory:
            return "RemoteFileToDirectory";
        case Remote::DirectoryToFile:
            return "RemoteDirectoryToFile";
        case Remote::Edits:
            return "RemoteEdits";
        case Remote::RetargetsLink:
            return "RemoteRetargetsLink";
        case Remote::DeletesLink:
            return "RemoteDeletesLink";
        case Remote::AddsTooLongName:
            return "RemoteAddsTooLongName";
    }
    return "?";
}

std::string name_of(Agent agent) {
    switch (agent) {
        case Agent::Clean:
            return "Clean";
        case Agent::EditsFiles:
            return "EditsFiles";
        case Agent::UntrackedFile:
            return "UntrackedFile";
        case Agent::UntrackedFileInDirectory:
            return "UntrackedFileInDirectory";
        case Agent::RetargetsLinkFile:
            return "RetargetsLinkFile";
        case Agent::ReadOnlyDirectory:
            return "ReadOnlyDirectory";
        case Agent::LinkForDirectory:
            return "LinkForDirectory";
    }
    return "?";
}

#ifndef _WIN32
// The immutable flag, which binds root as well; a system without it answers with a failure, and
// the caller's probe tells.
void chattr(const std::string& flag, const fs::path& dir) {
    platform::ProcessRequest request;
    request.program = "chattr";
    request.args = {flag, dir.string()};
    request.stdout_mode = platform::OutputMode::Null;
    request.stderr_mode = platform::OutputMode::Null;
    (void)platform::run_process(request);
}
#endif

// Every file below `dir` with its bytes, links as "-> target", never followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const auto rel = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink()) {
            files[rel] = "-> " + fs::read_symlink(it->path()).generic_string();
        } else if (it->is_regular_file()) {
            files[rel] = platform::read_file(it->path()).value_or("<unreadable>");
        }
    }
    return files;
}

// The agent's worktree of the store layout with a remote, and another machine's clone of it.
// The base commit holds a file, a directory with a file, and a link entry, checked out without
// links as a file holding the target.
class WorktreeUpdate : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        repos_.git_out(repos_.seed(), {"config", "core.symlinks", "false"});
        wt_ = repos_.add_agent("vintu");
        repos_.wire_origin(wt_);
        repos_.save(test::record_with(SyncState::Enabled, repos_.origin_url()));
        outside_ = repos_.root() / "outside";
        fs::create_directories(outside_);
        ASSERT_TRUE(platform::write_file(outside_ / "readme.md", "outside's own\n").has_value());
        repos_.commit_file(wt_, "docs/readme.md", "readme v1\n", "docs");
        repos_.commit_file(wt_, "notes", "notes v1\n", "notes");
        commit_link(wt_, "current", "target-a");
        const auto cycled = run_cycle(branch_, wt_);
        ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
        other_ = repos_.root() / "other";
        repos_.git_out(repos_.root(), {"clone", "-q", "-c", "core.symlinks=false", "-b", branch_,
                                       repos_.origin_url(), other_.string()});
    }

    void TearDown() override { make_writable(wt_ / "docs"); }

    // A link entry `name` -> `target`, put into the index by hand and committed.
    void commit_link(const fs::path& dir, const std::string& name, const std::string& target) {
        ASSERT_TRUE(platform::write_file(dir / name, target).has_value());
        const auto id = repos_.git_out(dir, {"hash-object", "-w", "--stdin"}, target);
        repos_.git_out(dir, {"update-index", "--add", "--cacheinfo", "120000," + id + "," + name});
        repos_.git_out(dir, {"commit", "-q", "-m", "link " + name});
    }

    void remote_does(Remote remote) {
        switch (remote) {
            case Remote::Deletes:
                repos_.commit_removal(other_, "docs/readme.md", "remote deletes");
                break;
            case Remote::FileToDirectory:
                repos_.git_out(other_, {"rm", "-q", "notes"});
                repos_.commit_file(other_, "notes/inside.md", "remote's inside\n", "to dir");
                break;
            case Remote::DirectoryToFile:
                repos_.git_out(other_, {"rm", "-q", "-r", "docs"});
                repos_.commit_file(other_, "docs", "remote's docs file\n", "to file");
                break;
            case Remote::Edits:
                repos_.commit_file(other_, "docs/readme.md", "readme v2 remote\n", "edit");
                break;
            case Remote::RetargetsLink:
                commit_link(other_, "current", "target-b");
                break;
            case Remote::DeletesLink:
                repos_.commit_removal(other_, "current", "remote deletes link");
                break;
            case Remote::AddsTooLongName: {
                const auto id =
                    repos_.git_out(other_, {"hash-object", "-w", "--stdin"}, std::string("long\n"));
                repos_.git_out(other_, {"update-index", "--add", "--cacheinfo",
                                        "100644," + id + "," + TOO_LONG_NAME});
                repos_.commit_file(other_, "plain-new.md", "arrives\n", "long name");
                break;
            }
        }
        repos_.git_out(other_, {"push", "-q", "origin", branch_});
    }

    void write(const std::string& name, const std::string& bytes) {
        fs::create_directories((wt_ / name).parent_path());
        ASSERT_TRUE(platform::write_file(wt_ / name, bytes).has_value());
        agents_bytes_[name] = bytes;
    }

    // The directory replaced by a link to the directory outside the worktree, where the system
    // lets this process make links.
    bool link_for(const fs::path& dir) {
        fs::remove_all(dir);
        std::error_code no_links;
        fs::create_directory_symlink(outside_, dir, no_links);
        return !no_links;
    }

    // Whether the directory could be made one that this process cannot write into.
    bool make_read_only(const fs::path& dir) {
#ifdef _WIN32
        (void)dir;
        return false;
#else
        fs::permissions(dir,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        if (::geteuid() == 0) {
            // Modes bind no root: the immutable flag does, where the file system has it.
            chattr("+i", dir);
        }
        const auto probe = dir / "probe";
        if (platform::write_file(probe, "x").has_value()) {
            fs::remove(probe);
            make_writable(dir);
            return false;
        }
        return true;
#endif
    }

    void make_writable(const fs::path& dir) {
#ifndef _WIN32
        std::error_code ignored;
        if (!fs::is_directory(fs::symlink_status(dir, ignored))) return;
        if (::geteuid() == 0) chattr("-i", dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
#else
        (void)dir;
#endif
    }

    void agent_does(Agent agent) {
        switch (agent) {
            case Agent::Clean:
                break;
            case Agent::EditsFiles:
                write("docs/readme.md", "agent's readme\n");
                write("notes", "agent's notes\n");
                break;
            case Agent::UntrackedFile:
                write("scratch.txt", "agent's scratch\n");
                break;
            case Agent::UntrackedFileInDirectory:
                write("docs/mine.txt", "agent's own in docs\n");
                break;
            case Agent::RetargetsLinkFile:
                write("current", "agent-target");
                break;
            case Agent::ReadOnlyDirectory:
                if (!make_read_only(wt_ / "docs")) GTEST_SKIP() << "no directory can be read-only";
                agents_bytes_["docs/readme.md"] = "readme v1\n";
                break;
            case Agent::LinkForDirectory:
                if (!link_for(wt_ / "docs")) GTEST_SKIP() << "no links on this system";
                link_for_docs_ = true;
                break;
        }
    }

    // The agent's bytes at their path, or moved beside it (the path or one of its directories
    // with the kept-aside suffix).
    std::optional<std::string> agents_bytes_at(const std::string& path) {
        std::vector<std::string> candidates{path};
        for (auto slash = path.size(); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            candidates.push_back(path.substr(0, slash) + std::string(KEPT_ASIDE_SUFFIX) +
                                 path.substr(slash));
            if (slash == 0) break;
        }
        for (const auto& candidate : candidates) {
            auto bytes = platform::read_file(wt_ / candidate);
            if (bytes && *bytes == agents_bytes_[path]) return candidate;
        }
        return std::nullopt;
    }

    bool journal_left() {
        const fs::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
        return fs::exists(own / JOURNAL_NAME);
    }

    // A payload commit as the store makes it: the one named file, nothing else the index holds.
    void commit_payload(const std::string& name) {
        ASSERT_TRUE(platform::write_file(wt_ / name, name + "\n").has_value());
        repos_.git_out(wt_, {"--literal-pathspecs", "add", "--", name});
        repos_.git_out(wt_, {"commit", "-q", "--only", "-m", name, "--", name});
    }

    std::string local_head() {
        return repos_.git_out(wt_, {"rev-parse", branch_});
    }
    std::string remote_head() {
        return repos_.git_out(repos_.origin(), {"rev-parse", "--verify", "-q", branch_});
    }

    test::AgentRepos repos_;
    std::string branch_ = "a-vintu";
    fs::path wt_;
    fs::path other_;
    fs::path outside_;
    std::map<std::string, std::string> agents_bytes_;
    bool link_for_docs_ = false;
};

class WorktreeStates : public WorktreeUpdate,
                       public testing::WithParamInterface<std::tuple<Agent, Remote>> {};

// Whatever the agent has in its worktree and whatever the remote changed, the cycle finishes:
// the agent's bytes are still on disk, the next commits of the agent succeed, the next cycle
// brings the branch to the remote's, and nothing outside the worktree changed.
TEST_P(WorktreeStates, TheWorktreeFollowsAndKeepsTheAgentsBytes) {
    const auto [agent, remote] = GetParam();
    remote_does(remote);
    agent_does(agent);
    if (IsSkipped()) return;
    const auto outside_before = snapshot(outside_);

    const auto cycled = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
    EXPECT_FALSE(journal_left());
    EXPECT_EQ(local_head(), remote_head());
    for (const auto& [path, bytes] : agents_bytes_) {
        EXPECT_TRUE(agents_bytes_at(path).has_value()) << path << " lost " << bytes;
    }
    if (link_for_docs_) {
        const bool in_place = fs::is_symlink(wt_ / "docs");
        const bool beside = fs::is_symlink(wt_ / ("docs" + std::string(KEPT_ASIDE_SUFFIX)));
        EXPECT_TRUE(in_place || beside) << "the agent's link is gone";
    }
    EXPECT_EQ(snapshot(outside_), outside_before);
    if (agent == Agent::Clean) {
        // Nothing of the agent's in the way: the files are the remote's.
        const auto status = repos_.git_out(wt_, {"status", "--porcelain"});
        if (remote == Remote::AddsTooLongName) {
            EXPECT_EQ(platform::read_file(wt_ / "plain-new.md").value_or(""), "arrives\n");
        } else {
            EXPECT_EQ(status, "");
        }
    }

    commit_payload("payload-1.md");
    commit_payload("payload-2.md");
    make_writable(wt_ / "docs");
    const auto again = run_cycle(branch_, wt_);
    ASSERT_TRUE(again.result.has_value()) << describe(again.result);
    EXPECT_EQ(local_head(), remote_head());
    EXPECT_EQ(repos_.git_out(wt_, {"show", "HEAD:payload-2.md"}), "payload-2.md");
    EXPECT_EQ(snapshot(outside_), outside_before);
    for (const auto& [path, bytes] : agents_bytes_) {
        EXPECT_TRUE(agents_bytes_at(path).has_value()) << path << " lost after the next cycle";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AgentTimesRemote, WorktreeStates,
    testing::Combine(testing::Values(Agent::Clean, Agent::EditsFiles, Agent::UntrackedFile,
                                     Agent::UntrackedFileInDirectory, Agent::RetargetsLinkFile,
                                     Agent::ReadOnlyDirectory, Agent::LinkForDirectory),
                     testing::Values(Remote::Deletes, Remote::FileToDirectory,
                                     Remote::DirectoryToFile, Remote::Edits, Remote::RetargetsLink,
                                     Remote::DeletesLink, Remote::AddsTooLongName)),
    [](const auto& param_info) {
        return name_of(std::get<0>(param_info.param)) + "_" +
               name_of(std::get<1>(param_info.param));
    });

// The remote deleted a file the agent has an uncommitted edit of: the agent's file stays,
// untracked, and the cycle is done; no journal is left for every later command to trip over.
TEST_F(WorktreeUpdate, AFileTheRemoteDeletedAndTheAgentEditedStaysUntracked) {
    remote_does(Remote::Deletes);
    write("docs/readme.md", "agent's edit\n");

    const auto cycled = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
    EXPECT_FALSE(journal_left());
    EXPECT_EQ(local_head(), remote_head());
    EXPECT_EQ(platform::read_file(wt_ / "docs/readme.md").value_or(""), "agent's edit\n");
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain", "-uall"}), "?? docs/readme.md");
    commit_payload("payload-1.md");
    EXPECT_EQ(repos_.git_out(wt_, {"ls-tree", "--name-only", "HEAD", "docs/"}), "");
}

// The agent replaced the tracked directory docs/ by a link to a directory outside the worktree
// holding the same files: the remote's edit of docs/readme.md goes into the index only, never
// through the link into the directory outside.
TEST_F(WorktreeUpdate, ALinkWhereADirectoryWasIsNeverWrittenThrough) {
    ASSERT_TRUE(platform::write_file(outside_ / "readme.md", "readme v1\n").has_value());
    remote_does(Remote::Edits);
    if (!link_for(wt_ / "docs")) GTEST_SKIP() << "no links on this system";
    const auto outside_before = snapshot(outside_);

    const auto cycled = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
    EXPECT_EQ(snapshot(outside_), outside_before);
    EXPECT_TRUE(fs::is_symlink(wt_ / "docs"));
    EXPECT_EQ(local_head(), remote_head());
    EXPECT_EQ(repos_.git_out(wt_, {"show", ":docs/readme.md"}), "readme v2 remote");
    EXPECT_FALSE(journal_left());
}

// Without links, a link entry is a file holding its target: a file that still holds the old
// target follows the remote's retarget or deletion.
TEST_F(WorktreeUpdate, ALinkFileFollowsTheRemotesRetargetAndDeletion) {
    const struct {
        Remote remote;
        std::optional<std::string> file;
    } cases[] = {{Remote::RetargetsLink, "target-b"}, {Remote::DeletesLink, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.remote));
        remote_does(c.remote);
        const auto cycled = run_cycle(branch_, wt_);
        ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
        const auto held = platform::read_file(wt_ / "current");
        EXPECT_EQ(held ? std::optional<std::string>(*held) : std::nullopt, c.file);
        EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
        repos_.git_out(other_, {"pull", "-q", "--ff-only"});
    }
}

// Each entry the update wrote carries a modification time older than the index's own, in whole
// seconds: git never takes one for racily clean and hashes the file again on every status.
TEST_F(WorktreeUpdate, NoEntryTheUpdateWroteIsRacilyClean) {
    repos_.commit_file(other_, "docs/readme.md", "readme v2\n", "edit");
    repos_.commit_file(other_, "notes", "notes v2\n", "edit");
    repos_.commit_file(other_, "new/one.md", "one\n", "add");
    repos_.git_out(other_, {"push", "-q", "origin", branch_});

    const auto cycled = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
    const fs::path index =
        repos_.git_out(wt_, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    const auto index_meta = platform::metadata(index);
    ASSERT_TRUE(index_meta.has_value());
    const auto index_seconds = index_meta->modified.time_since_epoch().count();
    const auto debug =
        repos_.git_out(wt_, {"ls-files", "--debug", "--", "docs/readme.md", "notes", "new/one.md"});
    std::istringstream lines(debug);
    int entries = 0;
    std::string path;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(" ")) {
            path = line;
            ++entries;
            continue;
        }
        const auto at = line.find("mtime: ");
        if (at != std::string::npos) {
            const auto seconds = std::stoll(line.substr(at + 7));
            EXPECT_LT(seconds, index_seconds) << path;
        }
        const auto size_at = line.find("size: ");
        if (size_at != std::string::npos) {
            const auto size = std::stoull(line.substr(size_at + 6));
            EXPECT_EQ(size, fs::file_size(wt_ / path)) << path << " was smudged";
        }
    }
    EXPECT_EQ(entries, 3) << debug;
}

// What the update settled to one side is named, with where the agent's bytes went when they
// moved, and the commit that holds the other version.
TEST_F(WorktreeUpdate, WhatIsSettledToOneSideIsNamed) {
    const struct {
        const char* name;
        Remote remote;
        Agent agent;
        std::string path;
        std::optional<std::string> kept_as;
        bool other;
    } cases[] = {
        {"remote deletes an edited file", Remote::Deletes, Agent::EditsFiles, "docs/readme.md",
         std::nullopt, false},
        {"remote makes a directory of an edited file", Remote::FileToDirectory, Agent::EditsFiles,
         "notes", "notes" + std::string(KEPT_ASIDE_SUFFIX), false},
        {"remote makes a file of a directory with an untracked file", Remote::DirectoryToFile,
         Agent::UntrackedFileInDirectory, "docs", "docs" + std::string(KEPT_ASIDE_SUFFIX), false},
        {"a link on the way", Remote::Edits, Agent::LinkForDirectory, "docs/readme.md",
         std::nullopt, true},
        {"a name too long", Remote::AddsTooLongName, Agent::Clean, TOO_LONG_NAME, std::nullopt,
         true},
        {"the agent's own link target", Remote::RetargetsLink, Agent::RetargetsLinkFile, "current",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorktreeUpdate::TearDown();
        repos_.git_out(other_, {"reset", "-q", "--hard", local_head()});
        remote_does(c.remote);
        agent_does(c.agent);
        repos_.git_out(wt_, {"fetch", "-q", "origin"});
        const auto from = local_head();
        const auto to = repos_.git_out(wt_, {"rev-parse", "refs/remotes/origin/" + branch_});
        repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, to, from});
        std::vector<OneSidedFile> named;
        const auto brought = bring_worktree_along(wt_, from, to, Deadline(cycle_limit()), &named);
        ASSERT_TRUE(brought.has_value()) << describe(brought);
        const auto found = std::find_if(named.begin(), named.end(),
                                        [&](const auto& one) { return one.path == c.path; });
        ASSERT_NE(found, named.end());
        EXPECT_EQ(found->kept_as, c.kept_as);
        EXPECT_EQ(found->other.has_value(), c.other);
        if (c.other) {
            EXPECT_EQ(*found->other, to);
        }
        EXPECT_FALSE(found->what.empty());
        for (const auto& [path, bytes] : agents_bytes_) {
            EXPECT_TRUE(agents_bytes_at(path).has_value()) << path;
        }
        // Back to the base for the next case: the agent's state undone, the branch where it was.
        make_writable(wt_ / "docs");
        for (const auto& stray : {"docs", "notes", "current", "scratch.txt", "notes.agent-kept",
                                  "docs.agent-kept", "plain-new.md"}) {
            std::error_code ignored;
            fs::remove_all(wt_ / stray, ignored);
        }
        repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, from, to});
        repos_.git_out(wt_, {"reset", "-q", "--hard", from});
        repos_.git_out(other_, {"push", "-q", "-f", "origin", from + ":refs/heads/" + branch_});
        agents_bytes_.clear();
        link_for_docs_ = false;
    }
}

// The merge of an uncommitted edit with the remote's edit cannot write its scratch files: that
// is the update's failure, and the agent's file is neither taken for merged nor left behind
// without a word; once the scratch can be written, the same update brings both edits together.
TEST_F(WorktreeUpdate, AMergeThatCannotWriteItsScratchFailsAndTheNextOneMerges) {
    repos_.commit_file(other_, "docs/readme.md", "readme v1\nthe remote's line\n", "append");
    repos_.git_out(other_, {"push", "-q", "origin", branch_});
    write("docs/readme.md", "readme v1\nthe agent's line\n");
    repos_.git_out(wt_, {"fetch", "-q", "origin"});
    const auto from = local_head();
    const auto to = repos_.git_out(wt_, {"rev-parse", "refs/remotes/origin/" + branch_});
    repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, to, from});
    const fs::path own = repos_.git_out(wt_, {"rev-parse", "--absolute-git-dir"});
    // A file where the merge's scratch directory goes.
    ASSERT_TRUE(
        platform::write_file(own / platform::path_from_text(MERGE_SCRATCH_DIR), "in the way\n")
            .has_value());

    const auto blocked = bring_worktree_along(wt_, from, to, Deadline(cycle_limit()));
    EXPECT_FALSE(blocked.has_value()) << "a merge that never ran was taken for done";
    EXPECT_EQ(platform::read_file(wt_ / "docs/readme.md").value_or(""),
              "readme v1\nthe agent's line\n");

    fs::remove(own / platform::path_from_text(MERGE_SCRATCH_DIR));
    const auto brought = bring_worktree_along(wt_, from, to, Deadline(cycle_limit()));
    ASSERT_TRUE(brought.has_value()) << describe(brought);
    EXPECT_EQ(platform::read_file(wt_ / "docs/readme.md").value_or(""),
              "readme v1\nthe remote's line\nthe agent's line\n");
    // The agent's next commit of the file holds the remote's line too.
    repos_.git_out(wt_, {"commit", "-q", "--only", "-m", "agent", "--", "docs/readme.md"});
    EXPECT_EQ(repos_.git_out(wt_, {"show", "HEAD:docs/readme.md"}),
              "readme v1\nthe remote's line\nthe agent's line");
}

// A commit whose changed paths git refuses on this machine, or that are one file where names
// are taken without regard to case, is refused before anything moves, naming the path; one that
// changes only ordinary paths is not, whatever else its tree holds.
TEST_F(WorktreeUpdate, APathGitRefusesOrACaseCollisionIsRefusedBeforeAnythingMoves) {
    const auto blob = repos_.git_out(wt_, {"hash-object", "-w", "--stdin"}, std::string("x\n"));
    const auto tree_of = [&](const std::string& listing) {
        return repos_.git_out(wt_, {"mktree"}, listing);
    };
    const auto in_dir = [&](const std::string& dir, const std::string& name) {
        return "040000 tree " + tree_of("100644 blob " + blob + "\t" + name + "\n") + "\t" + dir +
               "\n";
    };
    const struct {
        const char* name;
        std::string added;  // ls-tree lines added to the root of HEAD's tree
        std::vector<std::pair<std::string, std::string>> config;
        std::optional<std::string> refused;  // the path the failure names
    } cases[] = {
        {"a .git directory below",
         "040000 tree " + tree_of(in_dir(".git", "config")) + "\tsub\n",
         {},
         "sub/.git/config"},
        {"upper-case .GIT", in_dir(".GIT", "x"), {}, ".GIT/x"},
        {"NTFS short name of .git",
         in_dir("GIT~1", "x"),
         {{"core.protectNTFS", "true"}},
         "GIT~1/x"},
        {"names one file without case",
         "100644 blob " + blob + "\tNOTES\n",
         {{"core.ignorecase", "true"}},
         "NOTES"},
        {"the same names where case counts",
         "100644 blob " + blob + "\tNOTES\n",
         {{"core.ignorecase", "false"}},
         std::nullopt},
        {"an ordinary new file", "100644 blob " + blob + "\tfresh.md\n", {}, std::nullopt},
    };
    const auto head = local_head();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.config) repos_.git_out(wt_, {"config", key, value});
        const auto root = tree_of(repos_.git_out(wt_, {"ls-tree", "HEAD"}) + "\n" + c.added);
        const auto commit = repos_.git_out(wt_, {"commit-tree", root, "-p", head, "-m", c.name});
        const auto index_before = repos_.git_out(wt_, {"ls-files", "-s"});

        const auto checked = can_check_out(wt_, local_head(), commit, Deadline(cycle_limit()));
        EXPECT_EQ(checked.has_value(), !c.refused) << describe(checked);
        if (c.refused && !checked) {
            EXPECT_NE(checked.error().said().find(*c.refused), std::string::npos)
                << describe(checked);
        }
        EXPECT_EQ(local_head(), head);
        EXPECT_EQ(repos_.git_out(wt_, {"ls-files", "-s"}), index_before);
        for (const auto& [key, value] : c.config) {
            repos_.git_out(wt_, {"config", "--unset", key});
        }
    }
}

// The agent rewrites the file each time the update is about to replace it: the update never
// overwrites the newer write; it looks again, finds the agent's edit of a line the remote also
// changed, keeps the agent's line and names the path; the index takes the remote's entry.
TEST_F(WorktreeUpdate, AnAgentsWriteDuringTheUpdateIsNeverOverwritten) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a shell script as git";
#else
    // Over a mebibyte, so that it is streamed from git into the file, and the agent's write can
    // land while that git runs.
    std::string v2 = "readme v2\n";
    for (int line = 0; v2.size() < (std::size_t{3} << 19); ++line) {
        v2 += "line " + std::to_string(line) + "\n";
    }
    repos_.commit_file(other_, "docs/readme.md", v2, "edit");
    repos_.git_out(other_, {"push", "-q", "origin", branch_});
    repos_.git_out(wt_, {"fetch", "-q", "origin"});
    const auto from = local_head();
    const auto to = repos_.git_out(wt_, {"rev-parse", "refs/remotes/origin/" + branch_});
    repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, to, from});
    const test::EnvGuard agent_file("AGENT_FILE", (wt_ / "docs" / "readme.md").string());
    // Each write of a blob is the moment between the look and the rename; the agent's write
    // differs each time, so that no two looks agree.
    test::FakeGit fake(
        "case \" $* \" in *\" cat-file blob \"*) echo x >> \"$LOG\"; "
        "printf 'agent %s\\n' \"$(wc -l < \"$LOG\")\" > \"$AGENT_FILE\" ;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    std::vector<OneSidedFile> named;
    const auto brought = bring_worktree_along(wt_, from, to, Deadline(cycle_limit()), &named);
    ASSERT_TRUE(brought.has_value()) << describe(brought);
    const auto writes = platform::read_file(fake.log_path()).value_or("");
    ASSERT_FALSE(writes.empty()) << "no blob was written";
    const auto last = std::count(writes.begin(), writes.end(), '\n');
    EXPECT_EQ(platform::read_file(wt_ / "docs/readme.md").value_or(""),
              "agent " + std::to_string(last) + "\n");
    EXPECT_EQ(repos_.git_out(wt_, {"show", ":docs/readme.md"}) + "\n", v2);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].path, "docs/readme.md");
    EXPECT_EQ(named[0].what, SAME_LINES_KEPT_HERE);
    EXPECT_EQ(named[0].other, to);
#endif
}

// More changed paths than one command line may name, a file made executable and a new file of
// a new directory: every one arrives as the remote has it, and the index says so.
TEST_F(WorktreeUpdate, EveryChangedPathArrivesHoweverManyThereAre) {
    const std::string long_part(90, 'p');
    std::vector<std::string> names;
    fs::create_directories(other_ / "many");
    for (int i = 0; i < 250; ++i) {
        names.push_back("many/" + long_part + "-" + std::to_string(i) + ".md");
        ASSERT_TRUE(platform::write_file(other_ / names.back(), std::to_string(i) + "\n"));
    }
    repos_.git_out(other_, {"add", "many"});
#ifndef _WIN32
    // Windows files have no executable bit for a mode to go to.
    repos_.git_out(other_, {"update-index", "--chmod=+x", "notes"});
#endif
    repos_.git_out(other_, {"commit", "-q", "-m", "many"});
    repos_.git_out(other_, {"push", "-q", "origin", branch_});

    const auto cycled = run_cycle(branch_, wt_);
    ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
    EXPECT_EQ(local_head(), remote_head());
    EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(platform::read_file(wt_ / names[i]).value_or(""), std::to_string(i) + "\n");
    }
#ifndef _WIN32
    EXPECT_EQ(repos_.git_out(wt_, {"ls-files", "-s", "--", "notes"}).substr(0, 6), "100755");
    const auto perms = fs::status(wt_ / "notes").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
#endif
}

// An older version could leave a path unmerged in the index: the update settles it whether the
// remote changed it or not, with the committed version in the index and the agent's file as it
// was unless it still held what was committed.
TEST_F(WorktreeUpdate, AnUnmergedEntryAnOlderVersionLeftIsSettled) {
    const struct {
        const char* name;
        bool remote_changes_it;
        std::string expected_file;
    } cases[] = {
        {"elsewhere", false, "notes v1\n"},
        {"among the changes", true, "notes v2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remote_changes_it) repos_.commit_file(other_, "notes", "notes v2\n", "notes");
        repos_.commit_file(other_, "docs/readme.md", std::string("readme ") + c.name + "\n", "e");
        repos_.git_out(other_, {"push", "-q", "origin", branch_});
        const auto id = repos_.git_out(wt_, {"rev-parse", "HEAD:notes"});
        const auto ours =
            repos_.git_out(wt_, {"hash-object", "-w", "--stdin"}, std::string("ours\n"));
        std::string stages = "0 " + std::string(id.size(), '0') + "\tnotes\n";
        stages += "100644 " + id + " 1\tnotes\n100644 " + ours + " 2\tnotes\n100644 " + id +
                  " 3\tnotes\n";
        repos_.git_out(wt_, {"update-index", "--index-info"}, stages);
        ASSERT_NE(repos_.git_out(wt_, {"ls-files", "-u"}), "");

        const auto cycled = run_cycle(branch_, wt_);
        ASSERT_TRUE(cycled.result.has_value()) << describe(cycled.result);
        EXPECT_EQ(repos_.git_out(wt_, {"ls-files", "-u"}), "");
        EXPECT_EQ(platform::read_file(wt_ / "notes").value_or(""), c.expected_file);
        EXPECT_EQ(repos_.git_out(wt_, {"status", "--porcelain"}), "");
        EXPECT_EQ(local_head(), remote_head());
        repos_.git_out(other_, {"pull", "-q", "--ff-only"});
    }
}

// A text file larger than what is held in memory to compare, both sides changed: merged when
// small enough to merge, the agent's line and the remote's both in the file; beyond the merge's
// limit the agent's file stands, named.
TEST_F(WorktreeUpdate, ALargeTextBothChangedIsMergedUpToTheMergesLimit) {
    const struct {
        const char* name;
        std::size_t lines;
        bool merged;
    } cases[] = {{"two MiB", 2 * 1024 * 1024 / 32, true},
                 {"beyond the limit", TEXT_MERGE_MAX_BYTES / 32 + 1024, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("large-") + (c.merged ? "a" : "b") + ".txt";
        std::string body;
        for (std::size_t i = 0; i < c.lines; ++i) {
            auto line = "line " + std::to_string(i);
            line.resize(31, '.');
            body += line + "\n";
        }
        repos_.commit_file(wt_, name, body, "large");
        ASSERT_TRUE(run_cycle(branch_, wt_).result.has_value());
        repos_.git_out(other_, {"pull", "-q", "--ff-only"});
        const std::string remote_body = "remote's first line\n" + body;
        repos_.commit_file(other_, name, remote_body, "remote edit");
        repos_.git_out(other_, {"push", "-q", "origin", branch_});
        repos_.git_out(wt_, {"fetch", "-q", "origin"});
        const std::string agent_body = body + "agent's last line\n";
        write(name, agent_body);
        const auto from = local_head();
        const auto to = repos_.git_out(wt_, {"rev-parse", "refs/remotes/origin/" + branch_});
        repos_.git_out(wt_, {"update-ref", "refs/heads/" + branch_, to, from});

        std::vector<OneSidedFile> named;
        const auto brought = bring_worktree_along(wt_, from, to, Deadline(cycle_limit()), &named);
        ASSERT_TRUE(brought.has_value()) << describe(brought);
        const auto now = platform::read_file(wt_ / name).value_or("");
        if (c.merged) {
            EXPECT_TRUE(now == "remote's first line\n" + body + "agent's last line\n");
            EXPECT_TRUE(named.empty());
        } else {
            EXPECT_TRUE(now == agent_body);
            ASSERT_EQ(named.size(), 1u);
            EXPECT_EQ(named[0].what, TOO_LARGE_KEPT_HERE);
        }
        EXPECT_EQ(repos_.git_out(wt_, {"rev-parse", ":" + name}),
                  repos_.git_out(wt_, {"rev-parse", to + ":" + name}));
        repos_.git_out(wt_, {"checkout", "-q", "--", name});
    }
}

}  // namespace
}  // namespace vell::sync
