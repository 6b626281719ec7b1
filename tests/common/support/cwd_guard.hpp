#pragma once
#include <filesystem>
#include <system_error>

namespace vell::test {

// Changes the process's current directory for as long as it lives (tests of code that works
// from the current directory); restores the previous one when dropped.
class CurrentDirGuard {
  public:
    explicit CurrentDirGuard(const std::filesystem::path& dir)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CurrentDirGuard() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    CurrentDirGuard(const CurrentDirGuard&) = delete;
    CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

  private:
    std::filesystem::path previous_;
};

}  // namespace vell::test
