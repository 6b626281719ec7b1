#pragma once
// The agent record info.json kept in each agent's worktree: who the agent is, when and where it
// was last started, the machines it ran on and the projects it worked in. It is only ever created
// (from the record of the legacy per-agent layout, H/vellery/<id>/info.json, which is read and
// never changed) and then versioned like the agent's other files.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vell::vellery {

inline constexpr std::string_view AGENT_INFO_FILE_NAME = "info.json";

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;

    bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;  // empty when no branch was recorded
    std::string first_seen;
    std::string last_seen;

    bool operator==(const ProjectHistoryEntry&) const = default;
};

// Field order is the member order of the JSON record.
struct AgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;  // left out of the JSON when absent
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;

    bool operator==(const AgentInfo&) const = default;
};

// The entries of a legacy "project_history" array, in order, without sorting or de-duplication.
// A text becomes an entry with an empty branch and both timestamps `default_ts`; an object is
// taken unchanged when it holds "name", "branch", "first_seen" and "last_seen", all texts; every
// other element is dropped. Anything but an array gives the empty list. Never fails.
std::vector<ProjectHistoryEntry> convert_project_history(const nlohmann::ordered_json& elements,
                                                         std::string_view default_ts);

// The project history held by the text of a legacy record: text that is not UTF-8, starts with a
// byte-order mark, nests deeper than MAX_JSON_DEPTH (json_depth.hpp) or is not one JSON value is
// read as an empty object, and anything but an object with a "project_history" array gives the
// empty list.
std::vector<ProjectHistoryEntry> legacy_project_history(std::string_view legacy_text,
                                                        std::string_view default_ts);

// The record as compact JSON: no white space between tokens, no final line break, members in
// field order, arrays always written, strings escaped like settings.json.
std::string encode_agent_info(const AgentInfo& info);

// Builds the record of `agent_id` from its legacy record and writes it to `target` with
// write_atomic; `target` is not checked beforehand. The start time is the legacy record's
// modification time (links followed) or, when it cannot be examined, the current time. Resolving
// the legacy path creates H/vellery when missing (fatal when that fails). A legacy record that
// is there but is no regular file (a named pipe, a device, a directory) is not read, without
// waiting on it, and counts as one without history; `legacy_refused`, when given, then receives
// the read's error (platform::is_not_regular_file) and is left as it is otherwise.
std::expected<void, std::error_code> create_agent_info(std::string_view agent_id,
                                                       const std::filesystem::path& target,
                                                       std::error_code* legacy_refused = nullptr);

// Replaces the file at `path` by `bytes` with platform::replace_file: a fresh temporary sibling
// created exclusively (never written through a link), the old file's mode kept, then a rename.
// The first error is returned, and no temporary file is left behind.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace vell::vellery
