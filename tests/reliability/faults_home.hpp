#pragma once
// A throw-away home for the store and the sync engine, driven through the store's own
// operations, with git isolated from the user's configuration and never allowed to prompt. Also
// the fault scripts that stand in for git, and the timing of one operation against its limit.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/temp_dir.hpp"
#include "common/support/wine.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/process.hpp"

namespace vell::test {

// Everything environmental the store and git read, pointed into one temporary directory. Holds
// the serial lock for its whole life.
class StoreHome {
  public:
    StoreHome();

    const std::filesystem::path& root() const { return temp_.path(); }
    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path seed() const;
    // The user's global git config as git sees it during the test: empty until set_user_config
    // writes a setting, standing in for a developer's ~/.gitconfig.
    std::filesystem::path global_config() const { return temp_ / "global-gitconfig"; }
    void set_user_config(const std::string& name, const std::string& value);
    std::filesystem::path worktree(const std::string& id) const;

    // A bare repository outside the home, standing in for the remote.
    std::filesystem::path make_bare(const std::string& name);

    // Sync enabled with this URL and an open gate.
    void enable_sync(const std::string& url);
    vellery::SyncSettings record() const;
    void save(const vellery::SyncSettings& settings) const;
    // The retry window as if it had elapsed: next_retry_after_ts one second in the past.
    void let_retry_window_pass();

    // Writes a file into an agent's worktree (which must exist).
    void write(const std::string& id, const std::string& name, const std::string& content);
    std::optional<std::string> read(const std::string& id, const std::string& name) const;

    // Real git, not the fault on PATH: its trimmed output, or the test fails.
    std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args);
    // The commit a remote has for a branch, or empty when it has none.
    std::string remote_head(const std::string& url, const std::string& branch);
    // A clone of the branch, one more commit with the file, pushed back: the remote moves on.
    void push_from_elsewhere(const std::string& url, const std::string& branch,
                             const std::string& name, const std::string& content);

  private:
    std::unique_lock<std::mutex> lock_;
    TempDir temp_;
    std::vector<std::unique_ptr<EnvGuard>> env_;
    std::optional<HomeEnvGuard> home_guard_;
    int clones_ = 0;
};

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
// commit whose fetch and push each run to the step limit.
platform::ProcessRequest vell_commit_on_a_terminal(const std::string& id,
                                                   const std::string& message,
                                                   const std::string& file);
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
