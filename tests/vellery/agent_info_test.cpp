/*
 * Checks how an agent's new info record is built from an older one, and how the atomic writer
 * replaces a file. The record tests run in a temporary home under a process-wide lock: a legacy
 * file is laid down with a known modification time, create_agent_info writes the new record
 * elsewhere, and its bytes or parsed JSON are compared with the expected text. A table covers what
 * each shape of legacy history turns into. Further tests cover a missing, linked or non-regular
 * legacy file and a failed write. The write_atomic tests need just a temporary directory, as they
 * read no environment.
 */
#include "common/vellery/agent_info.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/files.hpp"
#include "common/support/named_pipe.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::vellery {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::names_in;

// Pinned into COMPUTERNAME by the fixture. Several expected records below spell the name out as a
// literal, so a change here has to be made there too.
constexpr const char* MACHINE = "testbox";
// 2021-06-07T08:09:10Z, with a fraction that the record must drop.
const auto LEGACY_TIME = TimePoint(std::chrono::seconds(1623053350)) + 750ms;
// The whole second of LEGACY_TIME: the 750ms are cut off, not rounded up to 08:09:11. The case
// table repeats this text inside its raw strings, so both must change together.
constexpr const char* LEGACY_TEXT = "2021-06-07T08:09:10Z";

// Takes a system time of any precision. It is converted first because last_write_time accepts only
// time points of the file clock.
template <class Duration>
void set_modified(const fs::path& path, std::chrono::sys_time<Duration> when) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// A fresh home under the serial lock, with the machine name pinned so records are predictable.
struct RecordHome : ::testing::Test {
    // Declared first, so it is taken before the environment is touched and released last: members
    // are destroyed in reverse order, which ends both guards while the lock is still held.
    std::unique_lock<std::mutex> lock = test::serial_lock();
    test::TempDir temp;
    // Needs temp to be constructed already, so it must stay below it.
    test::HomeEnvGuard home = test::HomeEnvGuard::set(temp.path());
    test::EnvGuard machine{"COMPUTERNAME", MACHINE};

    // Builds the path and creates nothing. It mirrors the place where the code under test looks,
    // the "vellery" directory of the home, which here is temp itself.
    fs::path legacy(const std::string& id) const { return temp / "vellery" / id / "info.json"; }
    fs::path target() const { return temp / "worktree" / "info.json"; }

    // An ASSERT that fails in here leaves this helper but not the calling test, which then runs on
    // with a recorded failure.
    void write_legacy(const std::string& id, const std::string& bytes) {
        fs::create_directories(legacy(id).parent_path());
        ASSERT_TRUE(platform::write_file(legacy(id), bytes));
        // Comes after the write, because writing the bytes sets the modification time to the
        // present.
        set_modified(legacy(id), LEGACY_TIME);
    }

    // Creates the record for `id` into target() and returns its bytes.
    std::string create(const std::string& id) {
        // Made here because create_agent_info does not create the directory of its target;
        // FailedWriteIsReturnedAndCreatesNoRecord depends on that.
        fs::create_directories(target().parent_path());
        auto created = create_agent_info(id, target());
        // The conditional matters: error() may only be called when the result holds an error.
        EXPECT_TRUE(created) << (created ? "" : created.error().message());
        auto bytes = platform::read_file(target());
        // The placeholder is not JSON, so a test that parses it stops with a parse exception
        // instead of comparing an empty record.
        return bytes ? *bytes : "<no record>";
    }
};

// What a legacy record holds, and the project history and last project the new record gets.
struct HistoryCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    // A std::string, not a C string, because one case has a NUL inside. Its explicit length of 27
    // covers 25 bytes of JSON, the NUL and the "x" after it; without the length the text would end
    // at the NUL and look valid.
    std::string legacy;
    const char* history;  // the expected "project_history" as JSON
    // No value means the member must be missing. An empty string is different: the member must be
    // there and hold "".
    std::optional<std::string> last_project;
};

// The first case shows the conversion: "A" becomes an object with an empty branch and the file's
// time twice; the object B keeps its four text members and loses "extra"; the 5 and the incomplete
// C are dropped. The last project is the first entry that survives, so "kept" is chosen although
// it comes last in its input. Content that is not strictly valid JSON gives an empty history, not
// an error.
const HistoryCase HISTORY_CASES[] = {
    {"BareNameEntryNumberAndIncompleteObject",
     R"({"project_history":["A",{"name":"B","branch":"dev","first_seen":"2020-01-01T00:00:00Z",)"
     R"("last_seen":"not checked","extra":1},5,{"name":"C"}]})",
     R"([{"name":"A","branch":"","first_seen":"2021-06-07T08:09:10Z",)"
     R"("last_seen":"2021-06-07T08:09:10Z"},{"name":"B","branch":"dev",)"
     R"("first_seen":"2020-01-01T00:00:00Z","last_seen":"not checked"}])",
     "A"},
    {"EqualBareNamesAreBothKept", R"({"project_history":["p","p"]})",
     R"([{"name":"p","branch":"","first_seen":"2021-06-07T08:09:10Z",)"
     R"("last_seen":"2021-06-07T08:09:10Z"},{"name":"p","branch":"",)"
     R"("first_seen":"2021-06-07T08:09:10Z","last_seen":"2021-06-07T08:09:10Z"}])",
     "p"},
    {"EmptyBareNameIsAName", R"({"project_history":[""]})",
     R"([{"name":"","branch":"","first_seen":"2021-06-07T08:09:10Z",)"
     R"("last_seen":"2021-06-07T08:09:10Z"}])",
     ""},
    {"ObjectFirstNamesTheLastProject",
     R"({"other":[1],"project_history":[{"name":"B","branch":"","first_seen":"x","last_seen":"y"},)"
     R"("A"]})",
     R"([{"name":"B","branch":"","first_seen":"x","last_seen":"y"},{"name":"A","branch":"",)"
     R"("first_seen":"2021-06-07T08:09:10Z","last_seen":"2021-06-07T08:09:10Z"}])",
     "B"},
    {"NullBranchOrNumberTimestampDropsTheEntry",
     R"({"project_history":[{"name":"n","branch":null,"first_seen":"x","last_seen":"y"},)"
     R"({"name":"m","branch":"b","first_seen":5,"last_seen":"y"},null,true,["A"],"kept"]})",
     R"([{"name":"kept","branch":"","first_seen":"2021-06-07T08:09:10Z",)"
     R"("last_seen":"2021-06-07T08:09:10Z"}])",
     "kept"},
    {"RepeatedMemberTakesTheLastValue",
     R"({"project_history":[{"name":"old","branch":null,"first_seen":"x","last_seen":"y",)"
     R"("name":"new","branch":"b"}]})",
     R"([{"name":"new","branch":"b","first_seen":"x","last_seen":"y"}])", "new"},
    {"RepeatedHistoryTakesTheLastValue", R"({"project_history":["A"],"project_history":"A"})", "[]",
     std::nullopt},
    {"HistoryThatIsAnObject", R"({"project_history":{"name":"A"}})", "[]", std::nullopt},
    {"HistoryThatIsAText", R"({"project_history":"A"})", "[]", std::nullopt},
    {"NoHistoryMember", R"({"projects":["A"]})", "[]", std::nullopt},
    {"TopLevelArray", R"([{"project_history":["A"]}])", "[]", std::nullopt},
    {"WhiteSpaceAroundTheValue", " \t\r\n{\"project_history\":[\"A\"]}\n ",
     R"([{"name":"A","branch":"","first_seen":"2021-06-07T08:09:10Z",)"
     R"("last_seen":"2021-06-07T08:09:10Z"}])",
     "A"},
    {"MalformedJson", R"({"project_history":["A",]})", "[]", std::nullopt},
    {"TrailingText", R"({"project_history":["A"]} x)", "[]", std::nullopt},
    {"NulByteAfterTheValue", std::string("{\"project_history\":[\"A\"]}\0x", 27), "[]",
     std::nullopt},
    {"EmptyFile", "", "[]", std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"project_history\":[\"A\"]}", "[]", std::nullopt},
    {"InvalidUtf8", "{\"project_history\":[\"A\xFF\"]}", "[]", std::nullopt},
    {"Comment", "{\"project_history\":[\"A\"]} // note", "[]", std::nullopt},
};

// GoogleTest finds this through the argument's namespace and prints the name in failure messages;
// without it the object would be dumped as raw bytes.
void PrintTo(const HistoryCase& c, std::ostream* out) {
    *out << c.name;
}

// Uses WithParamInterface because RecordHome already derives from ::testing::Test; TestWithParam
// would bring in a second copy of that base.
class LegacyHistory : public RecordHome, public ::testing::WithParamInterface<HistoryCase> {};

// Whatever the legacy content, an existing legacy file dates the record by its modification time.
TEST_P(LegacyHistory, RecordTakesConvertedHistoryAndLegacyModificationTime) {
    write_legacy("vintu", GetParam().legacy);
    const Json record = Json::parse(create("vintu"));

    EXPECT_EQ(record["last_started"], LEGACY_TEXT);
    // One machine entry is expected whatever the legacy file held, with the same time for first
    // and last seen.
    EXPECT_EQ(record["machine_history"],
              Json::parse(std::string(R"([{"name":"testbox","first_seen":")") + LEGACY_TEXT +
                          R"(","last_seen":")" + LEGACY_TEXT + R"("}])"));
    EXPECT_EQ(record["project_history"], Json::parse(GetParam().history));
    if (GetParam().last_project) {
        // Must be an ASSERT: the record is const, and operator[] on a const JSON object has
        // undefined behaviour when the key is missing.
        ASSERT_TRUE(record.contains("last_project_name"));
        EXPECT_EQ(record["last_project_name"], *GetParam().last_project);
    } else {
        EXPECT_FALSE(record.contains("last_project_name"));
    }
}

// Turns each row into a test of its own, named after the row, so that a single case such as
// EmptyFile can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyHistory, ::testing::ValuesIn(HISTORY_CASES),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(RecordHome, RecordIsCompactInFieldOrderWithSettingsEscapes) {
    // Overrides the fixture's machine name for this test. The value mixes characters that need an
    // escape (quote, tab) with ones that must come out raw (slash, a two-byte UTF-8 letter, DEL).
    test::EnvGuard odd_machine{"COMPUTERNAME", "box \"7\"\t/\xC3\xA9\x7F"};
    write_legacy("vintu", R"({"project_history":["p\u0001q\\",)"
                          R"({"name":"n","branch":"b/c","first_seen":"f","last_seen":"l\n"}]})");
    // Inside the raw strings \" and \t are two characters each, the escapes as they must stand in
    // the file. The bytes C3 A9 7F sit in ordinary literals because a raw string would not turn
    // \xC3 into a byte.
    const std::string expected =
        std::string(R"({"agent_id":"vintu","last_started":"2021-06-07T08:09:10Z",)") +
        R"("last_machine_name":"box \"7\"\t/)" + "\xC3\xA9\x7F" + R"(",)" +
        R"("last_project_name":"p\u0001q\\",)" + R"("machine_history":[{"name":"box \"7\"\t/)" +
        "\xC3\xA9\x7F" +
        R"(","first_seen":"2021-06-07T08:09:10Z","last_seen":"2021-06-07T08:09:10Z"}],)" +
        R"("project_history":[{"name":"p\u0001q\\","branch":"",)" +
        R"("first_seen":"2021-06-07T08:09:10Z","last_seen":"2021-06-07T08:09:10Z"},)" +
        R"({"name":"n","branch":"b/c","first_seen":"f","last_seen":"l\n"}]})";
    // Compares bytes, not parsed values, so spacing, member order and the form of each escape
    // count as well.
    EXPECT_EQ(create("vintu"), expected);
}

TEST_F(RecordHome, WithoutLegacyRecordTheStartIsNowAndHistoryIsEmpty) {
    // Rounded down because the record holds whole seconds: a start at 10.9 s is written as 10 and
    // would otherwise seem to lie before the call. The upper bound needs no rounding, since
    // cutting off a fraction never makes a time later.
    const auto before = std::chrono::floor<std::chrono::seconds>(utc_now());
    const std::string bytes = create("vintu");
    const auto after = utc_now();

    const Json record = Json::parse(bytes);
    const std::string started = record["last_started"];
    // Twenty characters is exactly the form 2021-06-07T08:09:10Z, with no fraction and no numeric
    // offset.
    ASSERT_EQ(started.size(), 20u);
    const auto parsed = parse_rfc3339_utc(started);
    ASSERT_TRUE(parsed) << started;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);

    // The start read from the record is reused for the machine's two times, so the three must be
    // the same text. There is no last_project_name here, as the history is empty.
    const std::string expected = R"({"agent_id":"vintu","last_started":")" + started +
                                 R"(","last_machine_name":"testbox","machine_history":)" +
                                 R"([{"name":"testbox","first_seen":")" + started +
                                 R"(","last_seen":")" + started + R"("}],"project_history":[]})";
    EXPECT_EQ(bytes, expected);

    // Looking for the legacy record makes the legacy directory, and nothing inside it.
    ASSERT_TRUE(fs::is_directory(temp / "vellery"));
    EXPECT_TRUE(fs::is_empty(temp / "vellery"));
}

// A legacy record that is no regular file (a pipe, as a stalled mount behaves; a directory) is
// not waited on: the record is made without its history, and the caller learns why.
TEST_F(RecordHome, LegacyRecordThatIsNoRegularFileIsRefusedAtOnceAndSaid) {
    struct Case {
        const char* name;
        // Creates the entry at the given path and returns false where the system cannot. The
        // lambdas below capture nothing, which is what lets them convert to this plain function
        // pointer.
        bool (*make)(const fs::path&);
        platform::NotRegularFile expected;
    };
    const Case cases[] = {
        {"named pipe", [](const fs::path& at) { return test::make_named_pipe(at); },
         platform::NotRegularFile::Fifo},
        {"directory", [](const fs::path& at) { return fs::create_directory(at); },
         platform::NotRegularFile::Directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round's entry still occupies the legacy path and its record the target, so
        // both are cleared. A record found afterwards must come from this round.
        fs::remove_all(temp / "vellery");
        fs::remove_all(target().parent_path());
        fs::create_directories(legacy("vintu").parent_path());
        fs::create_directories(target().parent_path());
        if (!c.make(legacy("vintu"))) {
            std::cout << "(case not run here: " << c.name << " cannot be made on this system)\n";
            continue;
        }
        std::error_code refused;
        // A default-constructed expected<void> already counts as success, so the has_value check
        // alone would not show that the call ran. Reading the record back from the emptied
        // directory does.
        std::expected<void, std::error_code> created;
        // Opening a named pipe for reading normally blocks until something opens it for writing,
        // so a plain open would hang here.
        EXPECT_TRUE(test::returns_without_a_writer(legacy("vintu"), std::chrono::seconds(5), [&] {
            created = create_agent_info("vintu", target(), &refused);
        })) << "the legacy record was waited on";
        ASSERT_TRUE(created.has_value()) << created.error().message();
        // The refusal travels through the out-parameter while the return value stays a success: a
        // legacy record that cannot be used does not stop the new one from being made.
        EXPECT_EQ(refused, platform::not_regular_file_error(c.expected)) << refused.message();
        const Json record = Json::parse(test::read_text(target()));
        EXPECT_EQ(record["agent_id"], "vintu");
        EXPECT_EQ(record["project_history"], Json::array());
    }
    // A regular legacy record leaves the error as it was.
    fs::remove_all(temp / "vellery");
    // The target's directory still exists from the loop, which creates it before a case can be
    // skipped.
    write_legacy("vintu", R"({"project_history":["A"]})");
    std::error_code untouched;
    ASSERT_TRUE(create_agent_info("vintu", target(), &untouched).has_value());
    EXPECT_FALSE(untouched);
}

TEST_F(RecordHome, SuccessLeavesOnlyTheRecordBesideNoTemporaryFile) {
    write_legacy("vintu", R"({"project_history":["A"]})");
    fs::create_directories(target().parent_path());
    // An older file is put in place first, so the call has to replace it. The listing afterwards
    // would show a leftover temporary file as a second name.
    ASSERT_TRUE(platform::write_file(target(), "old contents"));
    create("vintu");
    EXPECT_EQ(names_in(target().parent_path()), std::vector<std::string>{"info.json"});
    EXPECT_TRUE(Json::parse(*platform::read_file(target())).is_object());
}

TEST_F(RecordHome, FailedWriteIsReturnedAndCreatesNoRecord) {
    const fs::path missing_dir_target = temp / "no-such-dir" / "info.json";
    auto created = create_agent_info("vintu", missing_dir_target);
    ASSERT_FALSE(created);
    // Comparing with std::errc goes through the portable error condition, so a system's own code
    // for a missing path matches too.
    EXPECT_EQ(created.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(temp / "no-such-dir"));
}

#ifndef _WIN32
// A legacy record's time dates the new one in any year a file system holds (they clamp file times,
// so these stop at 2400): before 1970, and past 2262, where a nanosecond clock ends.
TEST_F(RecordHome, LegacyRecordOfAnyYearDatesTheRecord) {
    using namespace std::chrono;
    struct Case {
        sys_seconds when;
        const char* text;
    } cases[] = {
        {sys_days{1960y / March / 4} + 5h + 6min + 7s, "1960-03-04T05:06:07Z"},
        {sys_days{2300y / January / 2} + 3h, "2300-01-02T03:00:00Z"},
        {sys_days{2399y / December / 31} + 23h + 59min + 59s, "2399-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty object is valid but has no history, so the file's time is all that matters. The
        // helper also sets LEGACY_TIME, which the call below overrides.
        write_legacy("vintu", "{}");
        // Set in seconds by the system itself: the standard library's file clock counts
        // nanoseconds and cannot reach past 2262 either.
        const timespec times[2] = {{c.when.time_since_epoch().count(), 0},
                                   {c.when.time_since_epoch().count(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, legacy("vintu").c_str(), times, 0), 0);
        struct stat info {};
        ASSERT_EQ(::stat(legacy("vintu").c_str(), &info), 0);
        // Reads the time back because a file system may store a nearer year without reporting an
        // error. The skip leaves the whole test, including the cases still to come.
        if (info.st_mtime != c.when.time_since_epoch().count()) {
            GTEST_SKIP() << "this file system clamps " << c.text;
        }
        const Json record = Json::parse(create("vintu"));
        EXPECT_EQ(record["last_started"], c.text);
        EXPECT_EQ(record["machine_history"][0]["first_seen"], c.text);
    }
}
#endif

// The legacy record may be a link to the file kept elsewhere: its target dates the record.
TEST_F(RecordHome, LegacyRecordBehindALinkGivesItsTargetsTime) {
    const fs::path kept = temp / "kept.json";
    ASSERT_TRUE(platform::write_file(kept, R"({"project_history":["A"]})"));
    // Set on the target before the link exists. The link itself is created now, so a record dated
    // by the link would show the present and not LEGACY_TEXT.
    set_modified(kept, LEGACY_TIME);
    fs::create_directories(legacy("vintu").parent_path());
    std::error_code no_links;
    fs::create_symlink(kept, legacy("vintu"), no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();

    const Json record = Json::parse(create("vintu"));
    EXPECT_EQ(record["last_started"], LEGACY_TEXT);
    EXPECT_EQ(record["last_project_name"], "A");
}

TEST(ConvertProjectHistory, AnythingButAnArrayGivesNothing) {
    // Each text is valid JSON. A lone "A" is not taken as a bare name, nor a lone object as a list
    // of one entry.
    for (const char* text : {"null", "\"A\"", "{\"name\":\"A\"}", "7"}) {
        EXPECT_TRUE(convert_project_history(Json::parse(text), "D").empty()) << text;
    }
}

TEST(WriteAtomic, ReplacesTheFileThroughItsTmpSibling) {
    test::TempDir dir;
    const fs::path path = dir / "info.json";
    ASSERT_TRUE(platform::write_file(path, "old"));
    ASSERT_TRUE(write_atomic(path, "new bytes"));
    EXPECT_EQ(*platform::read_file(path), "new bytes");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
}

TEST(WriteAtomic, FailedRenameReturnsTheErrorAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    // A non-empty directory cannot be replaced by a file.
    const fs::path path = dir / "info.json";
    fs::create_directories(path / "inside");
    auto written = write_atomic(path, "bytes");
    ASSERT_FALSE(written);
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    // A temporary sibling left behind by the failed call would be a second name in this listing.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
}

// A link in the record's place (planted, or the user's) is replaced by the record; the file it
// points to, outside the worktree, is never written.
TEST(WriteAtomic, LinkAtThePathIsReplacedNotWrittenThrough) {
    // Two directories, so that the listing at the end sees only what happened beside the link.
    test::TempDir dir;
    test::TempDir outside;
    ASSERT_TRUE(platform::write_file(outside / "victim", "outside"));
    std::error_code no_links;
    fs::create_symlink(outside / "victim", dir / "info.json", no_links);
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();

    ASSERT_TRUE(write_atomic(dir / "info.json", "record"));
    // Needed besides the content check: had the write gone through the link, reading this path
    // would give "record" as well. is_symlink looks at the entry itself and does not follow it.
    EXPECT_FALSE(fs::is_symlink(dir / "info.json"));
    EXPECT_EQ(*platform::read_file(dir / "info.json"), "record");
    EXPECT_EQ(*platform::read_file(outside / "victim"), "outside");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"info.json"});
}

#if !defined(_WIN32)
TEST(WriteAtomic, NonUnicodeNameIsReplacedLikeAnyOther) {
    test::TempDir dir;
    // The byte FF can never occur in UTF-8, so a path that went through a text conversion on its
    // way would name a different file and leave "old" in this one.
    const fs::path path = dir / fs::path(std::string("r\xFF"));
    ASSERT_TRUE(platform::write_file(path, "old"));
    ASSERT_TRUE(write_atomic(path, "bytes"));
    EXPECT_EQ(*platform::read_file(path), "bytes");
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
}
#endif

}  // namespace
}  // namespace vell::vellery
