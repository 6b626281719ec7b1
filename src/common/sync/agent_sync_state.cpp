#include "common/sync/agent_sync_state.hpp"

#include "common/git/worktree_dirs.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view FAILURES = "consecutive_failures";
constexpr std::string_view FAILURE_TS = "last_failure_ts";
constexpr std::string_view REASON = "last_failure_reason";
constexpr std::string_view DETAIL = "last_failure_detail";
constexpr std::string_view RETRY = "next_retry_after_ts";

std::optional<fs::path> state_path(const fs::path& worktree) {
    auto dir = git::worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / platform::path_from_text(AGENT_STATE_FILE_NAME);
}

std::optional<std::string> text_member(const nlohmann::json& json, std::string_view name) {
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A time that is no timestamp of the one form is read as absent: a retry time of "later"
// would otherwise close the agent's window for good.
std::optional<std::string> time_member(const nlohmann::json& json, std::string_view name) {
    auto text = text_member(json, name);
    if (text && !vellery::parse_rfc3339_utc(*text)) return std::nullopt;
    return text;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

AgentSyncState load_agent_state(const fs::path& worktree) {
    const auto path = state_path(worktree);
    if (!path) return {};
    const auto bytes = platform::read_file(*path);
    if (!bytes) return {};
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return {};
    AgentSyncState state;
    if (const auto found = json.find(FAILURES); found != json.end() &&
                                                found->is_number_unsigned() &&
                                                found->get<std::uint64_t>() <= UINT32_MAX) {
        state.consecutive_failures = found->get<std::uint32_t>();
    }
    state.last_failure_ts = time_member(json, FAILURE_TS);
    state.last_failure_reason = text_member(json, REASON);
    state.last_failure_detail = text_member(json, DETAIL);
    state.next_retry_after_ts = time_member(json, RETRY);
    return state;
}

nlohmann::ordered_json agent_state_json(const AgentSyncState& state) {
    return {{FAILURES, state.consecutive_failures},
            {FAILURE_TS, optional_text(state.last_failure_ts)},
            {REASON, optional_text(state.last_failure_reason)},
            {DETAIL, optional_text(state.last_failure_detail)},
            {RETRY, optional_text(state.next_retry_after_ts)}};
}

std::expected<void, std::error_code> save_agent_state(const fs::path& worktree,
                                                      const AgentSyncState& state) {
    const auto path = state_path(worktree);
    if (!path) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (state == AgentSyncState{}) {
        std::error_code error;
        fs::remove(*path, error);
        if (error) return std::unexpected(error);
        return {};
    }
    // git's words are not always UTF-8: replaced, not refused.
    return platform::replace_file(
        *path, agent_state_json(state).dump(-1, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace) +
                   "\n");
}

bool agent_gate_is_open(const AgentSyncState& state, const std::string& now_text) {
    if (!state.next_retry_after_ts) return true;
    const auto retry = vellery::parse_rfc3339_utc(*state.next_retry_after_ts);
    const auto now = vellery::parse_rfc3339_utc(now_text);
    return !retry || !now || !(*now < *retry);
}

}  // namespace vell::sync
