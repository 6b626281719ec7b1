#include "common/vellery/agent_info.hpp"

#include <utility>

#include "common/vellery/home.hpp"
#include "common/vellery/record_text.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace vell::vellery {

namespace fs = std::filesystem;

namespace {

// Ordered, so that the record is written in field order.
using Json = nlohmann::ordered_json;

constexpr std::string_view AGENT_ID = "agent_id";
constexpr std::string_view LAST_STARTED = "last_started";
constexpr std::string_view LAST_MACHINE_NAME = "last_machine_name";
constexpr std::string_view LAST_PROJECT_NAME = "last_project_name";
constexpr std::string_view MACHINE_HISTORY = "machine_history";
constexpr std::string_view PROJECT_HISTORY = "project_history";
constexpr std::string_view NAME = "name";
constexpr std::string_view BRANCH = "branch";
constexpr std::string_view FIRST_SEEN = "first_seen";
constexpr std::string_view LAST_SEEN = "last_seen";

// The legacy record as one JSON value; whatever cannot be that is an empty object.
Json parse_legacy(std::string_view text) {
    return parse_record_text(text).value_or(Json::object());
}

// A member that must be present and hold a text (the empty text included).
bool read_text(const Json& object, std::string_view name, std::string& field) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    field = it->get<std::string>();
    return true;
}

std::optional<ProjectHistoryEntry> read_entry(const Json& object) {
    ProjectHistoryEntry entry;
    if (read_text(object, NAME, entry.name) && read_text(object, BRANCH, entry.branch) &&
        read_text(object, FIRST_SEEN, entry.first_seen) &&
        read_text(object, LAST_SEEN, entry.last_seen)) {
        return entry;
    }
    return std::nullopt;
}

Json encode_machine(const MachineHistoryEntry& entry) {
    Json object = Json::object();
    object[NAME] = entry.name;
    object[FIRST_SEEN] = entry.first_seen;
    object[LAST_SEEN] = entry.last_seen;
    return object;
}

Json encode_project(const ProjectHistoryEntry& entry) {
    Json object = Json::object();
    object[NAME] = entry.name;
    object[BRANCH] = entry.branch;
    object[FIRST_SEEN] = entry.first_seen;
    object[LAST_SEEN] = entry.last_seen;
    return object;
}

}  // namespace

std::vector<ProjectHistoryEntry> convert_project_history(const Json& elements,
                                                         std::string_view default_ts) {
    std::vector<ProjectHistoryEntry> history;
    if (!elements.is_array()) return history;
    for (const auto& element : elements) {
        if (element.is_string()) {
            history.push_back(
                {element.get<std::string>(), "", std::string(default_ts), std::string(default_ts)});
        } else if (element.is_object()) {
            if (auto entry = read_entry(element)) history.push_back(std::move(*entry));
        }
    }
    return history;
}

std::vector<ProjectHistoryEntry> legacy_project_history(std::string_view legacy_text,
                                                        std::string_view default_ts) {
    const Json legacy = parse_legacy(legacy_text);
    if (!legacy.is_object()) return {};
    auto it = legacy.find(PROJECT_HISTORY);
    if (it == legacy.end() || !it->is_array()) return {};
    return convert_project_history(*it, default_ts);
}

std::string encode_agent_info(const AgentInfo& info) {
    Json record = Json::object();
    record[AGENT_ID] = info.agent_id;
    record[LAST_STARTED] = info.last_started;
    record[LAST_MACHINE_NAME] = info.last_machine_name;
    if (info.last_project_name) record[LAST_PROJECT_NAME] = *info.last_project_name;
    Json machines = Json::array();
    for (const auto& entry : info.machine_history) machines.push_back(encode_machine(entry));
    record[MACHINE_HISTORY] = std::move(machines);
    Json projects = Json::array();
    for (const auto& entry : info.project_history) projects.push_back(encode_project(entry));
    record[PROJECT_HISTORY] = std::move(projects);
    // Replacing instead of throwing: a machine name may carry any bytes, and the record is worth
    // more than their exact form.
    return record.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::expected<void, std::error_code> create_agent_info(std::string_view agent_id,
                                                       const fs::path& target,
                                                       std::error_code* legacy_refused) {
    const fs::path legacy = legacy_info_path(agent_id);

    // A legacy record that exists dates the agent's start even when its content is unusable.
    const auto legacy_meta = platform::metadata(legacy);
    const std::string started = rfc3339_utc(legacy_meta ? legacy_meta->modified : utc_now());

    auto legacy_text = platform::read_file(legacy);
    if (!legacy_text && legacy_refused && platform::is_not_regular_file(legacy_text.error())) {
        *legacy_refused = legacy_text.error();
    }
    auto history = legacy_project_history(legacy_text ? *legacy_text : "{}", started);

    const std::string machine = platform::machine_name();

    AgentInfo info;
    info.agent_id = std::string(agent_id);
    info.last_started = started;
    info.last_machine_name = machine;
    if (!history.empty()) info.last_project_name = history.front().name;
    info.machine_history.push_back({machine, started, started});
    info.project_history = std::move(history);

    return write_atomic(target, encode_agent_info(info));
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes) {
    return platform::replace_file(path, bytes);
}

}  // namespace vell::vellery
