#pragma once
// The throw-away home every test folder that drives the store starts from: the serial lock held
// for the whole test, KIV_HOME pointing into a fresh temporary directory, and git isolated from
// the user's configuration and never allowed to prompt. Remotes and clones go beside the home,
// never inside it, so a test can still see that the home holds only what the store put there.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/sync_settings.hpp"

namespace vell::test {

// Everything environmental the store and git read, pointed into one temporary directory. Holds
// the serial lock for its whole life. The layout accessors are written out rather than asked of
// the library, so that a test notices when the store moves something.
class StoreHome {
  public:
    StoreHome();

    const std::filesystem::path& root() const { return temp_.path(); }
    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path tracked() const { return home() / "psyches" / "tracked"; }
    std::filesystem::path seed() const { return tracked() / "seed"; }
    std::string seed_text() const;
    std::filesystem::path worktree(const std::string& id) const;
    // The user's global git config as git sees it during the test: empty until set_user_config
    // writes a setting, standing in for a developer's ~/.gitconfig.
    std::filesystem::path global_config() const { return temp_ / "global-gitconfig"; }
    void set_user_config(const std::string& name, const std::string& value);

    // A bare repository outside the home, standing in for the remote.
    std::filesystem::path make_bare(const std::string& name);

    // Sync enabled with this URL and an open gate.
    void enable_sync(const std::string& url);
    vellery::SyncSettings record() const;
    void save(const vellery::SyncSettings& settings) const;
    // The retry windows as if they had elapsed: next_retry_after_ts one second in the past, the
    // home's and each agent's own.
    void let_retry_window_pass();

    // Writes a file into an agent's worktree (which must exist).
    void write(const std::string& id, const std::string& name, const std::string& content);
    std::optional<std::string> read(const std::string& id, const std::string& name) const;

    // The identity of git_out's commits, never one the store uses.
    static constexpr const char* OTHER_NAME = "elsewhere";
    static constexpr const char* OTHER_EMAIL = "elsewhere@example.invalid";
    // Real git, not the fault on PATH, with the identity above: its trimmed output, or the test
    // fails.
    std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        std::optional<std::string> input = std::nullopt);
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

}  // namespace vell::test
