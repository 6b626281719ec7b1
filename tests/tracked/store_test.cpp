#include "common/tracked/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/support/cwd_guard.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "tracked/store_fixture.hpp"

namespace vell::tracked {

using namespace vell::git;
namespace {

using namespace std::chrono_literals;
using test::git_ok;
using test::read_text;
using test::StoreHome;
using test::write_text;

TEST(Store, FreshHomeGetsBareSeedWithSettingsAndOneEmptyTreeCommit) {
    StoreHome h;
    auto seed = ensure_store();
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ(*seed, h.seed());

    EXPECT_EQ(git_ok(h.seed(), {"rev-parse", "--is-bare-repository"}), "true");
    EXPECT_EQ(git_ok(h.seed(), {"config", "--local", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(git_ok(h.seed(), {"config", "--local", "core.autocrlf"}), "false");
    EXPECT_EQ(git_ok(h.seed(), {"config", "--local", "core.eol"}), "lf");
    EXPECT_EQ(git_ok(h.seed(), {"config", "--local", "--type=bool", "core.longpaths"}), "true");
    EXPECT_EQ(git_ok(h.seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git_ok(h.seed(), {"rev-list", "--count", "refs/heads/main"}), "1");

    // git_in feeds an empty standard input: this is the empty tree of this repository's format.
    const auto empty_tree = git_ok(h.seed(), {"hash-object", "-w", "-t", "tree", "--stdin"});
    EXPECT_EQ(git_ok(h.seed(), {"log", "-1", "--format=%T|%P|%an|%ae|%cn|%B", "main"}),
              empty_tree + "||kiv-bootstrap|" + std::string(COMMIT_USER_EMAIL) +
                  "|kiv-bootstrap|init: tracked seed");
}

// git knows the empty tree without reading it, so only a check of the whole store shows a seed
// commit whose tree was never written.
TEST(Store, FreshStoreWithAnAgentPassesFsck) {
    StoreHome h;
    ASSERT_TRUE(ensure_worktree("vintu"));
    const auto checked = test::git_in(h.seed(), {"fsck", "--strict", "--no-dangling"});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");
}

// A store made before the seed's tree was written gets it at its next bootstrap, with one git
// call; a store that holds it, loose or packed, gets none.
TEST(Store, AnOlderStoreGetsTheSeedTreeWrittenOnlyWhereItIsMissing) {
    const std::string id(EMPTY_TREE_ID);
    const struct {
        const char* name;
        std::vector<std::string> before;  // run in the seed after the first bootstrap
        bool loose_removed;
        std::size_t writes;
    } cases[] = {
        {"never written", {}, true, 1},
        {"loose", {}, false, 0},
        {"packed", {"repack", "-a", "-d", "-q"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome h;
        ASSERT_TRUE(ensure_store());
        const auto loose = h.seed() / "objects" / id.substr(0, 2) / id.substr(2);
        if (!c.before.empty()) (void)git_ok(h.seed(), c.before);
        if (c.loose_removed) {
            // git makes its objects read-only, which Windows will not delete.
            std::filesystem::permissions(loose, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
            std::filesystem::remove(loose);
        }
        ASSERT_EQ(std::filesystem::exists(loose), !c.loose_removed && c.before.empty());

        test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
        ASSERT_TRUE(ensure_store());
        EXPECT_EQ(test::calls_of(fake.invocations(), "hash-object"), c.writes);
        const auto checked = test::git_in(h.seed(), {"fsck", "--no-dangling"});
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
        EXPECT_EQ(checked.out + checked.err, "");
    }
}

// The store's attributes drop a branch's diff driver without marking the files binary: the
// history of a text file shows as text.
TEST(Store, HistoryOfATextFileShowsATextDiff) {
    StoreHome h;
    auto worktree = ensure_worktree("vintu");
    ASSERT_TRUE(worktree) << worktree.error();
    // A branch's own driver, which the store's attributes override.
    write_text(*worktree / ".gitattributes", "*.md diff=theirs\n");
    write_text(*worktree / "notes.md", "first line\n");
    ASSERT_TRUE(commit_files(*worktree, {".gitattributes", "notes.md"}, "one", 5s));
    write_text(*worktree / "notes.md", "first line\nsecond line\n");
    ASSERT_TRUE(commit_files(*worktree, {"notes.md"}, "two", 5s));

    const auto shown = git_ok(*worktree, {"log", "-p", "-1", "--format=", "--", "notes.md"});
    EXPECT_NE(shown.find("\n+second line"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Binary files"), std::string::npos) << shown;
}

// The attributes file of a store made before: its earlier line is rewritten where it stands,
// whatever else a user put there is kept, and a file already right is not written again.
TEST(Store, AnOlderStoresAttributesLineIsRewrittenAndEveryOtherLineKept) {
    const std::string older = "* -text -filter merge=text -diff -ident -working-tree-encoding";
    const std::string now = "* -text -filter merge=text !diff -ident -working-tree-encoding";
    const struct {
        const char* name;
        std::optional<std::string> before;  // absent: no file
        std::string after;
    } cases[] = {
        {"no file", std::nullopt, now + "\n"},
        {"the earlier line alone", older + "\n", now + "\n"},
        {"the earlier line among a user's", "# mine\n*.png binary\n" + older + "\n*.txt text\n",
         "# mine\n*.png binary\n" + now + "\n*.txt text\n"},
        {"the earlier line with CRLF and no final line feed", "# mine\r\n" + older + "\r\n*.a -x",
         "# mine\r\n" + now + "\r\n*.a -x"},
        {"a user's lines only", "*.png binary", "*.png binary\n" + now + "\n"},
        {"already right", "# mine\n" + now + "\n", "# mine\n" + now + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome h;
        ASSERT_TRUE(ensure_store());
        const auto file = h.seed() / "info" / "attributes";
        std::filesystem::remove(file);
        std::optional<std::filesystem::file_time_type> written;
        if (c.before) {
            write_text(file, *c.before);
            written = std::filesystem::last_write_time(file) - std::chrono::hours(1);
            std::filesystem::last_write_time(file, *written);
        }
        ASSERT_TRUE(ensure_store());
        EXPECT_EQ(read_text(file), c.after);
        if (c.before == c.after) {
            EXPECT_EQ(std::filesystem::last_write_time(file), written) << "written again";
        }
    }
}

TEST(Store, SecondCallPrunesOnceAndMakesNoCommit) {
    StoreHome h;
    ASSERT_TRUE(ensure_store());
    const auto first_head = git_ok(h.seed(), {"rev-parse", "main"});

    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    auto again = ensure_store();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, h.seed());
    EXPECT_EQ(fake.invocations(), (std::vector<std::vector<std::string>>{
                                      {"-C", h.seed_text(), "--git-dir=.", "worktree", "prune"}}));
    EXPECT_EQ(git_ok(h.seed(), {"rev-parse", "main"}), first_head);
    EXPECT_EQ(git_ok(h.seed(), {"rev-list", "--count", "main"}), "1");
}

// A store made before core.longpaths was set gets it at its next bootstrap, read from the config
// file, so that a store that has it starts no git for it (SecondCallPrunesOnceAndMakesNoCommit).
// git's own reading afterwards is true in every case, which holds the file reading to git's.
TEST(Store, AnOlderStoreGetsLongPathsAtItsNextBootstrapUnlessItsConfigSetsIt) {
    struct Case {
        const char* name;
        const char* config;  // appended to the store's config after the setting was removed
        bool written;
    };
    const Case cases[] = {
        {"not set at all", "", true},
        {"as git writes it", "[core]\n\tlongpaths = true\n", false},
        {"other letter case, a comment", "[Core]\n\tLongPaths=yes ; by hand\n", false},
        {"key without a value", "[core]\n\tlongpaths\n", false},
        {"a number", "[core]\n\tlongpaths = 1\n", false},
        {"quoted", "[core]\n\tlongpaths = \"on\"\n", false},
        {"CRLF line ends", "[core]\r\n\tlongpaths = true\r\n", false},
        {"set to false", "[core]\n\tlongpaths = false\n", true},
        {"the last value wins", "[core]\n\tlongpaths = true\n\tlongpaths = 0\n", true},
        {"a subsection of core", "[core \"x\"]\n\tlongpaths = true\n", true},
        {"another section", "[user]\n\tlongpaths = true\n", true},
        {"commented out", "[core]\n#\tlongpaths = true\n", true},
        {"a longer key", "[core]\n\tlongpathsx = true\n", true},
    };
    StoreHome h;
    ASSERT_TRUE(ensure_store());
    (void)git_ok(h.seed(), {"config", "--unset-all", "core.longpaths"});
    const std::string older_config = read_text(h.seed() / "config");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(h.seed() / "config", older_config + c.config);

        test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
        ASSERT_TRUE(ensure_store());
        const auto written = test::calls_of(fake.invocations(), "config");
        EXPECT_EQ(written, c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(fake.invocations().back(),
                      (std::vector<std::string>{"-C", h.seed_text(), "--git-dir=.", "config",
                                                "--replace-all", "core.longpaths", "true"}));
        }
        EXPECT_EQ(git_ok(h.seed(), {"config", "--type=bool", "core.longpaths"}), "true");
    }
}

TEST(Store, NewStoreRunsExactlyTheSeedingCommands) {
    StoreHome h;
    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    ASSERT_TRUE(ensure_store());
    const auto calls = fake.invocations();

    const auto s = h.seed_text();
    const auto tree = git_ok(h.seed(), {"rev-parse", "main^{tree}"});
    const auto commit = git_ok(h.seed(), {"rev-parse", "main"});
    const std::vector<std::vector<std::string>> expected{
        {"init", "--bare", "--", s},
        {"-C", s, "--git-dir=.", "config", "gc.worktreePruneExpire", "never"},
        {"-C", s, "--git-dir=.", "config", "core.autocrlf", "false"},
        {"-C", s, "--git-dir=.", "config", "core.eol", "lf"},
        {"-C", s, "--git-dir=.", "config", "core.longpaths", "true"},
        {"-C", s, "--git-dir=.", "hash-object", "-w", "-t", "tree", "--stdin"},
        {"-C", s, "--git-dir=.", "-c", "user.name=kiv-bootstrap", "-c",
         "user.email=" + std::string(COMMIT_USER_EMAIL), "commit-tree", tree, "-m",
         "init: tracked seed"},
        {"-C", s, "--git-dir=.", "update-ref", "refs/heads/main", commit},
        {"-C", s, "--git-dir=.", "symbolic-ref", "HEAD", "refs/heads/main"},
    };
    EXPECT_EQ(calls, expected);
}

#ifndef _WIN32
// The first "config" loses a race for git's config lock to another first use of the home: the
// seeding is tried again and the caller never sees the collision.
TEST(Store, StepThatLosesARaceIsTriedAgainAndTheFirstUseSucceeds) {
    StoreHome h;
    test::FakeGit fake(
        "if [ \"$4\" = config ] && [ ! -e \"$LOG.lost\" ]; then\n"
        "  : > \"$LOG.lost\"\n"
        "  echo \"error: could not lock config file config: File exists\" >&2; exit 255\n"
        "fi\n" +
        std::string(test::FakeGit::RECORD_AND_RUN_REAL));
    testing::internal::CaptureStderr();
    auto seed = ensure_store();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ(git_ok(h.seed(), {"rev-list", "--count", "refs/heads/main"}), "1");
    EXPECT_EQ(test::calls_of(fake.invocations(), "init"), 2u);
}
#endif

// Hooks fire together: first uses of a fresh home at once, for new agents and for one same
// agent, all succeed on their first try and leave one store with one seed commit.
TEST(Store, ConcurrentFirstUsesOfAFreshHomeAllSucceed) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StoreHome h;
        constexpr int RACERS = 6;
        std::vector<std::optional<StoreError>> failures(RACERS);
        std::vector<std::thread> threads;
        testing::internal::CaptureStderr();
        for (int k = 0; k < RACERS; ++k) {
            threads.emplace_back([&failures, k] {
                const std::string id = k % 2 == 0 ? "shared" : "racer" + std::to_string(k);
                if (auto made = ensure_worktree(id); !made) failures[k] = made.error();
            });
        }
        for (auto& thread : threads) thread.join();
        (void)testing::internal::GetCapturedStderr();
        for (int k = 0; k < RACERS; ++k) {
            EXPECT_FALSE(failures[k]) << "racer " << k << ": " << *failures[k];
        }
        EXPECT_EQ(git_ok(h.seed(), {"rev-list", "--count", "refs/heads/main"}), "1");
        EXPECT_EQ(git_ok(h.worktree("shared"), {"rev-parse", "--abbrev-ref", "HEAD"}), "a-shared");
    }
}

// A step that fails ends the bootstrap with its converted error; the bare repository that "init"
// left behind has no "main" yet, so the next call seeds it instead of leaving it unusable.
struct FailingStep {
    const char* name;
    const char* rules;  // of the fake git
    StoreError expected;
};

void PrintTo(const FailingStep& c, std::ostream* out) {
    *out << c.name;
}

class StoreStepFailure : public testing::TestWithParam<FailingStep> {};

TEST_P(StoreStepFailure, ReturnsConvertedErrorAndTheNextCallCompletesTheSeed) {
    StoreHome h;
    {
        test::FakeGit fake(test::recording(test::FakeGit::Rules{GetParam().rules}));
        auto seed = ensure_store();
        ASSERT_FALSE(seed);
        EXPECT_EQ(seed.error(), GetParam().expected);
        EXPECT_EQ(test::calls_of(fake.invocations(), "commit-tree"), 0u);
    }
    ASSERT_TRUE(std::filesystem::exists(h.seed() / "HEAD"));

    test::FakeGit recorder(test::FakeGit::RECORD_AND_RUN_REAL);
    auto again = ensure_store();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::calls_of(recorder.invocations(), "init"), 1u);
    EXPECT_EQ(test::calls_of(recorder.invocations(), "commit-tree"), 1u);
    EXPECT_EQ(git_ok(h.seed(), {"rev-list", "--count", "refs/heads/main"}), "1");
    EXPECT_EQ(git_ok(h.seed(), {"config", "--local", "core.eol"}), "lf");
    EXPECT_TRUE(ensure_worktree("vintu")) << "a repaired store provisions worktrees";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StoreStepFailure,
    testing::Values(FailingStep{"ConfigRejected",
                                "when $4=config\nerr no config for you\\n\nexit 3\nend\nreal",
                                StoreError::git_failed("no config for you\n")},
                    FailingStep{"HashObjectHangs", "when $4=hash-object\nsleep 10000\nend\nreal",
                                StoreError::git_failed("git timed out")}),
    [](const auto& tp) { return std::string(tp.param.name); });

// git may move the branch into packed-refs; the store is still seeded and is not seeded again.
TEST(Store, BranchOnlyInPackedRefsCountsAsSeeded) {
    StoreHome h;
    ASSERT_TRUE(ensure_store());
    const auto first_head = git_ok(h.seed(), {"rev-parse", "main"});
    git_ok(h.seed(), {"pack-refs", "--all"});
    ASSERT_FALSE(std::filesystem::exists(h.seed() / "refs" / "heads" / "main"));

    test::FakeGit fake(test::FakeGit::RECORD_AND_RUN_REAL);
    ASSERT_TRUE(ensure_store());
    EXPECT_EQ(fake.invocations(), (std::vector<std::vector<std::string>>{
                                      {"-C", h.seed_text(), "--git-dir=.", "worktree", "prune"}}));
    EXPECT_EQ(git_ok(h.seed(), {"rev-parse", "main"}), first_head);
}

TEST(Store, ExistingStoreSwallowsPruneThatCannotStart) {
    StoreHome h;
    ASSERT_TRUE(ensure_store());
    test::NoGitOnPath no_git;
    testing::internal::CaptureStderr();
    auto seed = ensure_store();
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ(*seed, h.seed());
    EXPECT_EQ(err, "");
}

// The only test of this executable in which git cannot be started at a converted step, so the
// once-per-process warning is still unspent when it runs, whether each test has a process of its
// own or all share one.
TEST(Store, WithoutGitFreshHomeIsUnavailableAndWarnsOnce) {
    StoreHome h;
    test::NoGitOnPath no_git;
    testing::internal::CaptureStderr();
    auto first = ensure_store();
    auto second = ensure_store();
    auto worktree = ensure_worktree("vintu");
    auto commit = commit_agent_payload("vintu", {"test.md"}, "test commit");
    const auto err = testing::internal::GetCapturedStderr();

    for (const auto* result : {&first, &second}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), StoreError::git_unavailable());
    }
    ASSERT_FALSE(worktree);
    EXPECT_EQ(worktree.error(), StoreError::git_unavailable());
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error(), StoreError::git_unavailable());
    EXPECT_EQ(err, std::string(GIT_UNAVAILABLE_WARNING) + "\n");

    // The seed directory stays, empty, so that the next call with git tries the new store again.
    EXPECT_TRUE(std::filesystem::is_directory(h.seed()));
    EXPECT_TRUE(std::filesystem::is_empty(h.seed()));
}

// git's automatic maintenance would run inside the store's commands (after a commit, a fetch, a
// rebase), where it cannot finish in a 500 ms commit on a system that cannot detach it. The
// store's commands never start it; maintain_store, which `vell migrate` runs, does.
TEST(StoreMaintenance, StoreCommandsNeverStartItAndMaintainStoreRunsIt) {
    StoreHome home;
    // Traced through the user's config: the store removes the trace variables from its commands.
    const auto trace = home.home() / "git-trace.log";
    const auto started = [&](const std::string& what) {
        return read_text(trace).find("cmd_name " + what + " ") != std::string::npos;
    };
    home.set_user_config("trace2.normalTarget", platform::path_text_lossy(trace));
    ASSERT_TRUE(ensure_worktree("ag1").has_value());
    write_text(home.worktree("ag1") / "notes.md", "note\n");
    auto committed = commit_agent_payload("ag1", {"notes.md"}, "note");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    ASSERT_TRUE(started("commit")) << "git traced nothing";
    EXPECT_FALSE(started("maintenance")) << read_text(trace);
    EXPECT_FALSE(started("gc")) << read_text(trace);

    auto maintained = maintain_store(home.seed());
    ASSERT_TRUE(maintained.has_value()) << maintained.error();
    EXPECT_TRUE(started("gc")) << read_text(trace);
}

}  // namespace
}  // namespace vell::tracked
