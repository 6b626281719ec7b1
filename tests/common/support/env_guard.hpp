#pragma once
#include <optional>
#include <string>

namespace vell::test {

// Sets (or, with nothing, removes) one environment variable of the test process for as long as
// it lives; restores the previous state when dropped.
class EnvGuard {
  public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace vell::test
