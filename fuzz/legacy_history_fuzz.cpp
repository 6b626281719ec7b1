// Any bytes as a legacy agent record. Reading its project history must never crash or hang, and
// the record built from that history, once encoded, must read back to the same history, both
// as a legacy record and through the element conversion. The machine name is taken from the
// input's raw bytes, so the encoder also meets text that is not UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/vellery/agent_info.hpp"
#include "common/vellery/json_depth.hpp"
#include "json_oracle.hpp"
#include "platform/utf8.hpp"

namespace {

using vell::fuzz::Json;
using vell::vellery::AgentInfo;
using vell::vellery::convert_project_history;
using vell::vellery::encode_agent_info;
using vell::vellery::legacy_project_history;
using vell::vellery::ProjectHistoryEntry;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view STARTED = "2024-03-05T07:08:09Z";
// A different default on the way back: a history that reads back equal took none of it.
constexpr std::string_view OTHER_DEFAULT = "1999-12-31T23:59:59Z";

void check(bool ok, const char* property) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", property);
    std::abort();
}

std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

void check_round_trip(const std::vector<ProjectHistoryEntry>& history, std::string_view machine) {
    AgentInfo info;
    info.agent_id = "fuzz-agent";
    info.last_started = std::string(STARTED);
    info.last_machine_name = std::string(machine);
    if (!history.empty()) info.last_project_name = history.front().name;
    info.machine_history.push_back({std::string(machine), info.last_started, info.last_started});
    info.project_history = history;

    const std::string encoded = encode_agent_info(info);
    check(vell::platform::is_valid_utf8(encoded), "the record is valid UTF-8");
    const Json record = Json::parse(encoded, nullptr, /*allow_exceptions=*/false);
    check(!record.is_discarded() && record.is_object(), "the record is one JSON object");
    check(record.dump() == encoded, "the record is written compact");

    std::vector<std::string> names{"agent_id", "last_started", "last_machine_name"};
    if (info.last_project_name) names.emplace_back("last_project_name");
    names.emplace_back("machine_history");
    names.emplace_back("project_history");
    check(member_names(record) == names, "the record's members are in field order");

    check(legacy_project_history(encoded, OTHER_DEFAULT) == history,
          "the encoded record reads back to the same history");
    check(convert_project_history(record.at("project_history"), OTHER_DEFAULT) == history,
          "the encoded history converts back to itself");
    if (vell::platform::is_valid_utf8(machine)) {
        check(record.at("last_machine_name") == std::string(machine), "a UTF-8 name is kept");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view machine = text.substr(0, 24);

    const std::vector<ProjectHistoryEntry> history = legacy_project_history(text, STARTED);
    check_round_trip(history, machine);

    // The same bytes as the elements themselves, whatever JSON value they hold.
    const auto [shape, value] = vell::fuzz::parse_within(text, vell::vellery::MAX_JSON_DEPTH);
    if (shape == vell::fuzz::Shape::Parsed) {
        if (!text.starts_with(BYTE_ORDER_MARK)) {
            const bool holds_history = value->is_object() && value->contains("project_history");
            check(history == (holds_history
                                  ? convert_project_history(value->at("project_history"), STARTED)
                                  : std::vector<ProjectHistoryEntry>{}),
                  "the history is the conversion of the \"project_history\" member");
        }
        const std::vector<ProjectHistoryEntry> converted = convert_project_history(*value, STARTED);
        check(value->is_array() || converted.empty(), "only an array gives entries");
        check(converted.size() <= (value->is_array() ? value->size() : 0),
              "no element gives more than one entry");
        check_round_trip(converted, machine);
    } else {
        check(history.empty(), "a text that is no JSON value gives no history");
    }
    return 0;
}
