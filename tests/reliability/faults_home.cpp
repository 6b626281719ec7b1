/*
 * Builds the shell text of a fake git, runs the tool's commit on a terminal, and judges how long
 * an operation took. The fault script is only returned as text here; it acts when something runs
 * it with REAL_GIT set in its environment. The timing side prints and records a figure before
 * checking it, so a slow run still leaves its number behind.
 */
#include "faults_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "common/git/git_runner.hpp"
#include "common/support/time_limits.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/env.hpp"

namespace vell::test {

// Given "-C dir --literal-pathspecs push origin", the loop leaves " push origin ", so a pattern
// such as *" push "* matches whole words. Once the first command word clears lead, later options
// are kept. A fault that neither exits nor execs falls through to the real git.
std::string fault_script(const std::string& pattern, const std::string& fault) {
    // The store always leads with "-C dir", and sometimes "-c key=value" pairs and options of
    // git's own ("--literal-pathspecs"); what follows is the command the pattern is matched
    // against, surrounded by spaces.
    return "rest=' '\nlead=1\nskip=0\n"
           "for a in \"$@\"; do\n"
           "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
           "  if [ $lead = 1 ]; then\n"
           "    case \"$a\" in -C|-c) skip=1; continue;; --*) continue;; esac\n"
           "    lead=0\n"
           "  fi\n"
           "  rest=\"$rest$a \"\n"
           "done\n"
           "case \"$rest\" in\n" +
           pattern + ")\n" + fault +
           ";;\n"
           "esac\n"
           "exec \"$REAL_GIT\" \"$@\"\n";
}

#ifndef _WIN32
platform::ProcessRequest vell_commit_on_a_terminal(
    const std::string& id, const std::string& message, const std::string& file,
    const std::optional<std::filesystem::path>& in_dir) {
    const auto vell = std::filesystem::path(VELL_TOOL_PATH_FWD).make_preferred().string();
    platform::ProcessRequest on_terminal;
    on_terminal.program = "script";
    // The commit is one string that a shell parses, and only the tool's path is quoted, so id,
    // message and file must each be a single plain shell word.
    on_terminal.args = {"-qec", "'" + vell + "' commit " + id + " -m " + message + " -- " + file,
                        "/dev/null"};
    on_terminal.working_dir = in_dir;
    on_terminal.limit = 4 * git::LIMIT_SYNC_STEP * limit_stretch();
    return on_terminal;
}
#endif

void expect_within(const std::string& operation, const std::string& fault,
                   std::chrono::milliseconds took, std::chrono::milliseconds bound) {
    std::cout << "figure: " << operation << " | " << fault << " | took " << took.count()
              << " ms | limit " << bound.count() << " ms\n"
              << std::flush;
    testing::Test::RecordProperty(
        operation + " | " + fault,
        std::to_string(took.count()) + " ms of " + std::to_string(bound.count()));
    // A bound of 5000 ms passes up to and including 6000 ms; a miss is non-fatal, so the test goes
    // on.
    EXPECT_LE(took, bound + std::chrono::seconds(1))
        << operation << " under " << fault << " overran its limit";
}

// The result is signed: five seconds forward gives 5, backward -5, so -1 can also be a real
// difference.
long long seconds_between(const std::optional<std::string>& from,
                          const std::optional<std::string>& to) {
    if (!from || !to) return -1;
    const auto a = vellery::parse_rfc3339_utc(*from);
    const auto b = vellery::parse_rfc3339_utc(*to);
    if (!a || !b) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

bool long_run_enabled() {
    const auto value = platform::env_var("VELL_LONG");
    // Unset, empty or any other value, "true" included, counts as off.
    return value && *value == "1";
}

}  // namespace vell::test
