#pragma once
// The two records the save-loop helper writes in turn, shared by the helper and the crash tests
// that kill it: after any kill the file on disk must hold exactly one of them.

#include <string>

#include "common/vellery/agent_info.hpp"
#include "common/vellery/sync_settings.hpp"

namespace vell::test::crash {

// Differ in every field and in length, so that a mix of the two or a cut-off one cannot pass
// for either.
inline vellery::SyncSettings settings_a() {
    vellery::SyncSettings s;
    s.state = vellery::SyncState::Enabled;
    s.remote_url = "https://example.invalid/agents/store-a.git";
    s.acked_ts = "2024-03-05T07:08:09Z";
    s.consecutive_failures = 1;
    s.last_failure_reason = std::string(3000, 'a');
    return s;
}

inline vellery::SyncSettings settings_b() {
    vellery::SyncSettings s;
    s.state = vellery::SyncState::Failing;
    s.remote_url = "git@example.invalid:agents/store-b.git";
    s.last_prompted_ts = "2025-11-12T13:14:15Z";
    s.consecutive_failures = 4294967295u;
    s.recovered_aborts = 12;
    s.last_failure_ts = "2025-11-12T13:14:16Z";
    s.last_failure_reason = "remote: Repository not found.\n" + std::string(9000, 'b');
    s.next_retry_after_ts = "2025-11-12T13:19:16Z";
    return s;
}

inline std::string agent_info_bytes(char tag, std::size_t projects) {
    vellery::AgentInfo info;
    info.agent_id = std::string("crash-") + tag;
    info.last_started = "2024-03-05T07:08:09Z";
    info.last_machine_name = std::string("machine-") + tag;
    info.machine_history.push_back({info.last_machine_name, info.last_started, info.last_started});
    for (std::size_t i = 0; i < projects; ++i) {
        info.project_history.push_back({std::string("project-") + tag + "-" + std::to_string(i),
                                        "main", info.last_started, info.last_started});
    }
    if (!info.project_history.empty()) info.last_project_name = info.project_history[0].name;
    return vellery::encode_agent_info(info);
}

inline std::string info_a() {
    return agent_info_bytes('a', 40);
}
inline std::string info_b() {
    return agent_info_bytes('b', 150);
}

}  // namespace vell::test::crash
