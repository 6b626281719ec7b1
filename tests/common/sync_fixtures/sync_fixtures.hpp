#pragma once
// Fixtures shared by the sync tests: a guard that points the library's home at a throw-away
// directory, a probe for git, and a plain "git -C" runner.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vell::test {

// Sets KIV_HOME for as long as it lives and restores the previous value (or removes the
// variable when there was none, or when it was not valid Unicode) when dropped. `set` throws
// when KIV_HOME cannot be set, so the test stops instead of running against another home.
class HomeEnvGuard {
  public:
    static HomeEnvGuard set(const std::filesystem::path& value);
    ~HomeEnvGuard();
    HomeEnvGuard(HomeEnvGuard&& other) noexcept;
    HomeEnvGuard(const HomeEnvGuard&) = delete;
    HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;
    HomeEnvGuard& operator=(HomeEnvGuard&&) = delete;

  private:
    HomeEnvGuard() = default;
    std::optional<std::string> previous_;
    bool active_ = false;
};

// "git --version" exits 0; nothing is printed either way.
bool git_available();

// git -C <dir> <args...> with an empty standard input and no time limit. Fails the test with
// "git spawn failed" when git cannot be started; a non-zero exit is for the caller to judge.
platform::ProcessResult git_in(const std::filesystem::path& dir,
                               const std::vector<std::string>& args);

}  // namespace vell::test
