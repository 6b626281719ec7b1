#include "common/sync/push.hpp"

#include <map>
#include <string_view>

#include "common/git/worktree_guard.hpp"
#include "common/sync/agent_sync_state.hpp"
#include "common/sync/pull_cycle.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"

namespace vell::sync {

namespace {

using git::GitRunError;

// What "push --porcelain" says of `ref`: its flag ("!" refused, " ", "+", "*", "=" and "-" for
// the ways it went through), nothing when no line names it (the push failed before the refs).
std::optional<char> ref_flag(std::string_view out, const std::string& ref) {
    const std::string marked = ":" + ref + "\t";
    while (!out.empty()) {
        const auto end = out.find('\n');
        const auto line = out.substr(0, end);
        if (line.size() > 1 && line[1] == '\t' && line.find(marked) != std::string_view::npos) {
            return line.front();
        }
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return std::nullopt;
}

constexpr std::string_view AGENT_BRANCH_PREFIX = "a-";

}  // namespace

std::expected<std::optional<GitRunError>, GitRunError> push_commit(
    const std::string& branch, const std::string& commit, const std::filesystem::path& worktree,
    const std::vector<std::string>& origin_config, const Deadline& deadline,
    const std::vector<std::string>& along) {
    const std::string ref = "refs/heads/" + branch;
    std::vector<std::string> args = origin_config;
    for (auto arg : {std::string("push"), std::string("--porcelain"), std::string("origin"),
                     commit + ":" + ref}) {
        args.push_back(std::move(arg));
    }
    args.insert(args.end(), along.begin(), along.end());
    auto pushed = git_exit_in(worktree, std::move(args), deadline.bound(step_limit()));
    if (!pushed) return std::unexpected(pushed.error());
    const auto flag = ref_flag(pushed->out, ref);
    // Another agent's branch refused (the remote moved it) fails the whole push, not this one.
    if (pushed->code == 0 || (flag && *flag != '!')) return std::optional<GitRunError>();
    if (flag) return std::optional<GitRunError>(failure_of(*pushed));
    return std::unexpected(failure_of(*pushed));
}

std::vector<std::string> branches_to_push_along(const std::filesystem::path& worktree,
                                                const std::string& branch,
                                                const Deadline& deadline) {
    auto listed = git_in(worktree,
                         {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/main",
                          "refs/heads/" + std::string(AGENT_BRANCH_PREFIX) + "*",
                          "refs/remotes/origin/" + std::string(AGENT_BRANCH_PREFIX) + "*"},
                         deadline.bound(step_limit()));
    if (!listed) return {};  // only what goes along is lost, the agent's own push is not
    std::map<std::string, std::string> local;
    std::map<std::string, std::string> tracking;
    for (const auto line : platform::split_lines(*listed, platform::CarriageReturn::Dropped)) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto name = line.substr(0, space);
        const std::string id(line.substr(space + 1));
        constexpr std::string_view HEADS = "refs/heads/";
        constexpr std::string_view TRACKING = "refs/remotes/origin/";
        if (name.starts_with(HEADS)) local[std::string(name.substr(HEADS.size()))] = id;
        if (name.starts_with(TRACKING)) tracking[std::string(name.substr(TRACKING.size()))] = id;
    }
    std::vector<std::string> along;
    const auto agents = worktree.parent_path();
    const auto main = local.find("main");
    for (const auto& [name, id] : local) {
        if (name == branch || !name.starts_with(AGENT_BRANCH_PREFIX)) continue;
        const auto remote = tracking.find(name);
        if (remote != tracking.end() && remote->second == id) continue;
        // Never synced (the remote lacks it, or this home never heard): its own commits go;
        // an agent that has none yet waits for its own first cycle.
        if (remote == tracking.end() && (main == local.end() || main->second == id)) continue;
        // Behind the remote or beside it: its own cycle brings it along first. Pushed, it
        // would only be refused, at every cycle of every other agent.
        if (remote != tracking.end()) {
            auto ahead = git_exit_in(worktree, {"merge-base", "--is-ancestor", remote->second, id},
                                     deadline.bound(step_limit()));
            if (!ahead || ahead->code != 0) continue;
        }
        const auto agent =
            agents / platform::path_from_text(name.substr(AGENT_BRANCH_PREFIX.size()));
        // An agent whose own cycle runs pushes for itself; its fetch and this push would only
        // meet on its remote-tracking ref.
        if (load_agent_state(agent).failed() || git::cycle_running(agent)) continue;
        along.push_back("refs/heads/" + name + ":refs/heads/" + name);
    }
    return along;
}

}  // namespace vell::sync
