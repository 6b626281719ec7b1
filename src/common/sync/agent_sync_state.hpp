#pragma once
// What concerns one agent's branch alone: its push refused by a rule or a hook of the remote's, a
// path this machine cannot check out, a replay that cannot be settled, pushes lost to other
// machines. Counted and backed off for that agent only, so that one refused branch never stops
// the home's other agents; what concerns the remote as a whole stays in the home's record. Kept in
// a small file of the agent's own in its worktree's git directory, written by the agent's cycle
// under its cycle lock: the home's record has no lock, and many agents' cycles end at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vell::sync {

struct AgentSyncState {
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_failure_ts;
    // The fixed texts of the home's last_failure_reason, and "refused: ..." for a refusal of
    // vell's own.
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> last_failure_detail;
    std::optional<std::string> next_retry_after_ts;

    bool failed() const { return consecutive_failures != 0 || last_failure_reason.has_value(); }
    bool operator==(const AgentSyncState&) const = default;
};

inline constexpr std::string_view AGENT_STATE_FILE_NAME = "vell-sync-state.json";

// The agent's state; the default (nothing failed) when there is no file or it does not read.
AgentSyncState load_agent_state(const std::filesystem::path& worktree);

// Writes the state whole; the default state removes the file.
std::expected<void, std::error_code> save_agent_state(const std::filesystem::path& worktree,
                                                      const AgentSyncState& state);

// The members as status shows them, in the order of the home's record.
nlohmann::ordered_json agent_state_json(const AgentSyncState& state);

// Whether the agent's own window lets a cycle run at `now_text` (a retry time that is no
// timestamp counts as absent, as in the home's record).
bool agent_gate_is_open(const AgentSyncState& state, const std::string& now_text);

}  // namespace vell::sync
