#include "vell/agents_view.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>

#include "common/git/git_runner.hpp"
#include "common/git/worktree_add.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "vell/cli.hpp"

namespace vell::cli {

namespace {

// git's own short form is seven digits at least; a person only needs to recognise it.
constexpr std::size_t SHORT_ID = 7;

std::optional<std::uint64_t> number_of(const std::string& text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string branch_ref(std::string_view id) {
    return "refs/heads/" + tracked::branch_name(tracked::WorktreeKind::Agent, id);
}

// The same count as the status's: the store's own first commit on main, which every branch
// starts from, is no work of the agent's.
std::optional<std::uint64_t> unpushed_commits(const std::string& worktree, std::string_view id) {
    const auto counted =
        git::run_git({"-C", worktree, "rev-list", "--count", branch_ref(id), "--not",
                      std::string(git::MAIN_BRANCH_REF), "--remotes=origin"},
                     std::nullopt, git::in_force(git::LIMIT_STORE_QUERY));
    if (!counted) return std::nullopt;
    return number_of(*counted);
}

std::optional<LastCommit> last_commit_of(const std::string& worktree, std::string_view id) {
    // NUL between the fields: a subject may hold any other character.
    const auto shown = git::run_git({"-C", worktree, "log", "-1", "--no-show-signature",
                                     "--format=%H%x00%ct%x00%s", branch_ref(id), "--"},
                                    std::nullopt, git::in_force(git::LIMIT_STORE_QUERY));
    if (!shown) return std::nullopt;
    const std::string& text = *shown;
    const auto first = text.find('\0');
    const auto second = first == std::string::npos ? first : text.find('\0', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const auto seconds = number_of(text.substr(first + 1, second - first - 1));
    if (!seconds) return std::nullopt;
    const vellery::TimePoint at{std::chrono::seconds(static_cast<std::int64_t>(*seconds))};
    return LastCommit{text.substr(0, first), vellery::rfc3339_utc(at), text.substr(second + 1)};
}

nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<std::filesystem::path> agent_worktrees() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    const auto agents = vellery::tracked_dir_path() / "agents";
    for (auto it = std::filesystem::directory_iterator(agents, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error)) continue;
        // A directory without ".git" is no worktree (yet): "vell worktree ID" makes one there.
        if (!std::filesystem::exists(it->path() / ".git", kind_error)) continue;
        found.push_back(it->path());
    }
    std::ranges::sort(found, {}, [](const std::filesystem::path& path) {
        return platform::path_text_lossy(path.filename());
    });
    return found;
}

std::vector<AgentView> gather_agents(bool remote_set) {
    std::vector<AgentView> agents;
    for (const auto& worktree : agent_worktrees()) {
        AgentView agent;
        agent.id = platform::path_text_lossy(worktree.filename());
        agent.worktree = worktree;
        const auto dir = platform::path_text_lossy(worktree);
        agent.counted = remote_set;
        if (remote_set) agent.unpushed = unpushed_commits(dir, agent.id);
        agent.last_commit = last_commit_of(dir, agent.id);
        agent.sync_in_progress = git::cycle_running(worktree);
        agents.push_back(std::move(agent));
    }
    return agents;
}

nlohmann::ordered_json agent_json(const AgentView& agent) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    const auto& last = agent.last_commit;
    entry[AGENT_ID_MEMBER] = agent.id;
    entry[AGENT_WORKTREE_MEMBER] = vellery::display_path(agent.worktree);
    entry[AGENT_UNPUSHED_MEMBER] =
        agent.unpushed ? nlohmann::ordered_json(*agent.unpushed) : nlohmann::ordered_json(nullptr);
    entry[AGENT_LAST_COMMIT_MEMBER] = or_null(last ? std::optional(last->id) : std::nullopt);
    entry[AGENT_LAST_COMMIT_TS_MEMBER] =
        or_null(last ? std::optional(last->committed) : std::nullopt);
    entry[AGENT_LAST_SUBJECT_MEMBER] =
        or_null(last ? std::optional(platform::decode_utf8_lossy(last->subject)) : std::nullopt);
    entry[AGENT_IN_PROGRESS_MEMBER] = agent.sync_in_progress;
    return entry;
}

std::string agent_line(const AgentView& agent) {
    constexpr std::string_view SEPARATOR = "  ";
    std::string line = agent.id + std::string(SEPARATOR) + vellery::display_path(agent.worktree);
    line += SEPARATOR;
    if (!agent.counted) {
        line += AGENTS_SYNC_OFF_WORDS;
    } else if (!agent.unpushed) {
        line += NOT_COUNTED_WORDS;
    } else {
        const auto n = *agent.unpushed;
        line += std::to_string(n) + " commit" + (n == 1 ? "" : "s") + " not yet on the remote";
    }
    line += SEPARATOR;
    if (const auto& last = agent.last_commit) {
        const auto at = vellery::parse_rfc3339_utc(last->committed);
        line += last->id.substr(0, SHORT_ID) + " " +
                (at ? vellery::local_time_text(*at) : last->committed) + " " + last->subject;
    } else {
        line += NO_COMMIT_WORDS;
    }
    if (agent.sync_in_progress)
        line += std::string(SEPARATOR) + std::string(IN_PROGRESS_AGENT_WORDS);
    return shown_line(line);
}

}  // namespace vell::cli
