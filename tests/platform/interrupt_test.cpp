// The interrupt handlers as a program sees them. They are installed only in a helper process of
// the tests' own (tests/helpers/interrupt_helper.cpp): a test process that was interrupted would
// start nothing any more, and every later test would fail.

#include "platform/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/support/process_state.hpp"
#include "common/support/temp_dir.hpp"
#include "common/support/time_limits.hpp"
#include "platform/process.hpp"

namespace vell::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Interruption, ExitStatusIsTheOneAShellGivesForTheSignal) {
    EXPECT_EQ(interrupted_exit_status(Interruption::Interrupt), 130);
    EXPECT_EQ(interrupted_exit_status(Interruption::Terminate), 143);
    EXPECT_EQ(interrupted_exit_status(Interruption::HangUp), 129);
}

// Without the handlers nothing is ever recorded, and the runner runs as it always did (the rest
// of this executable shows that).
TEST(Interruption, NothingIsRecordedWithoutTheHandlers) {
    EXPECT_FALSE(interruption().has_value());
}

#ifndef _WIN32
// From an interruption to the runner's return (the kill and the reaping of a sleeping child), and
// the wait for a lock after it: generous, for sanitizers and a loaded machine.
constexpr auto PROMPT = 1000ms;

// "name: value" lines of the helper's report.
std::map<std::string, std::string> report_of(const std::string& out) {
    std::map<std::string, std::string> report;
    std::size_t begin = 0;
    while (begin < out.size()) {
        auto end = out.find('\n', begin);
        if (end == std::string::npos) end = out.size();
        const auto line = out.substr(begin, end - begin);
        if (const auto colon = line.find(": "); colon != std::string::npos) {
            report[line.substr(0, colon)] = line.substr(colon + 2);
        }
        begin = end + 1;
    }
    return report;
}

long long number_in(const std::map<std::string, std::string>& report, const std::string& name) {
    const auto found = report.find(name);
    return found == report.end() ? -1 : std::stoll(found->second);
}

ProcessRequest interrupt_helper(const std::string& mode, int signal, const test::TempDir& dir) {
    ProcessRequest request;
    request.program = INTERRUPT_HELPER_PATH;
    request.args = {mode, std::to_string(signal), dir.path().string(), CHILD_HELPER_PATH};
    request.limit = 60s * test::limit_stretch();
    return request;
}

struct InterruptCase {
    const char* name;
    const char* mode;  // of the helper: how the child runs
    int signal;
    int exit_status;
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, KillsTheRunningChildAtOnceAndStartsNothingAfter) {
    const auto& c = GetParam();
    const test::TempDir dir;
    const auto result = run_process(interrupt_helper(c.mode, c.signal, dir));
    ASSERT_TRUE(result) << result.error().code.message();
    ASSERT_FALSE(result->timed_out) << "the runner went on waiting for its child";
    EXPECT_EQ(result->exit_code, c.exit_status) << result->out << result->err;

    const auto report = report_of(result->out);
    EXPECT_EQ(report.count("run") ? report.at("run") : "", "interrupted") << result->out;
    const auto wake_ms = number_in(report, "wake_ms");
    EXPECT_GE(wake_ms, 0) << result->out;
    EXPECT_LT(wake_ms, (PROMPT * test::limit_stretch()).count()) << result->out;
    // The sleeping child was killed and reaped with its group, not left to sleep on.
    const auto child = test::wait_for_numbers(dir / "child.pid", 0ms);
    ASSERT_TRUE(child.has_value()) << "the child never ran";
    EXPECT_TRUE(test::group_is_empty(child->front())) << "left running, or not even reaped";

    // Nothing starts any more: neither waited for nor detached.
    EXPECT_EQ(report.count("again") ? report.at("again") : "", "interrupted") << result->out;
    EXPECT_EQ(report.count("detached") ? report.at("detached") : "", "interrupted") << result->out;
    EXPECT_FALSE(fs::exists(dir / "started-after"));
    // A lock held elsewhere is not waited for: the process is on its way out.
    EXPECT_EQ(report.count("lock") ? report.at("lock") : "", "busy") << result->out;
    EXPECT_LT(number_in(report, "lock_ms"), (PROMPT * test::limit_stretch()).count())
        << result->out;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Interrupted,
    ::testing::Values(InterruptCase{"SigintWhileCapturing", "captured", SIGINT, 130},
                      // No limit and no pipes: only the child itself is waited for.
                      InterruptCase{"SigtermWhileWaitingForTheChildAlone", "quiet", SIGTERM, 143},
                      InterruptCase{"SighupWhileCapturing", "captured", SIGHUP, 129}),
    [](const ::testing::TestParamInfo<InterruptCase>& param_info) {
        return param_info.param.name;
    });
// A read of standard input that starts just after the interruption came must not wait on for
// input that may never come (a hook's input held open): it ends at once, as a read cut short by
// the signal does.
TEST(InterruptedRead, AnInterruptionBeforeTheReadEndsIt) {
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(signal);
        const test::TempDir dir;
        auto request = interrupt_helper("input", signal, dir);
        request.stdin_mode = StdinMode::HeldOpen;
        const auto result = run_process(request);
        ASSERT_TRUE(result) << result.error().code.message();
        ASSERT_FALSE(result->timed_out) << "the read waited on after the interruption";
        EXPECT_EQ(result->exit_code, status) << result->out << result->err;
        EXPECT_EQ(result->out, "input: ended\n");
    }
}
#endif

#ifdef __linux__
// A caller killed outright (SIGKILL: no handler, no clean-up of its own) takes the child it was
// waiting for along, instead of leaving it to run on with nobody to wait for it.
TEST(CallerKilled, TheChildItWaitedForEndsWithIt) {
    const test::TempDir dir;
    std::optional<std::expected<ProcessResult, ProcessError>> ran;
    std::thread runner([&] { ran = run_process(interrupt_helper("unhandled", 0, dir)); });
    const auto helper = test::wait_for_numbers(dir / "helper.pid", 30s * test::limit_stretch());
    const auto child = test::wait_for_numbers(dir / "child.pid", 30s * test::limit_stretch());
    if (helper) ::kill(static_cast<pid_t>(helper->front()), SIGKILL);
    runner.join();
    ASSERT_TRUE(helper && child) << "the helper or its child never ran";
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ((*ran)->signal, SIGKILL);
    EXPECT_TRUE(test::process_ends_within(child->front(), PROMPT * test::limit_stretch()))
        << "the child sleeps on after its caller was killed";
}
#endif

}  // namespace
}  // namespace vell::platform
