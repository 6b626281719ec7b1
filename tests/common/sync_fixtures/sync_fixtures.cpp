/*
 * Points KIV_HOME at a directory while a guard lives, and starts git for tests, either as a silent
 * probe or with its output handed back. The guard reads the old value before overwriting it, and
 * its destructor puts that value back. Both git helpers go through platform::run_process, where a
 * missing result means the process could not be run, while a non-zero exit still gives a result.
 */
#include "common/sync_fixtures/sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace vell::test {

namespace {
constexpr const char* HOME_VAR = "KIV_HOME";

// What git_in hands back when git could not be run at all.
platform::ProcessResult spawn_failure() {
    platform::ProcessResult result;
    // Callers that compare the exit code with 0 stop here too, beside the failure already
    // recorded.
    result.exit_code = -1;
    return result;
}
}  // namespace

HomeEnvGuard HomeEnvGuard::set(const std::filesystem::path& value) {
    HomeEnvGuard guard;
    if (auto previous = platform::env_var(HOME_VAR)) guard.previous_ = *previous;
    auto text = platform::path_text_strict(value);
    // Thrown, not merely reported: a test that went on would run against whatever home
    // KIV_HOME named before, possibly the user's real one. The harness fails the test.
    if (!text) throw std::runtime_error("HomeEnvGuard: home path is not valid Unicode");
    if (auto set = platform::env_set(HOME_VAR, *text); !set) {
        throw std::runtime_error("HomeEnvGuard: cannot set KIV_HOME: " + set.error().message());
    }
    // Set last: if either throw above leaves this function, the guard is destroyed inactive and
    // does not touch the variable.
    guard.active_ = true;
    return guard;
}

HomeEnvGuard::HomeEnvGuard(HomeEnvGuard&& other) noexcept
    : previous_(std::move(other.previous_)), active_(other.active_) {
    // Otherwise the moved-from guard's destructor would restore the old home while the new guard
    // is still in use.
    other.active_ = false;
}

HomeEnvGuard::~HomeEnvGuard() {
    if (!active_) return;
    auto restored =
        previous_ ? platform::env_set(HOME_VAR, *previous_) : platform::env_remove(HOME_VAR);
    if (!restored) ADD_FAILURE() << "HomeEnvGuard: cannot restore KIV_HOME";
}

bool git_available() {
    platform::ProcessRequest request;
    request.program = "git";
    request.args = {"--version"};
    request.stdout_mode = platform::OutputMode::Null;
    request.stderr_mode = platform::OutputMode::Null;
    auto result = platform::run_process(request);
    return result && result->succeeded();
}

platform::ProcessResult git_in(const std::filesystem::path& dir,
                               const std::vector<std::string>& args) {
    auto dir_text = platform::path_text_strict(dir);
    if (!dir_text) {
        ADD_FAILURE() << "git_in: directory is not valid Unicode";
        return spawn_failure();
    }
    platform::ProcessRequest request;
    request.program = "git";
    request.args = {"-C", *dir_text};
    // {"init", "-q"} becomes git -C <dir> init -q.
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.stdin_mode = platform::StdinMode::Bytes;
    auto result = platform::run_process(request);
    if (!result) {
        ADD_FAILURE() << "git spawn failed";
        return spawn_failure();
    }
    return *result;
}

}  // namespace vell::test
