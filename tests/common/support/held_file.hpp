#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/support/temp_dir.hpp"

namespace vell::test {

// Another program holding a file: the tests' child helper opens `file` (on Windows with no
// sharing at all, as an indexer or a virus scanner may) and keeps it open for `duration`. The
// constructor returns once the file is held; the destructor waits for the helper to end.
class HeldFile {
  public:
    HeldFile(std::string helper, const std::filesystem::path& file,
             std::chrono::milliseconds duration);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // False when the helper could not hold the file (it ended, or never said it holds it).
    bool holding() const { return holding_; }
    // When the hold began, as seen by the test.
    std::chrono::steady_clock::time_point since() const { return since_; }

  private:
    TempDir scratch_;  // where the helper says that it holds the file
    std::filesystem::path marker_;
    std::thread runner_;
    bool holding_ = false;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace vell::test
