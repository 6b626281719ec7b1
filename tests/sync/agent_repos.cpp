/*
 * Builds the repositories the sync tests run against by issuing git commands through the StoreHome
 * member. The constructor creates the bare origin and the seed with its first commit on main,
 * which add_agent needs as the starting point of each worktree. Origin starts without branches, so
 * clone_branch works only after a test has pushed the branch it names.
 */
#include "agent_repos.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::test {

namespace {

constexpr const char* EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace

AgentRepos::AgentRepos() {
    std::filesystem::create_directories(seed().parent_path());
    git_out(root(), {"init", "-q", "--bare", "origin.git"});
    git_out(root(), {"init", "-q", "--bare", seed().string()});
    // commit-tree needs neither index nor working tree, so it works in a bare repository. It
    // prints the new commit's id, which update-ref then makes the tip of main.
    const auto commit = git_out(seed(), {"commit-tree", EMPTY_TREE, "-m", "init: tracked seed"});
    git_out(seed(), {"update-ref", "refs/heads/main", commit});
    // Makes main the current branch whatever default branch name git is configured with.
    git_out(seed(), {"symbolic-ref", "HEAD", "refs/heads/main"});
}

std::filesystem::path AgentRepos::add_agent(const std::string& id) {
    // The relative path starts at the seed, so id "vintu" gives ../agents/vintu on branch a-vintu.
    git_out(seed(), {"worktree", "add", "../agents/" + id, "-b", "a-" + id, "main"});
    return worktree(id);
}

void AgentRepos::commit_file(const std::filesystem::path& dir, const std::string& name,
                             const std::string& content, const std::string& message) {
    std::filesystem::create_directories((dir / name).parent_path());
    auto written = platform::write_file(dir / name, content);
    // A failed assertion returns from this function only: nothing is committed, but the calling
    // test runs on.
    ASSERT_TRUE(written.has_value()) << written.error().message();
    git_out(dir, {"add", "--", name});
    git_out(dir, {"commit", "-q", "-m", message});
}

void AgentRepos::commit_removal(const std::filesystem::path& dir, const std::string& name,
                                const std::string& message) {
    git_out(dir, {"rm", "-q", "--", name});
    git_out(dir, {"commit", "-q", "-m", message});
}

void AgentRepos::wire_origin(const std::filesystem::path& dir) {
    // Linked worktrees share the seed's configuration, so one call serves all of them and a second
    // would fail because origin exists.
    git_out(dir, {"remote", "add", "origin", origin_url()});
}

std::filesystem::path AgentRepos::clone_branch(const std::string& branch, const std::string& name) {
    git_out(root(), {"clone", "-q", "-b", branch, origin_url(), name});
    return root() / name;
}

std::string AgentRepos::git_out(const std::filesystem::path& dir,
                                const std::vector<std::string>& args,
                                std::optional<std::string> input) {
    return home_.git_out(dir, args, std::move(input));
}

vellery::SyncSettings AgentRepos::record() const {
    return home_.record();
}

void AgentRepos::save(const vellery::SyncSettings& settings) const {
    home_.save(settings);
}

std::optional<std::string> AgentRepos::settings_bytes() const {
    auto bytes = platform::read_file(home() / "settings.json");
    // Any read error gives nullopt, not just an absent file.
    if (!bytes) return std::nullopt;
    return *bytes;
}

vellery::SyncSettings record_with(vellery::SyncState state, std::optional<std::string> remote_url) {
    vellery::SyncSettings settings;
    settings.state = state;
    settings.remote_url = std::move(remote_url);
    return settings;
}

}  // namespace vell::test
