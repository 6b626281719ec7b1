/*
 * Checks that commit_identity_args() alone is enough for git to make a commit. The test hides the
 * usual sources of an identity, creates a commit in a bare repository through run_git, then reads
 * the raw commit object back to see whom it names.
 */
#include "common/git/commit_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"

namespace vell::git {
namespace {

using namespace std::chrono_literals;

TEST(CommitIdentity, NeedsNoUserLevelIdentity) {
    // Taken before the environment changes below, which affect the whole process.
    auto lock = test::serial_lock();
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    test::TempDir home;
    // No global or system configuration to fall back on.
    test::EnvGuard no_home("HOME", home.path().string());
    test::EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    test::EnvGuard no_system("GIT_CONFIG_NOSYSTEM", "1");
    // Git can fall back on EMAIL when user.email is not set.
    test::EnvGuard no_email("EMAIL", std::nullopt);
    const auto repo = home / "repo.git";
    ASSERT_EQ(test::git_in(home.path(), {"init", "-q", "--bare", "repo.git"}).exit_code, 0);
    std::vector<std::string> args = {"-C", repo.string()};
    for (const auto& arg : commit_identity_args()) args.push_back(arg);
    // The id is git's empty tree, so the commit needs no files and no index.
    for (const char* arg : {"commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "x"}) {
        args.emplace_back(arg);
    }
    auto commit = run_git(args, std::nullopt, 5s);
    ASSERT_TRUE(commit.has_value()) << debug_form(commit.error());
    auto shown = test::git_in(repo, {"cat-file", "-p", *commit});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string person = "kiv-bootstrap <" + std::string(COMMIT_USER_EMAIL) + ">";
    // The leading line feed ties the match to the start of a header line, and the trailing space
    // to the end of the address, where the timestamp follows.
    EXPECT_NE(shown.out.find("\nauthor " + person + " "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\ncommitter " + person + " "), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace vell::git
