#include "common/tracked/migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/git/provenance.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/temp_dir.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "tracked/store_fixture.hpp"

namespace vell::tracked {

using namespace vell::git;
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::names_in;
using test::read_text;
using test::StoreHome;
using test::write_text;
using Calls = std::vector<std::vector<std::string>>;

const std::string EM_DASH = "\u2014";

// Standard error without the provenance warning, which the first commit of a test process writes
// once where a stamp query runs past its limit on a busy machine, and which is not the migration's
// business.
std::string migration_lines(const std::string& err) {
    const std::string stamp_line = std::string(STAMP_WARNING) + "\n";
    std::string rest = err;
    for (auto at = rest.find(stamp_line); at != std::string::npos; at = rest.find(stamp_line)) {
        rest.erase(at, stamp_line.size());
    }
    return rest;
}

// The "add" runs in one worktree, as the file names staged in order.
std::vector<std::string> staged_in(const Calls& calls, const fs::path& worktree) {
    const std::string dir = platform::path_text_lossy(worktree);
    std::vector<std::string> files;
    for (const auto& call : calls) {
        if (call.size() == 7 && call[0] == "-C" && call[1] == dir &&
            call[2] == "--literal-pathspecs" && call[3] == "add" && call[4] == "--force" &&
            call[5] == "--") {
            files.push_back(call[6]);
        }
    }
    return files;
}

struct MigrationHome : testing::Test {
    StoreHome h;

    void SetUp() override { fs::create_directories(h.tracked()); }

    fs::path root() const { return h.tracked(); }
    void legacy(const std::string& name, const std::string& text) const {
        write_text(root() / name, text);
    }
    std::string branch_head(const std::string& id) const {
        return git_ok(h.seed(), {"rev-parse", "refs/heads/a-" + id});
    }
    std::string commits_on(const std::string& id) const {
        return git_ok(h.seed(), {"rev-list", "--count", "main..a-" + id});
    }
    std::string last_message(const std::string& id) const {
        return git_ok(h.seed(), {"log", "-1", "--format=%B", "a-" + id});
    }
    std::string committed_text(const std::string& id, const std::string& file) const {
        return git_ok(h.seed(), {"show", "a-" + id + ":" + file});
    }
};

// The same legacy files, picked up by the bootstrap that creates the store and by one that finds
// it already there: only the message tells the two apart.
struct StoreState {
    const char* name;
    bool store_exists_before;
    const char* message_tail;
};

void PrintTo(const StoreState& state, std::ostream* out) {
    *out << state.name;
}

class LegacyFiles : public MigrationHome, public testing::WithParamInterface<StoreState> {};

TEST_P(LegacyFiles, MoveIntoTheWorktreeWithANewRecordInOneCommit) {
    if (GetParam().store_exists_before) {
        ASSERT_TRUE(ensure_store());
    }
    legacy("vintu.log", "log line\n");
    legacy("vintu.md", "# context\n");
    legacy("vintu-memformat.xml", "<memformat/>\n");

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto seed = ensure_store();
    const auto err = migration_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(seed) << seed.error();

    const fs::path wt = h.worktree("vintu");
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"agents", "seed"}));
    EXPECT_EQ(read_text(wt / "daemon.log"), "log line\n");
    EXPECT_EQ(read_text(wt / "live_context.md"), "# context\n");
    EXPECT_EQ(read_text(wt / "memformat.xml"), "<memformat/>\n");

    const auto record = nlohmann::ordered_json::parse(read_text(wt / "info.json"));
    EXPECT_EQ(record["agent_id"], "vintu");
    EXPECT_EQ(record["machine_history"].size(), 1u);
    EXPECT_EQ(record["project_history"], nlohmann::ordered_json::array());
    EXPECT_FALSE(record.contains("last_project_name"));

    EXPECT_EQ(
        staged_in(recorder.invocations(), wt),
        (std::vector<std::string>{"daemon.log", "live_context.md", "memformat.xml", "info.json"}));
    EXPECT_EQ(commits_on("vintu"), "1");
    const std::string subject =
        "migrate: vintu " + EM_DASH + " import legacy flat layout" + GetParam().message_tail;
    EXPECT_EQ(last_message("vintu").rfind(subject + "\n\nMachine: ", 0), 0u)
        << last_message("vintu");
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(err, "migrated 1 agents to forked layout\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, LegacyFiles,
                         testing::Values(StoreState{"FreshStore", false, ""},
                                         StoreState{"ExistingStore", true, " (orphan recovery)"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(MigrationHome, SecondMigrationFindsNothingRunsNoGitAndSaysNothing) {
    legacy("vintu.md", "# context\n");
    ASSERT_TRUE(ensure_store());
    const auto head = branch_head("vintu");

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto again = migrate_legacy_layout(true);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(recorder.invocations(), Calls{});
    EXPECT_EQ(err, "");
    EXPECT_EQ(branch_head("vintu"), head);
}

TEST_F(MigrationHome, NamesThatAreNoAgentsFileStayInTheStoreRoot) {
    const std::vector<std::string> ignored{"seed.md",        "agents.log", "projects-memformat.xml",
                                           "x.MD",           "a b.md",     ".md",
                                           "-memformat.xml", "a.b.log",    "vintu.txt",
                                           "vintu",          "é.md"};
    for (const auto& name : ignored) legacy(name, "kept\n");
    fs::create_directories(root() / "folder.md");

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(false);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 0u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(recorder.invocations(), Calls{});
    for (const auto& name : ignored) EXPECT_EQ(read_text(root() / name), "kept\n") << name;
    EXPECT_FALSE(fs::exists(root() / "agents"));
}

TEST_F(MigrationHome, LegacyRecordGivesTheNewRecordItsProjects) {
    write_text(h.home() / "vellery" / "vintu" / "info.json",
               R"({"project_history":["alpha",{"name":"beta"}]})");
    legacy("vintu.log", "log\n");
    ASSERT_TRUE(ensure_store());

    const auto record = nlohmann::ordered_json::parse(committed_text("vintu", "info.json"));
    EXPECT_EQ(record["last_project_name"], "alpha");
    ASSERT_EQ(record["project_history"].size(), 1u);
    EXPECT_EQ(record["project_history"][0]["name"], "alpha");
    // The legacy record is only read.
    EXPECT_EQ(read_text(h.home() / "vellery" / "vintu" / "info.json"),
              R"({"project_history":["alpha",{"name":"beta"}]})");
}

TEST_F(MigrationHome, RecordAlreadyInTheWorktreeIsKeptAndCommitted) {
    auto wt = ensure_worktree("vintu");
    ASSERT_TRUE(wt) << wt.error();
    write_text(*wt / "info.json", "{\"agent_id\":\"kept as is\"}");
    legacy("vintu.md", "# context\n");

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    auto migrated = migrate_legacy_layout(true);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 1u);
    EXPECT_EQ(read_text(*wt / "info.json"), "{\"agent_id\":\"kept as is\"}");
    EXPECT_EQ(committed_text("vintu", "info.json"), "{\"agent_id\":\"kept as is\"}");
    EXPECT_EQ(staged_in(recorder.invocations(), *wt),
              (std::vector<std::string>{"live_context.md", "info.json"}));
}

TEST_F(MigrationHome, AgentsAreMigratedInAscendingOrderOfTheirIds) {
    legacy("bob.md", "b\n");
    legacy("alice.log", "a\n");
    legacy("Zed-memformat.xml", "z\n");
    legacy("alice.md", "a\n");

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(false);
    const auto err = migration_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 3u);
    EXPECT_EQ(err, "migrated 3 agents to forked layout\n");

    std::vector<std::string> commits_in;
    for (const auto& call : recorder.invocations()) {
        if (std::find(call.begin(), call.end(), "commit") != call.end()) {
            commits_in.push_back(fs::path(call[1]).filename().string());
        }
    }
    EXPECT_EQ(commits_in, (std::vector<std::string>{"Zed", "alice", "bob"}));
}

// A link is reported whatever it points to, even a directory, which a real directory of that
// name would not be.
TEST_F(MigrationHome, LinkAsTheOnlyLegacyFileIsReportedAndGetsNoWorktree) {
    test::TempDir outside;
    write_text(outside / "real.md", "elsewhere\n");
    write_text(outside / "dir" / "inside", "elsewhere\n");
    std::error_code no_links;
    fs::create_symlink(outside / "real.md", root() / "vintu.md", no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
    fs::create_directory_symlink(outside / "dir", root() / "bob.log");

    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(false);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 0u);
    EXPECT_EQ(err, "WARNING: skipping symlinked legacy file " +
                       platform::path_text_lossy(root() / "bob.log") +
                       "\nWARNING: skipping symlinked legacy file " +
                       platform::path_text_lossy(root() / "vintu.md") + "\n");
    EXPECT_FALSE(fs::exists(root() / "agents"));
    EXPECT_TRUE(fs::is_symlink(root() / "vintu.md"));
    EXPECT_TRUE(fs::is_symlink(root() / "bob.log"));
    EXPECT_EQ(read_text(outside / "real.md"), "elsewhere\n");
    EXPECT_EQ(read_text(outside / "dir" / "inside"), "elsewhere\n");
}

// Each row of an agent is judged on its own: a directory is reported, a dangling link is not,
// and the regular file beside them is still migrated.
TEST_F(MigrationHome, UnusableRowsAreSkippedAndTheRestMigrated) {
    fs::create_directories(root() / "vintu.log");
    legacy("vintu.md", "# context\n");
    std::error_code no_links;
    fs::create_symlink(root() / "gone.xml", root() / "vintu-memformat.xml", no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(false);
    const auto err = migration_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 1u);
    EXPECT_EQ(err, "WARNING: skipping non-regular legacy file " +
                       platform::path_text_lossy(root() / "vintu.log") +
                       "\nmigrated 1 agents to forked layout\n");
    EXPECT_EQ(staged_in(recorder.invocations(), h.worktree("vintu")),
              (std::vector<std::string>{"live_context.md", "info.json"}));
    EXPECT_TRUE(fs::is_directory(root() / "vintu.log"));
    EXPECT_TRUE(fs::is_symlink(root() / "vintu-memformat.xml"));
}

// A destination that is a non-empty directory defeats both the rename and the copy: the row
// stays behind and the other rows are committed; an agent left with nothing moved gets neither a
// record nor a commit.
TEST_F(MigrationHome, RowThatCannotBeMovedStaysAndIsNotCommitted) {
    for (const std::string id : {"solo", "vintu"}) {
        auto wt = ensure_worktree(id);
        ASSERT_TRUE(wt) << wt.error();
        write_text(*wt / "daemon.log" / "inside", "x");
        legacy(id + ".log", "log\n");
    }
    legacy("vintu.md", "# context\n");

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(true);
    const auto err = migration_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 1u);

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < err.size();) {
        const auto end = err.find('\n', at);
        lines.push_back(err.substr(at, end - at));
        at = end == std::string::npos ? err.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << err;
    for (const std::string id : {"solo", "vintu"}) {
        const std::string& line = lines[id == "solo" ? 0 : 1];
        EXPECT_EQ(line.rfind("WARNING: cannot migrate " +
                                 platform::path_text_lossy(root() / (id + ".log")) +
                                 ": rename failed and copy failed (",
                             0),
                  0u)
            << line;
        EXPECT_TRUE(line.ends_with(")")) << line;
        EXPECT_EQ(read_text(root() / (id + ".log")), "log\n");
    }
    EXPECT_EQ(lines[2], "migrated 1 agents to forked layout");

    EXPECT_EQ(staged_in(recorder.invocations(), h.worktree("vintu")),
              (std::vector<std::string>{"live_context.md", "info.json"}));
    EXPECT_EQ(staged_in(recorder.invocations(), h.worktree("solo")), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(h.worktree("solo") / "info.json"));
    EXPECT_EQ(commits_on("solo"), "0");
}

// A legacy file that could not be removed (read-only store root, a file held open on Windows)
// is found again by every later bootstrap, after the agent wrote newer text into the worktree.
// That text stays; the legacy text is committed beside it once, and then nothing happens again.
TEST_F(MigrationHome, LegacyFileFoundAgainNeverReplacesNewerWorktreeText) {
    legacy("vintu.log", "old log\n");
    ASSERT_TRUE(ensure_store());
    const fs::path wt = h.worktree("vintu");
    ASSERT_EQ(read_text(wt / "daemon.log"), "old log\n");
    write_text(wt / "daemon.log", "newer log\n");
    legacy("vintu.log", "old log\n");

    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(true);
    const auto err = migration_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 1u) << err;
    EXPECT_EQ(read_text(wt / "daemon.log"), "newer log\n");
    EXPECT_EQ(read_text(wt / "daemon.log.legacy"), "old log\n");
    EXPECT_EQ(committed_text("vintu", "daemon.log.legacy"), "old log");
    // The agent's own text is the agent's to commit.
    EXPECT_EQ(committed_text("vintu", "daemon.log"), "old log");
    EXPECT_FALSE(fs::exists(root() / "vintu.log"));
    EXPECT_NE(err.find("tracked: kept newer " + platform::path_text_lossy(wt / "daemon.log")),
              std::string::npos)
        << err;

    // Still there on the next call: an identical kept copy means nothing new, no git at all.
    legacy("vintu.log", "old log\n");
    const auto head = branch_head("vintu");
    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    testing::internal::CaptureStderr();
    auto again = migrate_legacy_layout(true);
    const auto quiet = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(branch_head("vintu"), head);
    EXPECT_EQ(read_text(wt / "daemon.log"), "newer log\n");
}

// Absent and identical worktree files take the legacy file as before; a different older legacy
// text already kept beside the file is not replaced by another one.
TEST_F(MigrationHome, WorktreeFileIsReplacedOnlyWhenAbsentOrIdentical) {
    struct Case {
        const char* name;
        std::optional<std::string> in_worktree;
        std::optional<std::string> kept_before;
        std::string daemon_after;
        std::vector<std::string> staged;
        std::string kept_name;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt, "legacy\n", {"daemon.log", "info.json"}, ""},
        {"identical", "legacy\n", std::nullopt, "legacy\n", {"daemon.log", "info.json"}, ""},
        {"differs",
         "mine\n",
         std::nullopt,
         "mine\n",
         {"daemon.log.legacy", "info.json"},
         "daemon.log.legacy"},
        {"differs from an older kept text",
         "mine\n",
         "older\n",
         "mine\n",
         {"daemon.log.legacy.2", "info.json"},
         "daemon.log.legacy.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "agent" + std::to_string(&c - cases);
        auto wt = ensure_worktree(id);
        ASSERT_TRUE(wt) << wt.error();
        if (c.in_worktree) write_text(*wt / "daemon.log", *c.in_worktree);
        if (c.kept_before) write_text(*wt / "daemon.log.legacy", *c.kept_before);
        legacy(id + ".log", "legacy\n");

        test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
        testing::internal::CaptureStderr();
        auto migrated = migrate_legacy_layout(true);
        (void)testing::internal::GetCapturedStderr();
        ASSERT_TRUE(migrated) << migrated.error();
        EXPECT_EQ(*migrated, 1u);
        EXPECT_EQ(read_text(*wt / "daemon.log"), c.daemon_after);
        EXPECT_EQ(staged_in(recorder.invocations(), *wt), c.staged);
        if (!c.kept_name.empty()) {
            EXPECT_EQ(read_text(*wt / c.kept_name), "legacy\n");
        }
        if (c.kept_before) {
            EXPECT_EQ(read_text(*wt / "daemon.log.legacy"), *c.kept_before);
        }
        EXPECT_FALSE(fs::exists(root() / (id + ".log")));
    }
}

// alice's worktree cannot be added and bob's commit is refused; carol, after both, still counts.
TEST_F(MigrationHome, OneAgentsFailureNeverStopsTheOthers) {
    ASSERT_TRUE(ensure_store());
    legacy("alice.md", "a\n");
    legacy("bob.md", "b\n");
    legacy("carol.md", "c\n");

    test::FakeGit fake(
        test::FakeGit::Rules{"when $4=worktree $5=add $6=../agents/alice\n"
                             "err fatal: no alice\\n\n"
                             "exit 128\n"
                             "end\n"
                             "when $2=*/agents/bob any=commit\n"
                             "err fatal: no bob\\n\n"
                             "exit 1\n"
                             "end\n"
                             "real"});
    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(true);
    const auto err = migration_lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 1u);
    EXPECT_EQ(err,
              "WARNING: cannot create worktree for alice: worktree add failed: fatal: no alice "
              "(skipping migration for this agent)\n"
              "WARNING: migration commit failed for bob: git failed: fatal: no bob "
              "(files moved on disk but not committed)\n"
              "migrated 1 agents to forked layout\n");

    EXPECT_EQ(read_text(root() / "alice.md"), "a\n");
    EXPECT_FALSE(fs::exists(root() / "bob.md"));
    EXPECT_EQ(read_text(h.worktree("bob") / "live_context.md"), "b\n");
    EXPECT_EQ(commits_on("bob"), "0");
    EXPECT_EQ(commits_on("carol"), "1");
}

TEST_F(MigrationHome, GhostRepositoryDirectoryIsRemovedWithANote) {
    write_text(root() / ".git" / "HEAD", "ref: refs/heads/master\n");
    write_text(root() / ".git" / "objects" / "ab" / "cdef", "x");
    // As git leaves its object files; Windows refuses to delete them as they are.
    fs::permissions(root() / ".git" / "objects" / "ab" / "cdef", fs::perms::owner_read);

    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(true);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 0u);
    EXPECT_EQ(err, "tracked: removed Phase 23-era ghost .git/ at " +
                       vellery::display_path(root() / ".git") + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".git")));
}

TEST_F(MigrationHome, GhostRepositoryLinkIsRemovedAndWhatItPointsToIsKept) {
    test::TempDir outside;
    write_text(outside / "repo" / "HEAD", "ref: refs/heads/master\n");
    write_text(outside / "repo" / "objects" / "keep", "x");
    std::error_code no_links;
    fs::create_directory_symlink(outside / "repo", root() / ".git", no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();

    testing::internal::CaptureStderr();
    auto migrated = migrate_legacy_layout(true);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(err, "tracked: removed Phase 23-era ghost .git/ at " +
                       vellery::display_path(root() / ".git") + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".git")));
    EXPECT_EQ(read_text(outside / "repo" / "HEAD"), "ref: refs/heads/master\n");
    EXPECT_EQ(read_text(outside / "repo" / "objects" / "keep"), "x");
}

// A store root that cannot be listed fails the migration, and the guard is released on that way
// out too: the next migration on this thread does its work.
TEST(Migration, UnlistableStoreRootIsIoAndReleasesTheGuard) {
    StoreHome h;
    fs::create_directories(h.tracked().parent_path());
    write_text(h.tracked(), "not a directory");

    auto failed = migrate_legacy_layout(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(failed.error().io, std::errc::not_a_directory) << failed.error();

    fs::remove(h.tracked());
    write_text(h.tracked() / "vintu.md", "# context\n");
    auto migrated = migrate_legacy_layout(false);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(*migrated, 1u);
}

}  // namespace
}  // namespace vell::tracked
