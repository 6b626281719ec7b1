/*
 * Checks the two texts of a StoreError and how a GitRunError is converted into one. The display
 * form is also what the stream operator writes, while the debug form names the variant and is what
 * googletest prints. Variants with fixed wording share one table; the I/O variant has its own test
 * because its text comes from the platform.
 */
#include "common/git/store_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>

#include "common/git/quoting.hpp"
#include "platform/fs.hpp"

namespace vell::git {
namespace {

// Text from git goes into the display form unchanged, line feed included, whereas ids, triggers
// and paths are quoted there. The debug form quotes the payload in both groups.
struct FormCase {
    const char* name;
    StoreError error;
    std::string display;
    std::string debug;
};

TEST(StoreError, DisplayAndDebugForms) {
    const FormCase cases[] = {
        {"git unavailable", StoreError::git_unavailable(),
         "git unavailable \xE2\x80\x94 tracked-dir not versioned", "GitUnavailable"},
        {"git failed keeps the text as is", StoreError::git_failed("fatal: x\n"),
         "git failed: fatal: x\n", "GitFailed(\"fatal: x\\n\")"},
        {"git failed with nothing on standard error", StoreError::git_failed(""),
         "git failed: ", "GitFailed(\"\")"},
        {"time-out", StoreError::git_failed("git timed out"), "git failed: git timed out",
         "GitFailed(\"git timed out\")"},
        {"invalid id is quoted", StoreError::invalid_id("a b\"c"),
         "invalid id: \"a b\\\"c\" (must match [A-Za-z0-9_-]+)", "InvalidId(\"a b\\\"c\")"},
        {"worktree add failed keeps the text as is",
         StoreError::worktree_failed("fatal: 'x' already exists\n"),
         "worktree add failed: fatal: 'x' already exists\n",
         "WorktreeFailed(\"fatal: 'x' already exists\\n\")"},
        {"invalid trigger is quoted", StoreError::invalid_trigger("boot\n"),
         "invalid trigger: \"boot\\n\" (must be one of boot|pulse|commune|signoff)",
         "InvalidTrigger(\"boot\\n\")"},
        {"invalid path is quoted", StoreError::invalid_path("../a\"b"),
         "invalid path: \"../a\\\"b\" (must be a relative path inside the worktree)",
         "InvalidPath(\"../a\\\"b\")"},
        {"nothing to commit", StoreError::nothing_to_commit(), "nothing to commit",
         "NothingToCommit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        std::ostringstream shown;
        shown << c.error;
        EXPECT_EQ(shown.str(), c.display);
        // googletest falls back to operator<< when a type has no printer of its own. That would
        // give the display text, so this check fails if the printer is lost.
        EXPECT_EQ(testing::PrintToString(c.error), c.debug);
    }
}

TEST(StoreError, GitUnavailableTextIsFortyFiveBytesWithAnEmDash) {
    const auto text = StoreError::git_unavailable().display();
    // size() counts bytes: 16 before the dash, 3 for the dash in UTF-8 and 26 after it make 45.
    EXPECT_EQ(text.size(), 45u);
    EXPECT_NE(text.find("\xE2\x80\x94"), std::string::npos);
    EXPECT_EQ(GIT_UNAVAILABLE_WARNING, "WARNING: " + text + " (commune/signoff still functional)");
}

TEST(StoreError, IoCarriesTheOperatingSystemDescription) {
    const auto code = std::error_code(ENOENT, std::system_category());
    const auto error = StoreError::io_error(code);
    const auto description = platform::error_text(code);
    // The expected texts below are built from this description, whose wording depends on the
    // system; an empty one would let them match while saying nothing.
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(error.display(), "io error: " + description);
    EXPECT_EQ(error.debug(),
              "Io(" + std::to_string(ENOENT) + ", " + quoted_form(description) + ")");
}

TEST(StoreError, ConversionOfRunErrors) {
    // SpawnFailed is covered together with its warning in the runner tests.
    EXPECT_EQ(to_store_error(GitRunError::timeout()), StoreError::git_failed("git timed out"));
    // A time-out and an interruption carry no text, so the conversion supplies a fixed one.
    EXPECT_EQ(to_store_error(GitRunError::interrupted()),
              StoreError::git_failed("git interrupted"));
    EXPECT_EQ(to_store_error(GitRunError::non_zero("fatal: a\n")),
              StoreError::git_failed("fatal: a\n"));
    EXPECT_EQ(to_store_error(GitRunError::non_zero("")), StoreError::git_failed(""));
    const auto code = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(to_store_error(GitRunError::io_error(code)), StoreError::io_error(code));
}

}  // namespace
}  // namespace vell::git
