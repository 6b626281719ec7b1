#include "common/git/git_runner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/git/quoting.hpp"
#include "common/git/store_error.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/fs.hpp"

namespace vell::git {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakeGit;

// What every test of a failed run wants to see when it fails.
std::string describe(const std::expected<std::string, GitRunError>& result) {
    return result ? "success " + quoted_form(*result) : debug_form(result.error());
}

struct OutputCase {
    const char* name;
    FakeGit::Rules rules;
    std::string expected;
};

TEST(GitRunner, SuccessTextIsLossyUtf8TrimmedOfUnicodeWhiteSpace) {
    const OutputCase cases[] = {
        {"ascii white space only", {"out \\040\\t\\r\\n\\n"}, ""},
        // NBSP, EM SPACE, LINE SEPARATOR, IDEOGRAPHIC SPACE, NEXT LINE
        {"unicode white space only",
         {"out \\302\\240\\342\\200\\203\\n\\342\\200\\250\\343\\200\\200\\302\\205"},
         ""},
        {"outer white space removed, inner kept",
         {"out \\302\\240 a \\302\\240 b\\t\\n"},
         "a \u00a0 b"},
        {"each invalid sequence replaced",
         {"out a\\377b\\300\\n"},
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"standard error discarded on success", {"out out\\n\nerr noise\\n"}, "out"},
    };
    auto lock = test::serial_lock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGit fake(c.rules);
        auto result = run_git({"status"}, std::nullopt, 5s);
        ASSERT_TRUE(result.has_value()) << describe(result);
        EXPECT_EQ(*result, c.expected);
    }
}

struct NonZeroCase {
    const char* name;
    FakeGit::Rules rules;
    std::string stderr_text;
    std::string stdout_text;
    std::string display;  // of the converted StoreError
};

TEST(GitRunner, NonZeroExitKeepsBothStreamsUntrimmedAndShowsWhatGitSaid) {
    const NonZeroCase cases[] = {
        {"final line feed kept",
         {"err fatal: not a git repository\\n\nexit 128"},
         "fatal: not a git repository\n",
         "",
         "git failed: fatal: not a git repository\n"},
        // git commit says "nothing to commit" on standard output alone.
        {"nothing on standard error: standard output says it",
         {"out nothing to commit, working tree clean\\n\nexit 1"},
         "",
         "nothing to commit, working tree clean\n",
         "git failed: nothing to commit, working tree clean\n"},
        {"only white space on standard error: standard output says it",
         {"out partial\nerr \\n\\040\nexit 1"},
         "\n ",
         "partial",
         "git failed: partial"},
        {"white space kept, invalid bytes replaced, standard error before standard output",
         {"out out\\n\nerr \\040\\040warn \\377\\n\\n\nexit 2"},
         "  warn \xEF\xBF\xBD\n\n",
         "out\n",
         "git failed:   warn \xEF\xBF\xBD\n\n"},
        {"killed by someone else is no time-out",
         {"err bye\\n\ndie"},
         "bye\n",
         "",
         "git failed: bye\n"},
    };
    auto lock = test::serial_lock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGit fake(c.rules);
        auto result = run_git({"fetch"}, std::nullopt, 5s);
        ASSERT_FALSE(result.has_value()) << describe(result);
        EXPECT_EQ(result.error(), GitRunError::non_zero(c.stderr_text, c.stdout_text))
            << describe(result);
        EXPECT_EQ(to_store_error(result.error()).display(), c.display);
    }
}

#ifndef _WIN32
// The store and the sync classification read a few of git's texts ("not found", "already
// exists"), so git must write them in English whatever the user's language. The fake git is a
// shell script: the fake program's rules cannot print the environment.
TEST(GitRunner, StoreCommandsRunInTheCLocaleWhateverTheUsersLanguage) {
    auto lock = test::serial_lock();
    const test::EnvGuard lc_all("LC_ALL", "de_DE.UTF-8");
    const test::EnvGuard language("LANGUAGE", "de:fr");
    FakeGit fake("printf '%s|%s' \"${LC_ALL-unset}\" \"${LANGUAGE-unset}\" >&2\nexit 1\n");
    const auto store = run_git({"fetch"}, std::nullopt, 5s);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().stderr_text, "C|unset");
}
#endif

struct TimeoutCase {
    const char* name;
    FakeGit::Rules rules;
};

TEST(GitRunner, TimeoutDiscardsOutputAndBoundsTheCall) {
    const TimeoutCase cases[] = {
        {"complete answer, then hanging", {"out 0123456789abcdef\\n\nsleep 30000"}},
        {"grandchild in the group holds the pipes", {"hold 4000\nout done\\n\nsleep 30000"}},
        // Out of reach of the group kill (and of any kill on Windows, which ends git only): the
        // runner must stop waiting for the pipes anyway.
        {"grandchild in its own session holds the pipes",
         {"hold-apart 4000\nout done\\n\nsleep 30000"}},
    };
    constexpr auto limit = 300ms;
    auto lock = test::serial_lock();
    const auto run_into_the_limit = [&] {
        const auto start = Clock::now();
        auto result = run_git({"fetch"}, std::nullopt, limit);
        const auto elapsed = Clock::now() - start;
        ASSERT_FALSE(result.has_value()) << describe(result);
        EXPECT_EQ(result.error(), GitRunError::timeout()) << describe(result);
        EXPECT_GE(elapsed, limit);
        EXPECT_LT(elapsed, limit + 1s);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGit fake(c.rules);
        run_into_the_limit();
    }
#ifndef _WIN32
    // A git that ends cleanly when told to stop: only POSIX asks before it kills.
    SCOPED_TRACE("clean exit when told to stop");
    FakeGit fake("trap 'exit 0' TERM INT HUP; echo done; sleep 30 & wait\n");
    run_into_the_limit();
#endif
}

// The limit ends git's work, not only the program the runner started. On Windows git.exe is
// normally a launcher whose own child does the work; the tests' git relay takes that shape when
// VELL_RELAY_LAUNCHER is set, and on POSIX an alias's shell is such a child of git.
TEST(GitRunner, NoWorkOfGitHappensAfterTheLimit) {
    auto lock = test::serial_lock();
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    test::TempDir repo;
    ASSERT_EQ(test::git_in(repo.path(), {"init", "-q"}).exit_code, 0);
    test::EnvGuard launcher("VELL_RELAY_LAUNCHER", "1");
    const auto start = Clock::now();
    auto result = run_git({"-C", platform::path_text_lossy(repo.path()), "-c",
                           "alias.work=!touch started; sleep 3; touch late", "work"},
                          std::nullopt, 2s);
    ASSERT_FALSE(result.has_value()) << describe(result);
    EXPECT_EQ(result.error(), GitRunError::timeout()) << describe(result);
    ASSERT_TRUE(std::filesystem::exists(repo / "started"))
        << "git's work had not begun at the limit, so this run shows nothing";
    // Left alone, the work would end 3 s after it started, which was before the limit.
    std::this_thread::sleep_until(start + 6s);
    EXPECT_FALSE(std::filesystem::exists(repo / "late")) << "git worked on after the limit";
}

TEST(GitRunner, TimeoutConvertsToGitTimedOut) {
    EXPECT_EQ(to_store_error(GitRunError::timeout()), StoreError::git_failed("git timed out"));
    EXPECT_EQ(to_store_error(GitRunError::timeout()).debug(), "GitFailed(\"git timed out\")");
}

// Tells how its standard input is connected, then echoes it.
const FakeGit::Rules STDIN_PROBE{
    "when stdin=pipe\nout pipe:\ncopy-in\nexit 0\nend\n"
    "when stdin=null\nout null-device\nexit 0\nend\n"
    "out other"};

TEST(GitRunner, EmptyInputIsAPipeAbsentInputIsTheNullDevice) {
    struct Case {
        const char* name;
        std::optional<std::string_view> input;
        std::string expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, "null-device"},
        {"present but empty", std::string_view(), "pipe:"},
        {"present", std::string_view("tree 1\nblob 2\n"), "pipe:tree 1\nblob 2"},
    };
    auto lock = test::serial_lock();
    FakeGit fake(STDIN_PROBE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_git({"hash-object", "--stdin"}, c.input, 5s);
        ASSERT_TRUE(result.has_value()) << describe(result);
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(GitRunner, LargeInputAndOutputPassWithoutBlocking) {
    auto lock = test::serial_lock();
    FakeGit fake(FakeGit::Rules{"copy-in\nfill err 3000000 e"});
    std::string input(2'000'000, 'x');
    input.back() = 'y';
    auto result = run_git({"cat-file"}, input, 20s);
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(*result, input);
}

TEST(GitRunner, EachArgumentReachesGitUnchanged) {
    auto lock = test::serial_lock();
    FakeGit fake(FakeGit::RECORD_AND_FAIL);
    const std::vector<std::string> args = {
        "",  "a b",   "'single'",    "\"double\"", "$HOME",
        "*", "a;b|c", "back\\slash", "-- x",       "\xC3\xA9",
    };
    auto result = run_git(args, std::nullopt, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GitRunError::non_zero(""));
    const auto calls = fake.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], args);
}

// A remote URL with a NUL inside would have wired the part before it: refused as Io, never
// "git unavailable".
TEST(GitRunner, ArgumentWithANulByteIsIoInvalidArgument) {
    auto lock = test::serial_lock();
    FakeGit fake(FakeGit::RECORD_AND_FAIL);
    auto result = run_git({"remote", "add", "origin", "--", std::string("file:///a\0b", 11)},
                          std::nullopt, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              GitRunError::io_error(std::make_error_code(std::errc::invalid_argument)));
    EXPECT_EQ(to_store_error(result.error()).kind, StoreError::Kind::Io);
    EXPECT_TRUE(fake.invocations().empty());
}

TEST(GitRunner, MissingGitIsSpawnFailed) {
    auto lock = test::serial_lock();
    test::NoGitOnPath no_git;
    auto result = run_git({"--version"}, std::nullopt, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GitRunError::spawn_failed());
}

// The warning guard is process-wide and never reset, so the check runs in a fresh process: only
// there is the first conversion known to be the first of the process.
TEST(GitRunnerDeathTest, MissingGitWarnsOnceAcrossConversions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto lock = test::serial_lock();
    test::NoGitOnPath no_git;
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            const auto first = run_git({"-C", ".", "worktree", "prune"}, std::nullopt, 5s);
            const auto second = run_git({"-C", ".", "commit"}, std::nullopt, 5s);
            bool ok = !first && !second;
            if (ok) {
                ok = to_store_error(first.error()) == StoreError::git_unavailable() &&
                     to_store_error(second.error()) == StoreError::git_unavailable();
            }
            const auto printed = testing::internal::GetCapturedStderr();
            ok = ok && printed == std::string(GIT_UNAVAILABLE_WARNING) + "\n";
            if (!ok) std::fprintf(stderr, "printed: [%s]\n", printed.c_str());
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GitRunner, RealGitAnswersTrimmed) {
    auto lock = test::serial_lock();
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    test::TempDir repo;
    ASSERT_EQ(test::git_in(repo.path(), {"init", "-q"}).exit_code, 0);
    ASSERT_EQ(test::git_in(repo.path(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                         "commit", "-q", "--allow-empty", "-m", "one"})
                  .exit_code,
              0);
    const auto dir = platform::path_text_lossy(repo.path());

    auto version = run_git({"--version"}, std::nullopt, 5s);
    ASSERT_TRUE(version.has_value()) << describe(version);
    EXPECT_EQ(version->rfind("git version ", 0), 0u) << *version;
    EXPECT_NE(version->back(), '\n');

    auto head = run_git({"-C", dir, "rev-parse", "HEAD"}, std::nullopt, 5s);
    ASSERT_TRUE(head.has_value()) << describe(head);
    EXPECT_EQ(head->size(), 40u) << *head;
    EXPECT_EQ(head->find_first_not_of("0123456789abcdef"), std::string::npos) << *head;

    // The empty tree and a known blob, fed through standard input.
    auto tree = run_git({"-C", dir, "hash-object", "-t", "tree", "--stdin"}, "", 5s);
    ASSERT_TRUE(tree.has_value()) << describe(tree);
    EXPECT_EQ(*tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    auto blob = run_git({"-C", dir, "hash-object", "--stdin"}, "hello\n", 5s);
    ASSERT_TRUE(blob.has_value()) << describe(blob);
    EXPECT_EQ(*blob, "ce013625030ba8dba906f756967f9e9ca394464a");

    auto missing = run_git({"-C", dir + "/no-such-dir", "status"}, std::nullopt, 5s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, GitRunError::Kind::NonZero);
    EXPECT_NE(missing.error().stderr_text.find("no-such-dir"), std::string::npos)
        << missing.error().stderr_text;
    EXPECT_EQ(missing.error().stderr_text.back(), '\n');
}

TEST(GitRunner, DebugFormNamesTheVariant) {
    EXPECT_EQ(debug_form(GitRunError::spawn_failed()), "SpawnFailed");
    EXPECT_EQ(debug_form(GitRunError::timeout()), "Timeout");
    EXPECT_EQ(debug_form(GitRunError::interrupted()), "Interrupted");
    EXPECT_EQ(debug_form(GitRunError::non_zero("fatal: \"x\"\n")),
              "NonZero(\"fatal: \\\"x\\\"\\n\")");
    const auto io = debug_form(GitRunError::io_error(std::make_error_code(std::errc::broken_pipe)));
    EXPECT_EQ(io.rfind("Io(" + std::to_string(EPIPE) + ", \"", 0), 0u) << io;
}

// The list is the installed git's own: a git that learns a new repository variable shows up here.
TEST(GitRunner, ClearsExactlyTheVariablesGitListsAsLocalToARepository) {
    test::TempDir dir;
    const auto listed = test::git_in(dir.path(), {"rev-parse", "--local-env-vars"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::set<std::string> from_git;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) from_git.insert(line);
    }
    const std::set<std::string> ours(REPOSITORY_LOCAL_ENV_VARS.begin(),
                                     REPOSITORY_LOCAL_ENV_VARS.end());
    EXPECT_EQ(ours, from_git);
}

// What the store's commands and the caller's project each see of variables that name a
// repository: the store never, the provenance queries always.
TEST(GitRunner, RepositoryVariablesReachTheCallersProjectOnly) {
    auto lock = test::serial_lock();
    test::TempDir dir;
    const auto store = dir / "store";
    const auto project = dir / "project";
    for (const auto& repo : {store, project}) {
        std::filesystem::create_directories(repo);
        ASSERT_EQ(test::git_in(repo, {"init", "-q"}).exit_code, 0);
    }
    const auto project_git = platform::path_text_lossy(project / ".git");
    const test::EnvGuard git_dir("GIT_DIR", project_git);
    const test::EnvGuard work_tree("GIT_WORK_TREE", platform::path_text_lossy(project));
    const std::vector<std::string> ask = {"-C", platform::path_text_lossy(store), "rev-parse",
                                          "--absolute-git-dir"};

    auto for_store = run_git(ask, std::nullopt, 5s);
    ASSERT_TRUE(for_store.has_value()) << describe(for_store);
    EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_text(*for_store), store / ".git"))
        << *for_store;
    auto for_project = run_git(ask, std::nullopt, 5s, GitContext::CallersProject);
    ASSERT_TRUE(for_project.has_value()) << describe(for_project);
    EXPECT_TRUE(
        std::filesystem::equivalent(platform::path_from_text(*for_project), project / ".git"))
        << *for_project;
}

// The test executables read none of the machine's git config: a developer's ~/.gitconfig (or its
// XDG twin) and the system's would otherwise change what the tests see.
TEST(GitIsolation, TheMachinesOwnConfigIsNotRead) {
    auto lock = test::serial_lock();
    test::TempDir dir;
    const auto machine = dir / "machine-home";
    std::filesystem::create_directories(machine / "xdg" / "git");
    for (const auto& file : {machine / ".gitconfig", machine / "xdg" / "git" / "config"}) {
        ASSERT_TRUE(platform::write_file(file, "[user]\n\tname = from the machine\n"));
    }
    const test::EnvGuard home("HOME", platform::path_text_lossy(machine));
    const test::EnvGuard xdg("XDG_CONFIG_HOME", platform::path_text_lossy(machine / "xdg"));
    const auto seen = test::git_in(dir.path(), {"config", "--get", "user.name"});
    EXPECT_EQ(seen.out, "");
    EXPECT_NE(seen.exit_code, 0);
}

}  // namespace
}  // namespace vell::git
