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

std::optional<TempDir> current;

class OwnDirectory : public testing::EmptyTestEventListener {
  public:
    // Before the fixture is made, so that the fixture starts in the new directory too. A death
    // test's child process stays in its parent's, which the parent removes: the child may end
    // without running any destructor.
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        current.emplace();
        std::filesystem::current_path(current->path());
    }

    // After the fixture is gone. A directory cannot be removed on Windows while it is current.
    void OnTestEnd(const testing::TestInfo& /*test*/) override {
        if (!current) return;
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
