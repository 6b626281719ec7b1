#pragma once
// The fault scripts that stand in for git, and the timing of one operation against its limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/support/wine.hpp"
#include "platform/process.hpp"

namespace vell::test {

// A git of the test's own, first on PATH: for the arguments it picks (a shell "case" pattern
// over " <args> " with the "-C dir" and "-c pair" prefixes removed), it runs the fault;
// everything else goes to the real git.
std::string fault_script(const std::string& pattern, const std::string& fault);

// Fault bodies for fault_script.
namespace fault {
// Never answers (until killed with its process group).
inline constexpr const char* HANG = "exec sleep 600\n";
// Exits 1 after 1 MiB of error text, line after line.
inline constexpr const char* LONG_ERROR =
    "yes 'error: the remote end hung up while we were talking about it' | head -c 1048576 >&2\n"
    "exit 1\n";
// Exits 128 with error text that is not UTF-8.
inline constexpr const char* NON_UTF8_ERROR =
    "printf 'fatal: \\377\\376 caf\\351 \\300\\257 broken\\n' >&2\nexit 128\n";
// 50 MiB on standard error, then the real git does the work.
inline constexpr const char* FLOOD_THEN_REAL =
    "head -c 52428800 /dev/zero | tr '\\0' 'x' >&2\nexec \"$REAL_GIT\" \"$@\"\n";
// 50 MiB on standard error, then exit 1.
inline constexpr const char* FLOOD_THEN_FAIL =
    "head -c 52428800 /dev/zero | tr '\\0' 'x' >&2\nexit 1\n";
}  // namespace fault

#ifndef _WIN32
// `vell commit <id> -m <message> -- <file>` as a person types it: "script" gives the tool a
// terminal of its own and copies what appears there to its standard output. Its limit covers a
// commit whose fetch and push each run to the step limit. `in_dir` is where the person stands,
// which the commit's stamp describes; without it, the test's own directory.
platform::ProcessRequest vell_commit_on_a_terminal(
    const std::string& id, const std::string& message, const std::string& file,
    const std::optional<std::filesystem::path>& in_dir = std::nullopt);
#endif

// Wall time of one call.
template <typename F>
auto timed(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = std::forward<F>(call)();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::pair{std::move(result), took};
}

// One line of the suite's figures on standard output ("figure: ..."), and the check that the
// operation came back within its bound plus one second of slack for process start-up.
void expect_within(const std::string& operation, const std::string& fault,
                   std::chrono::milliseconds took, std::chrono::milliseconds bound);

// Seconds from one record timestamp to another (-1 when either is missing or malformed).
long long seconds_between(const std::optional<std::string>& from,
                          const std::optional<std::string>& to);

// The long part of the suite runs only with VELL_LONG=1.
bool long_run_enabled();

}  // namespace vell::test
