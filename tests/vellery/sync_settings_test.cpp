#include "common/vellery/sync_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/support/files.hpp"
#include "common/support/held_file.hpp"
#include "common/support/named_pipe.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::vellery {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::write_text;

SyncSettings enabled() {
    SyncSettings s;
    s.state = SyncState::Enabled;
    return s;
}

SyncSettings full_record() {
    SyncSettings s;
    s.state = SyncState::Failing;
    s.remote_url = "git@example.org:me/store.git";
    s.last_prompted_ts = "2024-03-05T07:08:09Z";
    s.remind_after_ts = "2024-03-06T07:08:09Z";
    s.acked_ts = "";
    s.consecutive_failures = 4294967295u;
    s.recovered_aborts = 7;
    s.last_failure_ts = "2024-03-05T07:09:00Z";
    s.last_failure_reason = "remote: Repository not found.\nfatal: could not read";
    s.next_retry_after_ts = "2024-03-05T07:14:00Z";
    s.last_success_ts = "2024-03-05T07:01:00Z";
    return s;
}

// A home of the test's own under KIV_HOME, never the real one.
struct SettingsHome : ::testing::Test {
    std::unique_lock<std::mutex> lock = test::serial_lock();
    test::TempDir temp;
    fs::path home = temp / "home";
    test::HomeEnvGuard guard = test::HomeEnvGuard::set(home);

    fs::path file() const { return home / "settings.json"; }
    void write_settings(std::string_view bytes) {
        fs::create_directories(home);
        write_text(file(), bytes);
    }
    std::vector<std::string> backups() const {
        std::vector<std::string> found;
        for (const auto& name : names_in(home)) {
            if (name.starts_with("settings.json.bak-")) found.push_back(name);
        }
        return found;
    }
};

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<SyncSettings> expected;  // nothing: the default record applies
};

const std::string BOM = "\xEF\xBB\xBF";
const std::string URL_AND = R"({"sync": {"state": "enabled", "remote_url": "u", )";

std::vector<ReadCase> read_cases() {
    SyncSettings with_url = enabled();
    with_url.remote_url = "u";
    SyncSettings max_failures = with_url;
    max_failures.consecutive_failures = 4294967295u;
    SyncSettings escaped;
    escaped.remote_url = "a\xC3\xA9\n\"/";
    SyncSettings empty_url;
    empty_url.remote_url = "";
    SyncSettings succeeded = with_url;
    succeeded.last_success_ts = "2024-03-05T07:01:00Z";
    SyncSettings detailed = with_url;
    detailed.last_failure_detail = "fetch timed out after 30 s";
    // A time sync acts on that is no timestamp reads as absent and is named for status.
    const auto unreadable = [&](const char* member, const char* text) {
        SyncSettings s = with_url;
        s.unreadable_timestamps = {{member, text}};
        return s;
    };
    SyncSettings retry_at = with_url;
    retry_at.next_retry_after_ts = "2027-01-02T03:04:05Z";
    return {
        {"empty file", "", std::nullopt},
        {"white space only", " \n", std::nullopt},
        {"empty array", "[]", std::nullopt},
        {"null literal", "null", std::nullopt},
        {"a text", R"("sync")", std::nullopt},
        {"object without sync", R"({"other": {"state": "enabled"}})", std::nullopt},
        {"only state enabled", R"({"sync": {"state": "enabled"}})", enabled()},
        {"white space around the value", " \t\r\n{\"sync\": {\"state\": \"enabled\"}}\r\n ",
         enabled()},
        {"byte-order mark", BOM + R"({"sync": {"state": "enabled"}})", std::nullopt},
        {"NUL byte after the value", std::string("{\"sync\": {\"state\": \"enabled\"}}\0junk", 35),
         std::nullopt},
        {"invalid UTF-8 in another member", "{\"x\": \"\xFF\", \"sync\": {\"state\": \"enabled\"}}",
         std::nullopt},
        {"lone surrogate escape", R"({"sync": {"state": "enabled", "remote_url": "\ud800"}})",
         std::nullopt},
        {"line comment", "{\"sync\": {\"state\": \"enabled\"}} // note", std::nullopt},
        {"block comment", "/* note */ {\"sync\": {\"state\": \"enabled\"}}", std::nullopt},
        {"trailing comma inside sync", R"({"sync": {"state": "enabled",}})", std::nullopt},
        {"trailing comma at the top", R"({"sync": {"state": "enabled"},})", std::nullopt},
        {"second value after the object", R"({"sync": {"state": "enabled"}} {})", std::nullopt},
        {"sync is null", R"({"sync": null})", std::nullopt},
        {"sync is an array of fields", R"({"sync": ["enabled", "u"]})", std::nullopt},
        {"sync is a text", R"({"sync": "enabled"})", std::nullopt},
        {"state in other letter case", R"({"sync": {"state": "Enabled"}})", std::nullopt},
        {"state null", R"({"sync": {"state": null}})", std::nullopt},
        {"state a number", R"({"sync": {"state": 1}})", std::nullopt},
        {"state an object", R"({"sync": {"state": {"enabled": null}}})", std::nullopt},
        {"remote_url a number", R"({"sync": {"state": "enabled", "remote_url": 5}})", std::nullopt},
        {"remote_url false", R"({"sync": {"remote_url": false}})", std::nullopt},
        {"remote_url null", R"({"sync": {"remote_url": null}})", SyncSettings{}},
        {"remote_url empty", R"({"sync": {"remote_url": ""}})", empty_url},
        {"escapes decoded", R"({"sync": {"remote_url": "a\u00e9\n\"\/"}})", escaped},
        {"counter 1.0", URL_AND + R"("consecutive_failures": 1.0}})", std::nullopt},
        {"counter 1e2", URL_AND + R"("consecutive_failures": 1e2}})", std::nullopt},
        {"counter -1", URL_AND + R"("consecutive_failures": -1}})", std::nullopt},
        {"counter -0", URL_AND + R"("recovered_aborts": -0}})", std::nullopt},
        {"counter 4294967296", URL_AND + R"("consecutive_failures": 4294967296}})", std::nullopt},
        {"counter beyond 64 bits", URL_AND + R"("recovered_aborts": 18446744073709551616}})",
         std::nullopt},
        {"counter a text", URL_AND + R"("recovered_aborts": "1"}})", std::nullopt},
        {"counter null", URL_AND + R"("recovered_aborts": null}})", std::nullopt},
        {"counter 4294967295", URL_AND + R"("consecutive_failures": 4294967295}})", max_failures},
        {"extra member ignored", URL_AND + R"("future": [1, {"x": 2}]}})", with_url},
        {"last success", URL_AND + R"("last_success_ts": "2024-03-05T07:01:00Z"}})", succeeded},
        {"last success null", URL_AND + R"("last_success_ts": null}})", with_url},
        // Only ever shown: a bad value costs that value, not the record that says sync is on.
        {"last success a number", URL_AND + R"("last_success_ts": 5}})", with_url},
        {"last success an object", URL_AND + R"("last_success_ts": {"at": "x"}}})", with_url},
        {"failure detail", URL_AND + R"("last_failure_detail": "fetch timed out after 30 s"}})",
         detailed},
        {"failure detail a number", URL_AND + R"("last_failure_detail": 30}})", with_url},
        {"retry time", URL_AND + R"("next_retry_after_ts": "2027-01-02T03:04:05Z"}})", retry_at},
        {"retry time a word", URL_AND + R"("next_retry_after_ts": "later"}})",
         unreadable("next_retry_after_ts", "later")},
        {"retry time digits", URL_AND + R"("next_retry_after_ts": "9"}})",
         unreadable("next_retry_after_ts", "9")},
        {"retry time of no calendar",
         URL_AND + R"("next_retry_after_ts": "2027-13-45T00:00:00Z"}})",
         unreadable("next_retry_after_ts", "2027-13-45T00:00:00Z")},
        {"retry time with a fraction",
         URL_AND + R"("next_retry_after_ts": "2027-01-02T03:04:05.5Z"}})",
         unreadable("next_retry_after_ts", "2027-01-02T03:04:05.5Z")},
        {"failure time empty", URL_AND + R"("last_failure_ts": ""}})",
         unreadable("last_failure_ts", "")},
        {"success time local", URL_AND + R"("last_success_ts": "2027-01-02 03:04:05"}})",
         unreadable("last_success_ts", "2027-01-02 03:04:05")},
        {"repeated member inside sync, last counts",
         R"({"sync": {"state": "declined", "remote_url": "u", "state": "enabled"}})", with_url},
        {"repeated bad member after a good one",
         URL_AND + R"("recovered_aborts": 1, "recovered_aborts": -1}})", std::nullopt},
        {"repeated sync at the top, last counts",
         R"({"sync": {"state": "declined"}, "x": 1, "sync": {"state": "enabled"}})", enabled()},
    };
}

TEST_F(SettingsHome, ReadingRulesGiveTheRecordOrTheWholeDefault) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_settings_text(c.text), c.expected);
        write_settings(c.text);
        EXPECT_EQ(load_sync_settings(), c.expected.value_or(SyncSettings{}));
    }
}

TEST_F(SettingsHome, LoadWithoutAFileCreatesTheHomeButNoFile) {
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsHome, DefaultRecordIsWrittenAsTheFourteenLineFile) {
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_EQ(read_text(file()),
              "{\n"
              "  \"sync\": {\n"
              "    \"state\": \"unset\",\n"
              "    \"remote_url\": null,\n"
              "    \"last_prompted_ts\": null,\n"
              "    \"remind_after_ts\": null,\n"
              "    \"acked_ts\": null,\n"
              "    \"consecutive_failures\": 0,\n"
              "    \"recovered_aborts\": 0,\n"
              "    \"last_failure_ts\": null,\n"
              "    \"last_failure_reason\": null,\n"
              "    \"next_retry_after_ts\": null\n"
              "  }\n"
              "}");
}

// Written only once set, last, so that a record without it is the file older versions wrote
// and read, and one with it still reads there (they ignore members they do not know).
TEST_F(SettingsHome, LastSuccessIsWrittenLastAndOnlyWhenSet) {
    SyncSettings record = enabled();
    record.last_success_ts = "2024-03-05T07:01:00Z";
    ASSERT_TRUE(save_sync_settings(record).has_value());
    const std::string text = read_text(file());
    EXPECT_TRUE(
        text.ends_with("    \"next_retry_after_ts\": null,\n"
                       "    \"last_success_ts\": \"2024-03-05T07:01:00Z\"\n"
                       "  }\n"
                       "}"))
        << text;
    EXPECT_EQ(load_sync_settings(), record);

    record.last_success_ts.reset();
    ASSERT_TRUE(save_sync_settings(record).has_value());
    EXPECT_EQ(read_text(file()).find("last_success_ts"), std::string::npos);

    // The failure's detail likewise: only when set, and it reads back.
    EXPECT_EQ(read_text(file()).find(LAST_FAILURE_DETAIL_MEMBER), std::string::npos);
    record.last_failure_detail = "push failed: fatal: x";
    ASSERT_TRUE(save_sync_settings(record).has_value());
    EXPECT_NE(read_text(file()).find("\"last_failure_detail\": \"push failed: fatal: x\""),
              std::string::npos);
    EXPECT_EQ(load_sync_settings(), record);
}

// The grown fetch limit is optional: written only when set, last, and a value of the wrong kind
// costs only itself, never the record.
TEST_F(SettingsHome, FetchLimitIsOptionalAndAWrongValueCostsOnlyItself) {
    SyncSettings record = enabled();
    record.fetch_limit_ms = 120000;
    ASSERT_TRUE(save_sync_settings(record).has_value());
    const std::string text = read_text(file());
    EXPECT_TRUE(text.ends_with("    \"fetch_limit_ms\": 120000\n  }\n}")) << text;
    EXPECT_EQ(load_sync_settings(), record);

    struct Case {
        std::string member;
        std::optional<std::uint32_t> read;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {", \"fetch_limit_ms\": 60000", 60000u},
        {", \"fetch_limit_ms\": \"60000\"", std::nullopt},
        {", \"fetch_limit_ms\": -1", std::nullopt},
        {", \"fetch_limit_ms\": 1.5", std::nullopt},
        {", \"fetch_limit_ms\": 99999999999", std::nullopt},
        {", \"fetch_limit_ms\": 0", std::nullopt},
    };
    for (const auto& c : cases) {
        write_settings("{\"sync\": {\"state\": \"enabled\"" + c.member + "}}");
        const auto loaded = load_sync_settings();
        EXPECT_EQ(loaded.state, SyncState::Enabled) << c.member;
        EXPECT_EQ(loaded.fetch_limit_ms, c.read) << c.member;
    }
}

TEST_F(SettingsHome, SaveKeepsOtherMembersInPlaceAndRewritesThem) {
    write_settings(
        "{\"A\" : 1.50e0, \"sync\": {\"state\": \"enabled\", \"junk\": true},\r\n"
        "\"B\": [1, 2], \"C\": {}, \"D\": [], \"E\": \"\\u0041\"}");
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(read_text(file()),
              "{\n"
              "  \"A\": 1.5,\n"
              "  \"sync\": {\n"
              "    \"state\": \"enabled\",\n"
              "    \"remote_url\": null,\n"
              "    \"last_prompted_ts\": null,\n"
              "    \"remind_after_ts\": null,\n"
              "    \"acked_ts\": null,\n"
              "    \"consecutive_failures\": 0,\n"
              "    \"recovered_aborts\": 0,\n"
              "    \"last_failure_ts\": null,\n"
              "    \"last_failure_reason\": null,\n"
              "    \"next_retry_after_ts\": null\n"
              "  },\n"
              "  \"B\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"C\": {},\n"
              "  \"D\": [],\n"
              "  \"E\": \"A\"\n"
              "}");
    EXPECT_TRUE(backups().empty());
}

TEST_F(SettingsHome, SaveAppendsSyncAfterTheExistingMembers) {
    write_settings(R"({"A": 3, "Z": 1, "A": 4})");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    const std::string text = read_text(file());
    EXPECT_TRUE(text.starts_with("{\n  \"A\": 4,\n  \"Z\": 1,\n  \"sync\": {\n")) << text;
    EXPECT_EQ(text.find("\"A\"", 5), std::string::npos) << "a repeated name is written once";
}

TEST_F(SettingsHome, SavedRecordLoadsBackAndSavesByteIdentically) {
    SyncSettings odd_texts;
    odd_texts.remote_url = std::string("nul\0x", 5);
    odd_texts.last_failure_reason = "\x7f \xC3\xA9 \xF0\x9F\x98\x80 \t";
    const SyncSettings records[] = {SyncSettings{}, enabled(), full_record(), odd_texts};
    for (const auto& record : records) {
        ASSERT_TRUE(save_sync_settings(record).has_value());
        const std::string first = read_text(file());
        EXPECT_EQ(load_sync_settings(), record);
        ASSERT_TRUE(save_sync_settings(record).has_value());
        EXPECT_EQ(read_text(file()), first);
        EXPECT_FALSE(first.ends_with('\n'));
        EXPECT_EQ(first.find('\r'), std::string::npos);
    }
    EXPECT_EQ(names_in(home), std::vector<std::string>{"settings.json"})
        << "no temporary file or copy is left behind";
}

TEST(SettingsText, StringsAreEscapedOnlyWhereTheyMustBe) {
    SyncSettings record;
    record.remote_url = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9\0!", 18);
    const std::string text = render_settings_text(std::nullopt, record);
    EXPECT_NE(text.find(R"("remote_url": "q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                        "\x7f\xC3\xA9"
                        R"(\u0000!",)"),
              std::string::npos)
        << text;
}

TEST(SettingsText, InvalidUtf8InARecordIsReplacedNotThrown) {
    SyncSettings record;
    record.remote_url = "https://host/\xFF\xFE";
    std::string text;
    ASSERT_NO_THROW(text = render_settings_text(std::nullopt, record));
    EXPECT_TRUE(platform::is_valid_utf8(text));
    auto back = parse_settings_text(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->remote_url.has_value());
    EXPECT_TRUE(back->remote_url->starts_with("https://host/\xEF\xBF\xBD"));
}

TEST(SettingsText, MalformedOrMissingBaseStartsFromAnEmptyObject) {
    const std::string fresh = render_settings_text(std::nullopt, enabled());
    for (const char* existing : {"", "[1]", "{\"a\": 1,}", "\xEF\xBB\xBF{\"a\": 1}"}) {
        EXPECT_EQ(render_settings_text(std::string(existing), enabled()), fresh) << existing;
    }
}

TEST_F(SettingsHome, StateTextsAreExactAndRoundTrip) {
    const SyncState states[] = {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                                SyncState::RemindLater, SyncState::Failing};
    const char* const texts[] = {"unset", "enabled", "declined", "remind-later", "failing"};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        EXPECT_EQ(sync_state_text(states[i]), texts[i]);
        EXPECT_EQ(sync_state_from_text(texts[i]), states[i]);
        SyncSettings record;
        record.state = states[i];
        ASSERT_TRUE(save_sync_settings(record).has_value());
        EXPECT_NE(read_text(file()).find(std::string("\"state\": \"") + texts[i] + "\""),
                  std::string::npos);
        EXPECT_EQ(load_sync_settings().state, states[i]);
    }
    EXPECT_FALSE(sync_state_from_text("remind_later").has_value());
    EXPECT_FALSE(sync_state_from_text("").has_value());
}

TEST_F(SettingsHome, SaveCreatesAMissingHome) {
    ASSERT_FALSE(fs::exists(home));
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(load_sync_settings(), enabled());
}

// What the user had in a file a save cannot build on is kept beside it, byte for byte.
TEST_F(SettingsHome, UnusableFileIsKeptAsideBeforeASave) {
    const std::string unusable[] = {
        "not json", "[1, 2]", "{\"a\": 1,}", "\xEF\xBB\xBF{\"a\": 1}", "{\"a\": \"\xFF\"}", "",
    };
    std::set<std::string> expected_copies;
    for (const auto& old : unusable) {
        SCOPED_TRACE(old);
        write_settings(old);
        ASSERT_TRUE(save_sync_settings(enabled()).has_value());
        EXPECT_EQ(load_sync_settings(), enabled());
        expected_copies.insert(old);
    }
    const auto digits = [](auto from, auto to) {
        return std::all_of(from, to, [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    std::set<std::string> copies;
    for (const auto& name : backups()) {
        const std::string stamp = name.substr(std::string("settings.json.bak-").size());
        ASSERT_GE(stamp.size(), 15u) << name;
        EXPECT_EQ(stamp[8], 'T') << name;
        EXPECT_TRUE(digits(stamp.begin(), stamp.begin() + 8)) << name;
        EXPECT_TRUE(digits(stamp.begin() + 9, stamp.begin() + 15)) << name;
        EXPECT_TRUE(stamp.size() == 15 || stamp[15] == '.') << name;
        copies.insert(read_text(home / name));
    }
    EXPECT_EQ(backups().size(), std::size(unusable)) << "each save keeps its own copy";
    EXPECT_EQ(copies, expected_copies);
}

TEST_F(SettingsHome, UnreadableFileIsStillReplaced) {
    write_settings("{\"a\": 1}");
    fs::permissions(file(), fs::perms::none);
    if (platform::read_file(file())) {
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
        GTEST_SKIP() << "this user reads files without read permission";
    }
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(load_sync_settings(), enabled());
    // The unreadable file was moved aside whole, not destroyed.
    const auto kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    fs::permissions(home / kept[0], fs::perms::owner_read);
    EXPECT_EQ(platform::read_file(home / kept[0]).value_or(""), "{\"a\": 1}");
}

// What a read of settings.json gave, and what a load and a save make of it: only a file that
// another program holds stops them; a missing, unreadable or invalid one keeps its old handling.
TEST(SettingsRead, OnlyAFileHeldByAnotherProgramStopsALoadOrASave) {
    const auto error = [](std::errc code) {
        return std::expected<std::string, std::error_code>(
            std::unexpected(std::make_error_code(code)));
    };
    const std::string valid = R"({"a": 1, "sync": {"state": "enabled"}})";
    struct Case {
        const char* name;
        std::expected<std::string, std::error_code> read;
        bool held;
        std::optional<SyncSettings> loaded;  // nothing: the load is the read's error
        ExistingSettings existing;
    };
    const Case cases[] = {
        {"a record", valid, false, enabled(), ExistingSettings::Build},
        {"an object without a record", std::string("{\"a\": 1}"), false, SyncSettings{},
         ExistingSettings::Build},
        {"not JSON", std::string("not json"), false, SyncSettings{}, ExistingSettings::CopyAside},
        {"missing", error(std::errc::no_such_file_or_directory), false, SyncSettings{},
         ExistingSettings::MoveAside},
        {"unreadable", error(std::errc::permission_denied), false, SyncSettings{},
         ExistingSettings::MoveAside},
        {"held by another program", error(std::errc::device_or_resource_busy), true, std::nullopt,
         ExistingSettings::LeaveAlone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = settings_from_read(c.read, c.held);
        if (c.loaded) {
            ASSERT_TRUE(loaded.has_value());
            EXPECT_EQ(*loaded, *c.loaded);
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.read.error());
        }
        EXPECT_EQ(judge_existing_settings(c.read, c.held), c.existing);
    }
}

// On Windows another program can hold settings.json so that nobody else may open it. A short
// hold is waited for; a longer one fails the load for a change and the save, and leaves the file
// exactly as it was, with no copy beside it. Elsewhere no hold stops a reader.
TEST_F(SettingsHome, AHeldFileIsWaitedForBrieflyAndNeverSavedOver) {
#ifndef _WIN32
    GTEST_SKIP() << "only Windows lets a program keep others from reading a file";
#endif
    const std::string old = R"({"theme": "dark", "sync": {"state": "enabled"}})";
    {
        write_settings(old);
        const test::HeldFile held(CHILD_HELPER_PATH, file(), platform::HELD_FILE_PATIENCE / 2);
        ASSERT_TRUE(held.holding());
        const auto loaded = load_sync_settings_to_change();
        ASSERT_TRUE(loaded.has_value()) << platform::error_text(loaded.error());
        EXPECT_EQ(*loaded, enabled());
        auto changed = *loaded;
        changed.state = SyncState::Declined;
        const auto saved = save_sync_settings(changed);
        ASSERT_TRUE(saved.has_value()) << platform::error_text(saved.error());
        EXPECT_NE(read_text(file()).find("\"theme\": \"dark\""), std::string::npos);
        EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
    }
    {
        write_settings(old);
        const test::HeldFile held(CHILD_HELPER_PATH, file(), platform::HELD_FILE_PATIENCE * 4);
        ASSERT_TRUE(held.holding());
        const auto loaded = load_sync_settings_to_change();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(platform::is_held_by_another_program(loaded.error()))
            << platform::error_text(loaded.error());
        const auto saved = save_sync_settings(SyncSettings{});
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(platform::is_held_by_another_program(saved.error()))
            << platform::error_text(saved.error());
        EXPECT_TRUE(std::chrono::steady_clock::now() <
                    held.since() + platform::HELD_FILE_PATIENCE * 4)
            << "the hold ended before the save was refused; the machine is too slow for this test";
    }
    EXPECT_EQ(read_text(file()), old);
    EXPECT_EQ(backups(), std::vector<std::string>{});
}

TEST_F(SettingsHome, FailedSaveReturnsTheErrorAndLeavesNoTemporaryFile) {
    fs::create_directories(file() / "occupied");
    auto saved = save_sync_settings(enabled());
    EXPECT_FALSE(saved.has_value());
    EXPECT_EQ(names_in(home), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(fs::is_directory(file() / "occupied"));
}

TEST_F(SettingsHome, SaveReplacesTheFileALinkPointsToAndKeepsTheLink) {
    struct Case {
        const char* name;
        bool relative;
        bool target_exists;
    };
    const Case cases[] = {
        {"absolute link to a file", false, true},
        {"relative link to a file", true, true},
        {"dangling link", false, false},
    };
    fs::create_directories(home);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = temp / ("dotfiles" + std::to_string(n++));
        fs::create_directories(dir);
        const auto target = dir / "kiv.json";
        if (c.target_exists) write_text(target, R"({"keep": true})");
        fs::remove(file());
        std::error_code error;
        const fs::path link_value =
            c.relative ? fs::path("..") / dir.filename() / "kiv.json" : target;
        fs::create_symlink(link_value, file(), error);
        if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();

        ASSERT_TRUE(save_sync_settings(full_record()).has_value());
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(fs::read_symlink(file()), link_value);
        EXPECT_EQ(load_sync_settings(), full_record());
        const std::string written = read_text(target);
        EXPECT_EQ(written.find("\"keep\": true") != std::string::npos, c.target_exists);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"kiv.json"});
    }
}

// A settings.json that is no regular file (a pipe, as a stalled mount behaves; a directory), or a
// link to one, says nothing of the record: every read refuses it at once, a change is refused, and
// it is left exactly as it was.
TEST_F(SettingsHome, ASettingsFileThatIsNoRegularFileIsRefusedAtOnceAndLeftAlone) {
#ifdef _WIN32
    constexpr bool POSIX = false;
#else
    constexpr bool POSIX = true;
#endif
    struct Case {
        const char* name;
        bool posix_only;
        std::function<bool(const fs::path& dir)> make;  // settings.json; false: cannot be made
        bool link;
    };
    const auto link_to = [this](const fs::path& target) {
        std::error_code error;
        fs::create_symlink(target, file(), error);
        return !error;
    };
    const Case cases[] = {
        {"named pipe", true, [this](const fs::path&) { return test::make_named_pipe(file()); },
         false},
        {"directory", false, [this](const fs::path&) { return fs::create_directory(file()); },
         false},
        // No link to a device: a regression would then replace the system's own device file
        // (run as root), for every program on the machine. The platform tests read one instead.
        {"link to a directory elsewhere", true, [&](const fs::path& dir) { return link_to(dir); },
         true},
        {"link to a named pipe elsewhere", true,
         [&](const fs::path& dir) {
             return test::make_named_pipe(dir / "pipe") && link_to(dir / "pipe");
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto elsewhere = temp / ("elsewhere" + std::to_string(n++));
        fs::create_directories(elsewhere);
        fs::remove_all(home);
        fs::create_directories(home);
        if ((c.posix_only && !POSIX) || !c.make(elsewhere)) {
            std::cout << "(case not run here: " << c.name << " cannot be made on this system)\n";
            continue;
        }
        const auto pipe = c.link ? elsewhere / "pipe" : file();
        const auto before = fs::symlink_status(file()).type();
        const auto link_value = c.link ? fs::read_symlink(file()) : fs::path();

        std::expected<SyncSettings, std::error_code> to_change;
        SyncSettings looked;
        std::optional<std::string> problem;
        std::expected<void, std::error_code> saved;
        EXPECT_TRUE(test::returns_without_a_writer(pipe, std::chrono::seconds(5), [&] {
            to_change = load_sync_settings_to_change();
            looked = load_sync_settings();
            problem = settings_file_problem();
            saved = save_sync_settings(enabled());
        })) << "a read waited for a writer";

        ASSERT_FALSE(to_change.has_value());
        EXPECT_TRUE(platform::is_not_regular_file(to_change.error()))
            << to_change.error().message();
        EXPECT_EQ(looked, SyncSettings{});
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find("not a regular file but "), std::string::npos) << *problem;
        ASSERT_FALSE(saved.has_value());
        if (c.link) {
            EXPECT_EQ(saved.error(), link_refused_error()) << saved.error().message();
            EXPECT_EQ(fs::read_symlink(file()), link_value);
        } else {
            EXPECT_TRUE(platform::is_not_regular_file(saved.error())) << saved.error().message();
        }
        EXPECT_EQ(fs::symlink_status(file()).type(), before);
        EXPECT_EQ(names_in(home), std::vector<std::string>{"settings.json"});
        EXPECT_EQ(settings_refusal().has_value(), true);
    }
}

// Settings kept elsewhere are followed only to a file that holds a JSON object: a link to a
// system file or another program's text is not replaced, and nothing is set aside beside it.
TEST_F(SettingsHome, ALinkToAFileThatHoldsNoJsonObjectIsRefusedAndNothingIsTouched) {
    const std::pair<const char*, const char*> cases[] = {
        {"a system file", "root:x:0:0:root:/root:/bin/sh\n"},
        {"a JSON array", "[1, 2]"},
        {"a JSON text", R"("sync")"},
        {"an empty file", ""},
        {"broken JSON", R"({"sync": {"state": "enabled",}})"},
    };
    fs::create_directories(home);
    int n = 0;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto dir = temp / ("etc" + std::to_string(n++));
        const auto target = dir / "passwd";
        write_text(target, bytes);
        fs::remove(file());
        std::error_code error;
        fs::create_symlink(target, file(), error);
        if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();

        const auto saved = save_sync_settings(full_record());
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), link_refused_error());
        EXPECT_EQ(platform::error_text(saved.error()), SETTINGS_LINK_REFUSED_TEXT);
        EXPECT_EQ(read_text(target), bytes);
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(fs::read_symlink(file()), target);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"passwd"});
        EXPECT_EQ(names_in(home), std::vector<std::string>{"settings.json"});
    }
}

// Numbers of the other members that are not integers are written in the shortest form that reads
// back to the same double, the exponent without "+" or leading zeros, a whole float with ".0".
TEST(RenderSettings, NumbersThatAreNotIntegersTakeTheirShortestForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"1e-7", "1e-7"},
        {"1e100", "1e100"},
        {"1E+2", "100.0"},
        {"100.0", "100.0"},
        {"0.1", "0.1"},
        {"-0.0", "-0.0"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-5"},
        {"-2.5e-5", "-2.5e-5"},
        {"123456.789", "123456.789"},
        {"1e14", "100000000000000.0"},
        {"1e15", "1e15"},
        {"1e16", "1e16"},
        {"1.5e300", "1.5e300"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"7", "7"},
        {"-3", "-3"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        const std::string text =
            render_settings_text("{\"n\": " + std::string(in) + "}", SyncSettings{});
        EXPECT_EQ(text.rfind("{\n  \"n\": " + std::string(out) + ",\n", 0), 0u) << text;
        const auto reread = nlohmann::json::parse(text);
        EXPECT_EQ(reread["n"], nlohmann::json::parse(in));
    }
}

// Apart from those numbers, the layout is the parser's own pretty form.
TEST(RenderSettings, LayoutIsThePrettyFormOfTheParser) {
    const std::string other =
        R"({"a": {}, "b": [], "c": [1, "x\u0001", {"d": null, "é": [true, false]}], "e": {"f": {"g": "\ud83d\ude00"}}})";
    const std::string text = render_settings_text(other, enabled());
    auto expected = nlohmann::ordered_json::parse(other);
    expected["sync"] =
        nlohmann::ordered_json::parse(render_settings_text(std::nullopt, enabled()))["sync"];
    EXPECT_EQ(text, expected.dump(2, ' ', false));
}

// Saves killed between creating their temporary file and the rename leave it behind; a later
// save clears those older than any save takes, and leaves a recent one (a save may be running).
TEST_F(SettingsHome, SaveRemovesOldTemporaryFilesOfKilledSaves) {
    write_settings("{}");
    const auto old_one = home / ".settings.json.tmp-0123456789abcdef-3";
    const auto recent = home / ".settings.json.tmp-0123456789abcdef-4";
    for (const auto& path : {old_one, recent}) write_text(path, "{\"half");
    fs::last_write_time(old_one, fs::file_time_type::clock::now() - std::chrono::minutes(11));
    fs::last_write_time(recent, fs::file_time_type::clock::now() - std::chrono::minutes(2));

    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(names_in(home),
              (std::vector<std::string>{".settings.json.tmp-0123456789abcdef-4", "settings.json"}));
}

#ifndef _WIN32
// A settings file may name a private remote: one vell creates is its owner's alone.
TEST_F(SettingsHome, NewSettingsFileIsReadableByItsOwnerOnly) {
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsHome, SaveKeepsAWiderModeOfThePreviousFile) {
    write_settings("{}");
    const auto wide = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::group_write | fs::perms::others_read;
    fs::permissions(file(), wide);
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, wide);
}

// A home made before vell (or by an older one) is 0755 with a settings.json of 0644: a record
// whose URL carries a password or a token makes the file its owner's alone, whatever it was; one
// without keeps the file's mode.
TEST_F(SettingsHome, ARecordWithCredentialsMakesAnOpenFileItsOwnersAlone) {
    const auto open_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
    const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        std::string url;
        fs::perms mode;
    };
    const Case cases[] = {
        {"https://user:s3cret@example.org/store.git", private_file},
        {"https://ghp_token@example.org/store.git", private_file},
        {"ssh://git:pw@example.org/store.git", private_file},
        // Whatever the password holds, the URL's own rule finds it.
        {"https://u:pa ss@example.org/store.git", private_file},
        {"https://u:pa\tss@example.org/store.git", private_file},
        {"https://u:pa'ss@example.org/store.git", private_file},
        {"https://u:pa\"ss@example.org/store.git", private_file},
        {"https://u:pa<ss@example.org/store.git", private_file},
        {"https://u:pa>ss@example.org/store.git", private_file},
        {"https://u:pa`ss@example.org/store.git", private_file},
        {"https://u:pa@ss@example.org/store.git", private_file},
        {"https://u:pa%40ss@example.org/store.git", private_file},
        {"https://tok en@example.org/store.git", private_file},
        {"https://example.org/store.git?user@x", open_file},
        {"https://example.org/store.git", open_file},
        {"git@example.org:me/store.git", open_file},
    };
    for (const auto& c : cases) {
        fs::create_directories(home);
        fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        write_settings("{\"other\": 1}");
        fs::permissions(file(), open_file);
        SyncSettings record = enabled();
        record.remote_url = c.url;
        ASSERT_TRUE(save_sync_settings(record).has_value()) << c.url;
        EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, c.mode) << c.url;
        EXPECT_EQ(load_sync_settings().remote_url, c.url);
    }
}

// A copy kept aside of a file the record cannot be read from may hold an older record's URL.
TEST_F(SettingsHome, ACopyKeptAsideIsItsOwnersAlone) {
    write_settings("{\"sync\": {\"remote_url\": \"https://u:pw@h/x\"");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    std::vector<std::string> kept;
    for (const auto& name : names_in(home)) {
        if (name.starts_with("settings.json.bak-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::status(home / kept[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsHome, SaveKeepsTheModeOfThePreviousFile) {
    write_settings("{}");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(save_sync_settings(enabled()).has_value());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

}  // namespace
}  // namespace vell::vellery
