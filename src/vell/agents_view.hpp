#pragma once
// What a person is shown about each agent of the store: where its worktree is, its last commit,
// what of its branch the remote lacks, and whether a sync holds it now. Gathered by looking
// only: nothing is created, locked for more than a moment, or fetched.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vell::cli {

struct LastCommit {
    std::string id;         // the full object name
    std::string committed;  // the commit's date, in the record's UTC timestamp form
    std::string subject;    // as git has it, lossy UTF-8
};

struct AgentView {
    std::string id;
    std::filesystem::path worktree;
    // Commits of the agent's branch that neither main nor any remote-tracking ref of origin
    // holds, counted without asking the remote; nothing where no remote URL is set or git could
    // not count.
    std::optional<std::uint64_t> unpushed;
    bool counted = false;                   // a remote URL is set, so `unpushed` was asked for
    std::optional<LastCommit> last_commit;  // nothing where git could not read the branch
    bool sync_in_progress = false;
};

// The worktrees under the store's agents/ directory (those with a ".git"), in the order of their
// ids; none where the home holds no store.
std::vector<std::filesystem::path> agent_worktrees();

// Every agent of agent_worktrees, each git look-up under the store query's limit. `remote_set`:
// a remote URL is on record, so the commits it lacks are counted.
std::vector<AgentView> gather_agents(bool remote_set);

// The JSON members of one agent, always all of them, in this order (null when absent).
inline constexpr std::string_view AGENT_ID_MEMBER = "id";
inline constexpr std::string_view AGENT_WORKTREE_MEMBER = "worktree";
inline constexpr std::string_view AGENT_UNPUSHED_MEMBER = "unpushed_commits";
inline constexpr std::string_view AGENT_LAST_COMMIT_MEMBER = "last_commit";
inline constexpr std::string_view AGENT_LAST_COMMIT_TS_MEMBER = "last_commit_ts";
inline constexpr std::string_view AGENT_LAST_SUBJECT_MEMBER = "last_commit_subject";
inline constexpr std::string_view AGENT_IN_PROGRESS_MEMBER = "sync_in_progress";

nlohmann::ordered_json agent_json(const AgentView& agent);

// The words of one agent's line after its id and worktree.
inline constexpr std::string_view AGENTS_SYNC_OFF_WORDS = "sync off";
inline constexpr std::string_view NOT_COUNTED_WORDS = "commits not on the remote not counted";
inline constexpr std::string_view NO_COMMIT_WORDS = "no commit readable";
inline constexpr std::string_view IN_PROGRESS_AGENT_WORDS = "sync in progress";
// What "vell agents" says of a store without agents.
inline constexpr std::string_view NO_AGENTS_TEXT = "no agents yet ('vell worktree ID' makes one)";

// One line for a person, fields separated by two spaces, controls escaped:
//   <id>  <worktree>  <N commits not yet on the remote | AGENTS_SYNC_OFF_WORDS>  <short id> <local
//   date> <subject>[  IN_PROGRESS_AGENT_WORDS]
std::string agent_line(const AgentView& agent);

}  // namespace vell::cli
