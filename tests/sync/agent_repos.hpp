#pragma once
// The layout the store builds, made with plain git: a bare seed repository with a commit on
// main, agent worktrees added from it on branches "a-<id>", and a bare repository standing in
// for the remote, reached through its file path. The home points at the same temporary tree.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/sync_settings.hpp"

namespace vell::test {

class AgentRepos {
  public:
    AgentRepos();

    const std::filesystem::path& root() const { return temp_.path(); }
    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path seed() const { return temp_ / "tracked" / "seed"; }
    std::filesystem::path origin() const { return temp_ / "origin.git"; }
    std::filesystem::path worktree(const std::string& id) const {
        return temp_ / "tracked" / "agents" / id;
    }
    std::string origin_url() const { return origin().string(); }

    // "worktree add ../agents/<id> -b a-<id> main" in the seed; the worktree's path.
    std::filesystem::path add_agent(const std::string& id);

    // Writes the file, stages and commits it; fails the test when git refuses.
    void commit_file(const std::filesystem::path& dir, const std::string& name,
                     const std::string& content, const std::string& message);
    // "git rm" and commit.
    void commit_removal(const std::filesystem::path& dir, const std::string& name,
                        const std::string& message);
    // Adds origin by path, as the wiring would.
    void wire_origin(const std::filesystem::path& dir);
    // A plain clone of the remote with the branch checked out.
    std::filesystem::path clone_branch(const std::string& branch, const std::string& name);

    // git's answer, trimmed, or the test fails.
    std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args);

    // The record as it is on disk now; the raw bytes of settings.json (nothing when absent).
    vellery::SyncSettings record() const;
    void save(const vellery::SyncSettings& settings) const;
    std::optional<std::string> settings_bytes() const;

  private:
    std::unique_lock<std::mutex> lock_;
    TempDir temp_;
    // No user-level or system git configuration leaks in; commits in the fixture and the
    // rebases of the engine get an identity from the environment.
    EnvGuard global_config_;
    EnvGuard no_system_config_;
    EnvGuard author_name_;
    EnvGuard author_email_;
    EnvGuard committer_name_;
    EnvGuard committer_email_;
    std::optional<HomeEnvGuard> home_guard_;
};

// A settings record with the given state, the fixture's remote and nothing else.
vellery::SyncSettings record_with(vellery::SyncState state,
                                  std::optional<std::string> remote_url = std::nullopt);

}  // namespace vell::test
