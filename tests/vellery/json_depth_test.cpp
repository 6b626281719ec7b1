#include "common/vellery/json_depth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/agent_info.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"

namespace vell::vellery {
namespace {

namespace fs = std::filesystem;

// `levels` arrays inside one another.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects inside one another, each with the one member "a".
std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "0";
    return text + std::string(levels, '}');
}

struct DepthCase {
    const char* name;
    std::string text;
    std::size_t max_depth;
    bool within;
};

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    EXPECT_EQ(json_depth_within(GetParam().text, GetParam().max_depth), GetParam().within);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepth,
    ::testing::Values(DepthCase{"EmptyText", "", 0, true}, DepthCase{"Scalar", "42", 0, true},
                      DepthCase{"OneLevelAtOne", "[]", 1, true},
                      DepthCase{"TwoLevelsAtOne", "[{}]", 1, false},
                      DepthCase{"SiblingsDoNotAdd", "[[],[],{}]", 2, true},
                      DepthCase{"BracketsInAString", "[\"[[[{{{\"]", 1, true},
                      DepthCase{"EscapedQuoteKeepsTheString", "[\"\\\"[[\"]", 1, true},
                      DepthCase{"EscapedBackslashEndsTheString", "[\"\\\\\"[[]]]", 1, false},
                      DepthCase{"StrayClosersDoNotGoBelowZero", "]]]]{[", 2, true},
                      DepthCase{"UnclosedCountsToo", "{\"a\": [[", 2, false},
                      DepthCase{"DefaultLimitHolds", nested_arrays(MAX_JSON_DEPTH), MAX_JSON_DEPTH,
                                true},
                      DepthCase{"DefaultLimitPlusOne", nested_objects(MAX_JSON_DEPTH + 1),
                                MAX_JSON_DEPTH, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Deep enough to exhaust the stack of a reader without the guard: the parser copies an object's
// earlier members, recursively, whenever a later member makes its storage grow.
constexpr std::size_t STACK_BREAKING_DEPTH = 100000;

struct DeepText {
    const char* name;
    std::string deep_value;  // a value nested STACK_BREAKING_DEPTH levels
};

const std::vector<DeepText>& deep_texts() {
    static const std::vector<DeepText> texts{
        {"arrays", nested_arrays(STACK_BREAKING_DEPTH)},
        {"objects", nested_objects(STACK_BREAKING_DEPTH)},
        {"unclosed", std::string(STACK_BREAKING_DEPTH, '[')},
    };
    return texts;
}

TEST(DeepNesting, SettingsTextReadsAsDefaultAndASaveStartsAfresh) {
    for (const auto& deep : deep_texts()) {
        SCOPED_TRACE(deep.name);
        const std::string text =
            "{\"deep\": " + deep.deep_value + ", \"sync\": {\"state\": \"enabled\"}, \"b\": 1}";
        EXPECT_EQ(parse_settings_text(text), std::nullopt);
        SyncSettings enabled;
        enabled.state = SyncState::Enabled;
        const std::string saved = render_settings_text(text, enabled);
        EXPECT_EQ(parse_settings_text(saved), enabled);
        EXPECT_EQ(saved.find("deep"), std::string::npos);
    }
}

TEST(DeepNesting, SettingsAtTheLimitKeepEveryMember) {
    // The top-level object is the first level.
    const std::string text = "{\"deep\": " + nested_arrays(MAX_JSON_DEPTH - 1) +
                             ", \"sync\": {\"state\": \"declined\"}, \"b\": 1}";
    SyncSettings declined;
    declined.state = SyncState::Declined;
    ASSERT_EQ(parse_settings_text(text), declined);
    const std::string saved = render_settings_text(text, declined);
    EXPECT_EQ(parse_settings_text(saved), declined);
    const auto deep_at = saved.find("\"deep\": [");
    const auto sync_at = saved.find("\"sync\"");
    const auto b_at = saved.find("\"b\": 1");
    ASSERT_NE(deep_at, std::string::npos);
    EXPECT_LT(deep_at, sync_at);
    EXPECT_LT(sync_at, b_at);
    EXPECT_NE(b_at, std::string::npos);
}

TEST(DeepNesting, SaveOverADeepFileKeepsItsBytesAside) {
    auto lock = test::serial_lock();
    test::TempDir temp;
    const fs::path home = temp / "home";
    auto guard = test::HomeEnvGuard::set(home);
    fs::create_directories(home);
    const std::string text = "{\"deep\": " + nested_arrays(STACK_BREAKING_DEPTH) + "}";
    ASSERT_TRUE(platform::write_file(home / "settings.json", text));

    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    ASSERT_TRUE(save_sync_settings(enabled));
    EXPECT_EQ(load_sync_settings(), enabled);

    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("settings.json.bak-")) {
            kept.push_back(platform::read_file(entry.path()).value_or(""));
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{text});
}

TEST(DeepNesting, LegacyRecordReadsAsEmptyHistory) {
    const std::string ts = "2024-03-05T07:08:09Z";
    for (const auto& deep : deep_texts()) {
        SCOPED_TRACE(deep.name);
        EXPECT_TRUE(legacy_project_history(
                        "{\"x\": " + deep.deep_value + ", \"project_history\": [\"alpha\"]}", ts)
                        .empty());
        EXPECT_TRUE(legacy_project_history(
                        "{\"project_history\": [\"alpha\", " + deep.deep_value + "]}", ts)
                        .empty());
    }
    const std::vector<ProjectHistoryEntry> alpha{{"alpha", "", ts, ts}};
    EXPECT_EQ(legacy_project_history("{\"x\": " + nested_arrays(MAX_JSON_DEPTH - 1) +
                                         ", \"project_history\": [\"alpha\"]}",
                                     ts),
              alpha);
}

}  // namespace
}  // namespace vell::vellery
