#pragma once
// Fault injection for git: a fake of the test's own placed first on PATH for as long as the
// object lives. Either a POSIX shell script, or rules for the fake git program of the tests
// (tests/helpers/fake_git_program.cpp documents them), which behaves the same on every platform.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/temp_dir.hpp"

namespace vell::test {

#ifndef _WIN32
// The text as one word of a POSIX shell: in single quotes, each quote inside written '\''.
std::string single_quoted(const std::string& text);
#endif

// The first "git" on PATH when the test process started (empty when none).
std::string real_git_path();

class FakeGit {
  public:
    // Script body run as "git". Inside it: $REAL_GIT is the real git, $LOG a file in the fake's
    // directory, and PATH is the original PATH again (so "git" inside the body is the real one).
    // Windows runs no shell scripts: there only the two bodies below are understood (as the
    // equivalent rules); any other body fails the test, which then needs rules or a skip.
    explicit FakeGit(const std::string& body);

    // The steps of the fake git program, one per line. `record` logs to log_path(), `real`
    // runs the real git, with the original PATH.
    struct Rules {
        std::string text;
    };
    explicit FakeGit(const Rules& rules);

    // Records every invocation's arguments in $LOG, then runs the real git with them.
    static constexpr const char* RECORD_AND_RUN_REAL =
        "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> \"$LOG\"\n"
        "exec \"$REAL_GIT\" \"$@\"\n";
    // Records every invocation's arguments and fails without running anything.
    static constexpr const char* RECORD_AND_FAIL =
        "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> \"$LOG\"\n"
        "exit 1\n";

    // The argument lists recorded in $LOG, one per invocation, in order.
    std::vector<std::vector<std::string>> invocations() const;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path log_path() const { return dir_ / "invocations.log"; }

  private:
    TempDir dir_;
    std::optional<EnvGuard> path_guard_;
};

// PATH holds only an empty directory for as long as the object lives: no git at all.
class NoGitOnPath {
  public:
    NoGitOnPath();

  private:
    TempDir dir_;
    EnvGuard path_guard_;
};

}  // namespace vell::test
