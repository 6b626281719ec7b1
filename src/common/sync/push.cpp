#include "common/sync/push.hpp"

#include <string_view>

#include "common/sync/pull_cycle.hpp"

namespace vell::sync {

namespace {

using git::GitRunError;

// A push that origin refused for the branch: "push --porcelain" marks its ref with "!",
// "[rejected]" when another machine had pushed already, "[remote rejected]" when both updated the
// ref at the same moment or a hook of the remote's said no.
bool refused(std::string_view out, const std::string& ref) {
    const std::string marked = ":" + ref + "\t";
    while (!out.empty()) {
        const auto end = out.find('\n');
        const auto line = out.substr(0, end);
        if (line.starts_with("!") && line.find(marked) != std::string_view::npos) return true;
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

std::expected<std::optional<GitRunError>, GitRunError> push_commit(
    const std::string& branch, const std::string& commit, const std::filesystem::path& worktree,
    const std::vector<std::string>& origin_config, const Deadline& deadline) {
    const std::string ref = "refs/heads/" + branch;
    std::vector<std::string> args = origin_config;
    for (auto arg : {std::string("push"), std::string("--porcelain"), std::string("origin"),
                     commit + ":" + ref}) {
        args.push_back(std::move(arg));
    }
    auto pushed = git_exit_in(worktree, std::move(args), deadline.bound(step_limit()));
    if (!pushed) return std::unexpected(pushed.error());
    if (pushed->code == 0) return std::optional<GitRunError>();
    if (refused(pushed->out, ref)) return std::optional<GitRunError>(failure_of(*pushed));
    return std::unexpected(failure_of(*pushed));
}

}  // namespace vell::sync
