// Linked into every test executable: each test starts in a fresh, empty directory of its own
// under the system's temporary directory, removed after it. Where the run was started (a git
// checkout, a build tree outside one, a source tarball) then changes nothing a test sees, and
// nothing an earlier test left in the current directory reaches a later one. The provenance
// stamp describes the current directory: a test that wants it to describe a project changes
// into one (CurrentDirGuard) or starts the tool there.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/support/temp_dir.hpp"

namespace vell::test {
namespace {

// At namespace scope, so that a death test's child process that exits through std::exit removes
// its own directory too.
std::optional<TempDir> current;

class OwnDirectory : public testing::EmptyTestEventListener {
  public:
    // Before the fixture is made, so that the fixture starts in the new directory too.
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        current.emplace();
        std::filesystem::current_path(current->path());
    }

    // After the fixture is gone. A directory cannot be removed on Windows while it is current.
    void OnTestEnd(const testing::TestInfo& /*test*/) override {
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
        current.reset();
    }
};

struct Registration {
    // The harness owns the listener once it is appended.
    Registration() { testing::UnitTest::GetInstance()->listeners().Append(new OwnDirectory); }
};

const Registration registration;

}  // namespace
}  // namespace vell::test
