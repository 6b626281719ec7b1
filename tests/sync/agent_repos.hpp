#pragma once
// The layout the store builds, made with plain git in the shared home: a bare seed repository
// with a commit on main, agent worktrees added from it on branches "a-<id>", and a bare
// repository standing in for the remote, reached through its file path.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/support/store_home.hpp"
#include "common/vellery/sync_settings.hpp"

namespace vell::test {

class AgentRepos {
  public:
    AgentRepos();

    const std::filesystem::path& root() const { return home_.root(); }
    std::filesystem::path home() const { return home_.home(); }
    std::filesystem::path seed() const { return home_.seed(); }
    std::filesystem::path origin() const { return root() / "origin.git"; }
    std::filesystem::path worktree(const std::string& id) const { return home_.worktree(id); }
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

    // The real git's answer, trimmed, or the test fails; its commits carry an identity of
    // their own.
    std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        std::optional<std::string> input = std::nullopt);

    // The record as it is on disk now; the raw bytes of settings.json (nothing when absent).
    vellery::SyncSettings record() const;
    void save(const vellery::SyncSettings& settings) const;
    std::optional<std::string> settings_bytes() const;

  private:
    StoreHome home_;
};

// A settings record with the given state, the fixture's remote and nothing else.
vellery::SyncSettings record_with(vellery::SyncState state,
                                  std::optional<std::string> remote_url = std::nullopt);

}  // namespace vell::test
