#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/support/time_limits.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace vell::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Margin on top of a limit within which the runner must have returned: generous, because
// sanitizers and a loaded CI machine slow down process creation a lot.
constexpr auto RETURN_MARGIN = 1500ms;

ProcessRequest helper(std::vector<std::string> steps) {
    ProcessRequest request;
    request.program = CHILD_HELPER_PATH;
    request.args = std::move(steps);
    return request;
}

// What the helper writes for `out N` / `err N`.
std::string pattern_mib(std::size_t count) {
    std::string block(std::size_t{1024} * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::string all;
    all.reserve(block.size() * count);
    for (std::size_t i = 0; i < count; ++i) all += block;
    return all;
}

ProcessResult run_ok(const ProcessRequest& request) {
    auto result = run_process(request);
    if (!result) {
        ADD_FAILURE() << "run failed: " << result.error().code.message();
        return {};
    }
    return *result;
}

struct BigOutputCase {
    const char* name;
    std::vector<std::string> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BigOutputCase& test_case, std::ostream* os) {
    *os << test_case.name;
}

class BigOutput : public ::testing::TestWithParam<BigOutputCase> {};

TEST_P(BigOutput, BothStreamsArriveWholeWithoutDeadlock) {
    auto request = helper(GetParam().steps);
    request.limit = 60s;  // a deadlock fails the test instead of hanging it
    const auto result = run_ok(request);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    const auto expected = pattern_mib(8);
    EXPECT_EQ(result.out.size(), expected.size());
    EXPECT_EQ(result.err.size(), expected.size());
    EXPECT_TRUE(result.out == expected);
    EXPECT_TRUE(result.err == expected);
}

INSTANTIATE_TEST_SUITE_P(Runner, BigOutput,
                         ::testing::Values(BigOutputCase{"StdoutFirst", {"out", "8", "err", "8"}},
                                           BigOutputCase{"StderrFirst", {"err", "8", "out", "8"}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct StdinCase {
    const char* name;
    StdinMode mode;
    std::string bytes;
    std::optional<std::chrono::milliseconds> limit;
    bool expect_timed_out;
};

void PrintTo(const StdinCase& test_case, std::ostream* os) {
    *os << test_case.name;
}

class StdinModes : public ::testing::TestWithParam<StdinCase> {};

TEST_P(StdinModes, ChildSeesExactlyTheInputOfItsMode) {
    const auto& param = GetParam();
    auto request = helper({"echo-stdin"});
    request.stdin_mode = param.mode;
    request.stdin_bytes = param.bytes;
    request.limit = param.limit;
    const auto start = Clock::now();
    const auto result = run_ok(request);
    EXPECT_EQ(result.timed_out, param.expect_timed_out);
    EXPECT_TRUE(result.out == (param.mode == StdinMode::Bytes ? param.bytes : std::string()))
        << "got " << result.out.size() << " bytes";
    if (param.limit) {
        EXPECT_LT(Clock::now() - start, *param.limit + RETURN_MARGIN);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, StdinModes,
    ::testing::Values(
        StdinCase{"BytesEchoedExactly", StdinMode::Bytes, std::string("a\0b\r\n\xff z\n", 9),
                  10000ms, false},
        StdinCase{"EmptyBytesGiveEndOfInputAtOnce", StdinMode::Bytes, "", 10000ms, false},
        // Far more than a pipe holds: the input is written while the echo is being read.
        StdinCase{"ManyBytesWrittenWhileOutputIsRead", StdinMode::Bytes, pattern_mib(4), 60000ms,
                  false},
        StdinCase{"NullGivesEndOfInputAtOnce", StdinMode::Null, "", 10000ms, false},
        StdinCase{"HeldOpenNeverEndsTheInput", StdinMode::HeldOpen, "", 300ms, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Runner, HeldOpenInputDoesNotKeepAFinishedChildWaiting) {
    auto request = helper({"print", "done"});
    request.stdin_mode = StdinMode::HeldOpen;
    const auto result = run_ok(request);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "done");
}

TEST(Runner, InputTheChildNeverReadsDoesNotHurtTheCaller) {
    // The child ends without reading: the writes fail with a broken pipe, which must neither
    // raise a signal in the caller nor turn into an error.
    auto request = helper({"exit", "0"});
    request.stdin_mode = StdinMode::Bytes;
    request.stdin_bytes = pattern_mib(4);
    request.limit = 30s;
    const auto result = run_ok(request);
    EXPECT_TRUE(result.succeeded());
}

TEST(Runner, WritingInputIsBoundedByTheLimit) {
    auto request = helper({"sleep", "30000"});
    request.stdin_mode = StdinMode::Bytes;
    request.stdin_bytes = pattern_mib(4);
    request.limit = 300ms;
    const auto start = Clock::now();
    const auto result = run_ok(request);
    EXPECT_TRUE(result.timed_out);
    EXPECT_LT(Clock::now() - start, 300ms + RETURN_MARGIN);
}

struct LimitCase {
    const char* name;
    std::vector<std::string> steps;
    bool child_killed;  // false: the child itself ended, only the grandchild holds the pipes
};

void PrintTo(const LimitCase& test_case, std::ostream* os) {
    *os << test_case.name;
}

class TimeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimit, KillsAndReturnsWhatWasWrittenBeforeTheKill) {
    const auto& param = GetParam();
    auto request = helper(param.steps);
    // Long enough for the child to print before the kill, also where starting it is slow.
    const auto limit = 300ms * test::limit_stretch();
    request.limit = limit;
    const auto start = Clock::now();
    const auto result = run_ok(request);
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + RETURN_MARGIN);
    EXPECT_EQ(result.out, "before");
    if (param.child_killed) {
#ifndef _WIN32
        // Asked to end first; this child does at once.
        EXPECT_EQ(result.signal, SIGTERM);
        EXPECT_EQ(result.exit_code, 128 + SIGTERM);
#else
        EXPECT_EQ(result.exit_code, 1);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, TimeLimit,
    ::testing::Values(LimitCase{"SleepingChild", {"print", "before", "sleep", "30000"}, true},
                      LimitCase{"ChildWithGrandchildHoldingThePipes",
                                {"print", "before", "grandchild-hold", "5000", "sleep", "30000"},
                                true},
                      LimitCase{"FinishedChildWithGrandchildHoldingThePipes",
                                {"print", "before", "grandchild-hold", "5000", "exit", "0"},
                                false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Runner, WithoutALimitWaitsForTheChild) {
    const auto start = Clock::now();
    const auto result = run_ok(helper({"sleep", "400", "print", "late"}));
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "late");
}

TEST(Runner, ChildEndingWellWithinItsLimitIsNotTimedOut) {
    auto request = helper({"print", "x", "exit", "0"});
    request.limit = 10s;
    const auto start = Clock::now();
    const auto result = run_ok(request);
    EXPECT_TRUE(result.succeeded());
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Runner, ExitCodesPassThrough) {
    for (int code : {0, 1, 3, 42, 255}) {
        auto request = helper({"exit", std::to_string(code)});
        request.limit = 10s;
        const auto result = run_ok(request);
        EXPECT_EQ(result.exit_code, code);
        EXPECT_FALSE(result.signal);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.succeeded(), code == 0);
    }
}

TEST(Runner, ArgumentsReachTheChildExactlyAsGiven) {
    const std::vector<std::string> args = {
        "plain", "two words", "",          "\"quoted\"",  "back\\slash\\", "trailing\\\\", "$HOME",
        "*",     "a'b",       "tab\there", "caf\xc3\xa9", "%PATH%",        "; echo no"};
    auto steps = std::vector<std::string>{"args"};
    steps.insert(steps.end(), args.begin(), args.end());
    const auto result = run_ok(helper(steps));
    std::vector<std::string> received;
    std::string current;
    for (char c : result.out) {
        if (c == '\0') {
            received.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    EXPECT_EQ(received, args);
}

// The system takes each of these as a NUL-terminated string: one with a NUL inside would reach the
// child cut short, so it is refused before anything starts, and not as a failure to start.
TEST(Runner, TextWithANulByteIsRefusedWholeBeforeSpawning) {
    const std::string with_nul("file:///a\0b", 11);
    struct Case {
        const char* name;
        ProcessRequest request;
    };
    std::vector<Case> cases;
    cases.push_back({"argument", helper({"args", "fine", with_nul})});
    cases.push_back({"program", helper({"args"})});
    cases.back().request.program += std::string(1, '\0') + "x";
    cases.push_back({"environment value", helper({"args"})});
    cases.back().request.env = {{"VELL_TEST_VALUE", with_nul}};
    cases.push_back({"environment name", helper({"args"})});
    cases.back().request.env = {{std::string("A\0B", 3), "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run_process(c.request);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, ProcessErrorKind::Io);
        EXPECT_EQ(ran.error().code, std::errc::invalid_argument);
        auto detached = spawn_detached(c.request);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error().kind, ProcessErrorKind::Io);
        EXPECT_EQ(detached.error().code, std::errc::invalid_argument);
    }
    // Standard input is bytes, not a string the system cuts: a NUL there passes.
    auto echoed = helper({"echo-stdin"});
    echoed.stdin_mode = StdinMode::Bytes;
    echoed.stdin_bytes = with_nul;
    EXPECT_EQ(run_ok(echoed).out, with_nul);
}

TEST(Runner, NullOutputsDiscardWhatTheChildWrites) {
    auto request = helper({"out", "1", "err", "1", "exit", "7"});
    request.stdout_mode = OutputMode::Null;
    request.stderr_mode = OutputMode::Null;
    request.limit = 10s;
    const auto result = run_ok(request);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_TRUE(result.out.empty());
    EXPECT_TRUE(result.err.empty());
}

// Output into a file never passes through the runner: the file holds all of it, emptied first,
// standard error is still captured; a link there or no file at all is refused before the child
// runs, and what the link points to stays as it was.
TEST(Runner, OutputIntoAFileLandsThereWholeAndNeverThroughALink) {
    test::TempDir dir;
    const auto file = dir.path() / "out.bin";
    ASSERT_TRUE(write_file(file, "old contents that must go").has_value());
    auto request = helper({"out", "8", "err", "1", "exit", "3"});
    request.stdout_mode = OutputMode::File;
    request.stdout_file = file;
    request.limit = 60s;
    const auto result = run_ok(request);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_TRUE(result.out.empty());
    EXPECT_TRUE(result.err == pattern_mib(1));
    EXPECT_TRUE(read_file(file).value_or("") == pattern_mib(8));

    const auto target = dir.path() / "target";
    ASSERT_TRUE(write_file(target, "the link's target\n").has_value());
    std::error_code no_links;
    std::filesystem::create_symlink(target, dir.path() / "link", no_links);
    const struct {
        const char* name;
        std::filesystem::path path;
    } refused[] = {{"missing", dir.path() / "missing"}, {"link", dir.path() / "link"}};
    for (const auto& c : refused) {
        if (std::string_view(c.name) == "link" && no_links) continue;  // no links here
        SCOPED_TRACE(c.name);
        auto into = helper({"out", "1"});
        into.stdout_mode = OutputMode::File;
        into.stdout_file = c.path;
        into.limit = 10s;
        const auto refusal = run_process(into);
        ASSERT_FALSE(refusal.has_value());
        EXPECT_EQ(refusal.error().kind, ProcessErrorKind::SpawnFailed);
    }
    EXPECT_EQ(read_file(target).value_or(""), "the link's target\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

struct EnvCase {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> overrides;
    std::string expected;  // what `env VELL_RUNNER_PROBE` prints
};

void PrintTo(const EnvCase& test_case, std::ostream* os) {
    *os << test_case.name;
}

class ChildEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ChildEnvironment, OverridesApplyInOrderToTheChildOnly) {
    auto lock = test::serial_lock();
    test::EnvGuard probe("VELL_RUNNER_PROBE", "parent");
    auto request = helper({"env", "VELL_RUNNER_PROBE", "env", "VELL_RUNNER_OTHER"});
    request.env = GetParam().overrides;
    request.env.emplace_back("VELL_RUNNER_OTHER", "other");
    const auto result = run_ok(request);
    EXPECT_EQ(result.out, GetParam().expected + "\nother\n");
    EXPECT_EQ(env_var("VELL_RUNNER_PROBE"), "parent");
    EXPECT_FALSE(env_var("VELL_RUNNER_OTHER"));
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ChildEnvironment,
    ::testing::Values(EnvCase{"Inherited", {}, "parent"},
                      EnvCase{"Set", {{"VELL_RUNNER_PROBE", "child"}}, "child"},
                      EnvCase{"SetEmpty", {{"VELL_RUNNER_PROBE", ""}}, ""},
                      EnvCase{"Removed", {{"VELL_RUNNER_PROBE", std::nullopt}}, "<unset>"},
                      EnvCase{"SetThenRemoved",
                              {{"VELL_RUNNER_PROBE", "child"}, {"VELL_RUNNER_PROBE", std::nullopt}},
                              "<unset>"},
                      EnvCase{"RemovedThenSet",
                              {{"VELL_RUNNER_PROBE", std::nullopt}, {"VELL_RUNNER_PROBE", "again"}},
                              "again"},
                      // A longer name sharing the prefix must not be taken for the variable.
                      EnvCase{
                          "PrefixNameUntouched", {{"VELL_RUNNER_PROB", std::nullopt}}, "parent"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Runner, BareNameIsSearchedOnTheCurrentPath) {
    auto lock = test::serial_lock();
    test::TempDir dir;
#ifdef _WIN32
    const auto name = std::string("vell-path-probe.exe");
    std::filesystem::copy_file(CHILD_HELPER_PATH, dir / name);
#else
    const auto name = std::string("vell-path-probe");
    std::filesystem::create_symlink(CHILD_HELPER_PATH, dir / name);
#endif
    const auto previous = env_var("PATH");
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    test::EnvGuard path("PATH", dir.path().string() + separator + previous.value_or(""));
    ProcessRequest request;
    request.program = "vell-path-probe";
    request.args = {"print", "found"};
    request.limit = 10s;
    const auto result = run_ok(request);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "found");
}

// program_found answers what starting the program would find, without starting it: a program in a
// later PATH directory is found, a name that is no program anywhere on PATH is not.
TEST(Runner, ProgramFoundAgreesWithWhatStartingFinds) {
    auto lock = test::serial_lock();
#ifdef _WIN32
    const std::string program_file = "vell-found-probe.exe";
    const char separator = ';';
#else
    const std::string program_file = "vell-found-probe";
    const char separator = ':';
#endif
    struct Case {
        const char* name;
        // What the first and the second directory on PATH hold under the probe's name.
        enum Holds { Nothing, Program, Directory, PlainFile } first, second;
        bool found;
    };
    const Case cases[] = {
        {"in the first directory", Case::Program, Case::Nothing, true},
        {"in a later directory", Case::Nothing, Case::Program, true},
        {"nowhere", Case::Nothing, Case::Nothing, false},
        {"a directory of that name", Case::Directory, Case::Nothing, false},
#ifndef _WIN32
        {"a file that cannot be run", Case::PlainFile, Case::Nothing, false},
        {"a file that cannot be run before a program", Case::PlainFile, Case::Program, true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir first;
        test::TempDir second;
        for (const auto& [dir, holds] :
             {std::pair{first.path(), c.first}, {second.path(), c.second}}) {
            const auto at = dir / program_file;
            switch (holds) {
                case Case::Nothing:
                    break;
                case Case::Program:
                    std::filesystem::copy_file(CHILD_HELPER_PATH, at);
                    break;
                case Case::Directory:
                    std::filesystem::create_directory(at);
                    break;
                case Case::PlainFile:
                    ASSERT_TRUE(write_file(at, "not a program\n"));
                    std::filesystem::permissions(at, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
                    break;
            }
        }
        test::EnvGuard path("PATH", first.path().string() + separator + second.path().string());
        EXPECT_EQ(program_found("vell-found-probe"), c.found);
        ProcessRequest request;
        request.program = "vell-found-probe";
        request.args = {"print", "ran"};
        request.limit = 10s;
        const auto ran = run_process(request);
        EXPECT_EQ(ran.has_value(), c.found);
        if (!ran) {
            EXPECT_EQ(ran.error().kind, ProcessErrorKind::SpawnFailed);
        }
    }
}

#ifdef _WIN32
// On Windows a bare name is a program only as ".exe" or ".com": a POSIX script of the same name
// earlier on PATH (Git for Windows' own "git" beside "git.exe", say) hid git.exe, and a ".bat"
// would run through cmd.exe, which parses the arguments again.
TEST(Runner, OnWindowsABareNameIsOnlyAnExeOrComProgram) {
    auto lock = test::serial_lock();
    test::TempDir earlier;
    test::TempDir later;
    ASSERT_TRUE(write_file(earlier / "vell-path-probe", "#!/bin/sh\necho from the script\n"));
    ASSERT_TRUE(write_file(earlier / "vell-path-probe.bat", "@echo from the batch file\r\n"));
    ASSERT_TRUE(write_file(earlier / "vell-path-probe.cmd", "@echo from the command file\r\n"));
    std::filesystem::copy_file(CHILD_HELPER_PATH, later / "vell-path-probe.exe");
    const auto previous = env_var("PATH");
    test::EnvGuard path("PATH", earlier.path().string() + ";" + later.path().string() + ";" +
                                    previous.value_or(""));
    ProcessRequest request;
    request.program = "vell-path-probe";
    request.args = {"print", "found"};
    request.limit = 10s;
    const auto result = run_ok(request);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, "found");
}
#endif

TEST(Runner, ProgramThatCannotStartIsASpawnFailure) {
    test::TempDir dir;
    const auto not_executable = dir / "not-executable";
    ASSERT_TRUE(write_file(not_executable, "no program here\n"));
    const std::string cases[] = {
        "vell-no-such-program-anywhere",
        (dir / "missing" / "program").string(),
        not_executable.string(),
    };
    for (const auto& program : cases) {
        ProcessRequest request;
        request.program = program;
        request.limit = 10s;
        const auto result = run_process(request);
        ASSERT_FALSE(result) << program << " started";
        EXPECT_EQ(result.error().kind, ProcessErrorKind::SpawnFailed) << program;
        EXPECT_TRUE(result.error().code) << program;
    }
}

#ifndef _WIN32
// Out of descriptors, the child's pipes cannot be made: the child never starts, which callers
// above (git's runner) must see as a start failure, not as a failure while waiting.
TEST(Runner, NoDescriptorsForThePipesIsASpawnFailure) {
    auto lock = test::serial_lock();
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    std::vector<int> held;
    rlimit low = previous;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
        held.push_back(fd);
    }
    auto request = helper({"print", "never"});
    request.limit = 10s;
    const auto result = run_process(request);
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessErrorKind::SpawnFailed);
}

// With the descriptors limited to one, the action that puts the null device on the child's
// standard output cannot be recorded. The child must not start: started anyway, it would write
// into the caller's own output, which a silent command promises never happens.
TEST(Runner, ASetUpStepThatFailsIsASpawnFailure) {
    auto lock = test::serial_lock();
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    auto request = helper({"print", "leaked"});
    request.stdin_mode = StdinMode::Null;
    request.stdout_mode = OutputMode::Null;
    request.stderr_mode = OutputMode::Null;
    request.limit = 10s;
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "waited for");
        rlimit one = previous;
        one.rlim_cur = 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
        std::optional<ProcessError> error;
        if (detached) {
            if (auto started = spawn_detached(request); !started) error = started.error();
        } else {
            if (auto ran = run_process(request); !ran) error = ran.error();
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
        ASSERT_TRUE(error) << "the child was started";
        EXPECT_EQ(error->kind, ProcessErrorKind::SpawnFailed);
        EXPECT_TRUE(error->code);
    }
}

TEST(Runner, CallerWithoutStandardStreamsStillConnectsThePipes) {
    // A caller started with its standard streams closed gets pipe ends numbered 0..2, which
    // the child's own standard streams must not overwrite.
    auto lock = test::serial_lock();
    auto all_pipes = helper({"echo-stdin", "print", "+out", "err", "1"});
    all_pipes.stdin_mode = StdinMode::Bytes;
    all_pipes.stdin_bytes = "in";
    auto only_stderr = helper({"print", "lost", "err", "1"});
    only_stderr.stdout_mode = OutputMode::Null;
    std::vector<std::expected<ProcessResult, ProcessError>> results;
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
        saved[fd] = ::dup(fd);
        if (saved[fd] < 0) {
            // Closing a stream that could not be kept would lose it for the rest of the run.
            for (int kept = 0; kept < fd; ++kept) ::close(saved[kept]);
            FAIL() << "cannot keep standard stream " << fd;
        }
    }
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    for (auto* request : {&all_pipes, &only_stderr}) {
        request->limit = 10s;
        results.push_back(run_process(*request));
    }
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->out, "in+out");
    EXPECT_EQ(results[0]->err.size(), 1024u * 1024u);
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(results[1]->out, "");
    EXPECT_EQ(results[1]->err.size(), 1024u * 1024u);
}
#endif

// git on Windows is normally a launcher that starts the real git and waits for it. The limit
// must end both: a commit reported as timed out must not land afterwards, and no index.lock may
// still be held when the next call starts.
TEST(TimeLimit, EndsWhatTheChildStartedToo) {
    test::TempDir dir;
    const auto late = dir / "late-work";
    auto request = helper({"launch", late.string()});
    request.limit = 1000ms;
    const auto result = run_ok(request);
    EXPECT_TRUE(result.timed_out);
    // The launched child would have done its work 2 s after it started.
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(std::filesystem::exists(late)) << "work went on after the limit";
}

#ifndef _WIN32
ProcessRequest shell(const std::string& script) {
    ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", script};
    return request;
}

// A push to a remote reached by path runs the remote's receive-pack in the push's group; killed
// outright it leaves the remote's ref lock behind. Asked first, it removes the lock itself.
TEST(TimeLimit, WhatTheChildStartedMayCleanUpBeforeItIsKilled) {
    test::TempDir dir;
    const auto started = dir / "started";
    const auto lock = dir / "ref.lock";
    auto request = shell(
        "(trap 'rm -f \"$1\"; exit 143' TERM; : > \"$1\"; : > \"$2\"; "
        "while :; do sleep 0.05; done) & sleep 30");
    request.args.push_back("sh");
    request.args.push_back(lock.string());
    request.args.push_back(started.string());
    request.limit = 800ms;
    const auto result = run_ok(request);
    EXPECT_TRUE(result.timed_out);
    ASSERT_TRUE(std::filesystem::exists(started)) << "the helper never ran";
    EXPECT_FALSE(std::filesystem::exists(lock)) << "killed before it could remove its lock";
}

TEST(TimeLimit, AChildThatIgnoresTheRequestToEndIsKilled) {
    auto request = shell("trap '' TERM; sleep 30");
    request.limit = 300ms;
    const auto began = Clock::now();
    const auto result = run_ok(request);
    EXPECT_TRUE(result.timed_out);
    EXPECT_LT(Clock::now() - began, 300ms + RETURN_MARGIN);
}
#endif

TEST(Detached, ChildRunsOnWithoutBeingWaitedFor) {
    test::TempDir dir;
    const auto marker = dir / "marker";
    auto request = helper({"sleep", "1000", "touch", marker.string()});
    const auto start = Clock::now();
    ASSERT_TRUE(spawn_detached(request));
    EXPECT_LT(Clock::now() - start, 1000ms);  // returned before the child's work was done
    const auto give_up = Clock::now() + 10s;
    while (!std::filesystem::exists(marker) && Clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    // The helper writes the file in one go; wait until it is complete before reading it.
    std::optional<std::string> content;
    while (Clock::now() < give_up) {
        auto bytes = read_file(marker);
        if (bytes && *bytes == "done") {
            content = *bytes;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(content, "done");
}

// A child given a directory starts there, waited for or detached; the caller's own directory is
// left alone. One that cannot be entered is a spawn failure.
TEST(WorkingDir, TheChildStartsInTheDirectoryItIsGiven) {
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "waited for");
        test::TempDir dir;
        auto request = helper({"touch", "marker"});
        request.working_dir = dir.path();
        if (detached) {
            ASSERT_TRUE(spawn_detached(request));
        } else {
            const auto result = run_ok(request);
            EXPECT_TRUE(result.succeeded()) << result.err;
        }
        const auto give_up = Clock::now() + 10s;
        while (read_file(dir / "marker").value_or("") != "done" && Clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(read_file(dir / "marker").value_or(""), "done");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "marker"));
    }
    test::TempDir dir;
    auto request = helper({"print", "started"});
    request.working_dir = dir / "not-there";
    const auto result = run_process(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessErrorKind::SpawnFailed);
}

TEST(Detached, MissingProgramIsASpawnFailure) {
    ProcessRequest request;
    request.program = "vell-no-such-program-anywhere";
    const auto result = spawn_detached(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessErrorKind::SpawnFailed);
}

}  // namespace
}  // namespace vell::platform
