#include "common/git/provenance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/git/time_limits.hpp"
#include "common/support/cwd_guard.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"

namespace vell::git {
namespace {

using test::CurrentDirGuard;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeGit;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A directory outside any repository, git's upward search stopped right above it.
struct Outside {
    test::TempDir temp;
    std::filesystem::path dir = temp / "outside-dir";
    test::EnvGuard ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
    test::EnvGuard machine{"COMPUTERNAME", "ws-07"};
    Outside() { std::filesystem::create_directory(dir); }
};

TEST(Provenance, FormatStampOneLinePerPresentField) {
    struct Case {
        const char* name;
        ProvenanceInfo info;
        std::string stamp;
    };
    const Case cases[] = {
        {"machine and project only", {"ws", "proj", {}, {}, {}}, "Machine: ws\nProject: proj"},
        {"all fields in order",
         {"ws", "proj", "main", "0123abcd", "Fix it"},
         "Machine: ws\nProject: proj\nBranch: main\nHead-SHA: 0123abcd\nHead-Subject: Fix it"},
        {"empty subject keeps its label",
         {"ws", "proj", {}, "0123", ""},
         "Machine: ws\nProject: proj\nHead-SHA: 0123\nHead-Subject: "},
        {"only the first line, trailing white space dropped",
         {"ws one \t\r\nsecond", "proj\u00a0\nx", "br  ", {}, "s\r\n"},
         "Machine: ws one\nProject: proj\nBranch: br\nHead-Subject: s"},
        {"leading white space kept", {"  ws", "p", {}, {}, {}}, "Machine:   ws\nProject: p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_stamp(c.info), c.stamp);
    }
}

TEST(Provenance, GitQueryGivesNothingOnAnyFailure) {
    struct Case {
        const char* name;
        FakeGit::Rules rules;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"trimmed answer", {"out \\302\\240 abc \\n"}, "abc"},
        {"white space only is an empty answer", {"out \\040\\n"}, ""},
        {"invalid UTF-8 is no answer", {"out ab\\377\\n"}, std::nullopt},
        {"non-zero exit", {"out abc\\n\nexit 1"}, std::nullopt},
        {"standard input is the null device",
         {"when stdin=null\nout null-device\\n\nexit 0\nend\nout other\\n"},
         "null-device"},
        {"standard error is not captured", {"out fine\\n\nerr noise\\n"}, "fine"},
    };
    auto lock = test::serial_lock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGit fake(c.rules);
        EXPECT_EQ(git_query(".", {"rev-parse", "HEAD"}), c.expected);
    }
}

TEST(Provenance, GitQueryStopsAtFiveHundredMilliseconds) {
    auto lock = test::serial_lock();
    FakeGit fake(FakeGit::Rules{"out 0123abcd\\n\nsleep 30000"});
    const auto start = Clock::now();
    EXPECT_EQ(git_query(".", {"rev-parse", "HEAD"}), std::nullopt);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, in_force(LIMIT_STAMP_QUERY));
    // Ended by the limit, not by the git's own end: on a busy machine the kill and the reaping
    // may take a while, never the half minute the git sleeps.
    EXPECT_LT(elapsed, 15s);
}

// A stamp query as it reaches git: in the directory, with the settings that keep anything the
// project's config names from running, then the query.
std::vector<std::string> with_read_only_settings(const std::string& dir,
                                                 const std::vector<std::string>& query) {
    std::vector<std::string> args{
        "-C", dir, "--no-pager", "-c", "log.showSignature=false", "-c", "core.fsmonitor=false"};
    args.insert(args.end(), query.begin(), query.end());
    return args;
}

TEST(Provenance, GitQueryRunsInTheGivenDirectory) {
    auto lock = test::serial_lock();
    FakeGit fake(FakeGit::RECORD_AND_FAIL);
    test::TempDir dir;
    EXPECT_EQ(git_query(dir.path(), {"log", "-1", "--pretty=%s"}), std::nullopt);
    const std::vector<std::vector<std::string>> expected = {
        with_read_only_settings(dir.path().string(), {"log", "-1", "--pretty=%s"})};
    EXPECT_EQ(fake.invocations(), expected);
}

// A repository named proj-x with the current directory in a subdirectory of it.
class ProvenanceRepo : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        std::filesystem::create_directories(sub_);
        ASSERT_EQ(test::git_in(repo_, {"init", "-q", "-b", "main"}).exit_code, 0);
        cwd_.emplace(sub_);
    }

    std::string commit(const std::string& subject) {
        auto made = test::git_in(repo_, {"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                         "commit", "-q", "--allow-empty", "-m", subject});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        auto head = test::git_in(repo_, {"rev-parse", "HEAD"});
        return std::string(platform::trim_unicode_whitespace(head.out));
    }

    std::unique_lock<std::mutex> lock_ = test::serial_lock();
    test::TempDir temp_;
    std::filesystem::path repo_ = temp_ / "proj-x";
    std::filesystem::path sub_ = repo_ / "deep" / "er";
    test::EnvGuard machine_{"COMPUTERNAME", "ws-07"};
    std::optional<CurrentDirGuard> cwd_;
};

TEST_F(ProvenanceRepo, CollectsEveryFieldFromTheEnclosingRepository) {
    const auto sha = commit("Add the thing");
    const auto info = collect_provenance();
    EXPECT_EQ(info.machine, "ws-07");
    EXPECT_EQ(info.project, "proj-x");
    EXPECT_EQ(info.branch, "main");
    EXPECT_EQ(info.head_sha, sha);
    EXPECT_EQ(info.head_subject, "Add the thing");
    EXPECT_EQ(format_stamp(info), "Machine: ws-07\nProject: proj-x\nBranch: main\nHead-SHA: " +
                                      sha + "\nHead-Subject: Add the thing");
}

TEST_F(ProvenanceRepo, SubjectIsCutAfterSeventyTwoCharacters) {
    struct Case {
        const char* name;
        std::string subject;
        std::string expected;
    };
    const Case cases[] = {
        {"72 stays", repeat("a", 72), repeat("a", 72)},
        {"73 becomes 72 and an ellipsis", repeat("b", 73), repeat("b", 72) + "\u2026"},
        {"multi-byte cut by characters", repeat("\u00e9", 40) + repeat("\U0001F600", 40),
         repeat("\u00e9", 40) + repeat("\U0001F600", 32) + "\u2026"},
        {"72 multi-byte characters stay", repeat("\u65e5", 72), repeat("\u65e5", 72)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commit(c.subject);
        const auto subject = collect_provenance().head_subject;
        ASSERT_TRUE(subject.has_value());
        EXPECT_EQ(*subject, c.expected);
        EXPECT_LE(platform::count_scalars(*subject), 73u);
    }
}

TEST_F(ProvenanceRepo, SubjectIsTheTrimmedFirstLineOfTheAnswer) {
    commit("real subject");
    FakeGit fake(
        FakeGit::Rules{"when $8=log\nout \\040\\040line one \\r\\nline two\\n\nexit 0\nend\nreal"});
    EXPECT_EQ(collect_provenance().head_subject, "line one");
}

TEST_F(ProvenanceRepo, QueriesRunInOrderInTheCurrentDirectory) {
    commit("x");
    FakeGit fake(FakeGit::RECORD_AND_RUN_REAL);
    collect_provenance();
    const auto cwd = std::filesystem::current_path().string();
    const std::vector<std::vector<std::string>> expected = {
        with_read_only_settings(cwd, {"rev-parse", "--show-toplevel"}),
        with_read_only_settings(cwd, {"rev-parse", "HEAD"}),
        with_read_only_settings(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}),
        with_read_only_settings(cwd, {"log", "-1", "--pretty=%s"}),
    };
    EXPECT_EQ(fake.invocations(), expected);
}

TEST(Provenance, OutsideAnyRepositoryTheStampHasTwoLines) {
    auto lock = test::serial_lock();
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    Outside outside;
    CurrentDirGuard cwd(outside.dir);
    const auto info = collect_provenance();
    EXPECT_EQ(format_stamp(info), "Machine: ws-07\nProject: outside-dir");
}

TEST(Provenance, WithoutGitTheStampHasTwoLines) {
    auto lock = test::serial_lock();
    Outside outside;
    test::NoGitOnPath no_git;
    CurrentDirGuard cwd(outside.dir);
    EXPECT_EQ(format_stamp(collect_provenance()), "Machine: ws-07\nProject: outside-dir");
}

// The warning is for a git that gives no answer (vell's own tests run one that hangs); outside a
// repository, or in a repository, git answers and nothing is written. The guard is process-wide
// and never reset: only a fresh process would show a first warning, so each case runs in its own.
TEST(ProvenanceDeathTest, WhereGitAnswersNothingIsWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto lock = test::serial_lock();
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    struct Case {
        const char* name;
        bool repository;    // the caller's directory is a repository with one commit
        std::string stamp;  // of each of two collections; empty: one with HEAD's commit
    };
    const Case cases[] = {
        {"outside any repository", false, "Machine: ws-07\nProject: outside-dir"},
        {"inside a repository", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outside outside;
        if (c.repository) {
            ASSERT_EQ(test::git_in(outside.dir, {"init", "-q", "-b", "main"}).exit_code, 0);
            ASSERT_EQ(test::git_in(outside.dir,
                                   {"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                    "commit", "-q", "--allow-empty", "-m", "x"})
                          .exit_code,
                      0);
        }
        CurrentDirGuard cwd(outside.dir);
        EXPECT_EXIT(
            {
                testing::internal::CaptureStderr();
                const auto first = format_stamp(collect_provenance());
                const auto second = format_stamp(collect_provenance());
                const auto printed = testing::internal::GetCapturedStderr();
                const bool stamp_ok = c.stamp.empty()
                                          ? first.find("\nHead-SHA: ") != std::string::npos
                                          : first == c.stamp;
                const bool ok = stamp_ok && second == first && printed.empty();
                if (!ok) {
                    std::fprintf(stderr, "stamp: [%s] printed: [%s]\n", first.c_str(),
                                 printed.c_str());
                }
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace vell::git
