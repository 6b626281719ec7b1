// The one line a person's command writes about its sync, from the gate's report: every case of
// the report, also those (kept work) that no cycle can produce from the outside yet.

#include "vell/sync_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/sync/sync_gate.hpp"
#include "common/vellery/timestamp.hpp"
#include "vell/cli.hpp"

namespace vell::cli {
namespace {

TEST(SyncReport, OneLineForEachThingThatDidNotGoWell) {
    const std::filesystem::path seed = std::filesystem::path("/h") / "psyches" / "tracked" / "seed";
    const std::string see = " (see it with: git --git-dir=\"/h/psyches/tracked/seed\" show ";
    struct Case {
        const char* name;
        sync::CycleReport report;
        std::optional<std::string> text;
    };
    const auto report = [](auto fill) {
        sync::CycleReport r;
        fill(r);
        return r;
    };
    const Case cases[] = {
        {"went well", report([](auto& r) { r.cycles = 1; }), std::nullopt},
        {"nothing ran: sync is off", sync::CycleReport{}, std::nullopt},
        {"failed", report([](auto& r) {
             r.cycles = 1;
             r.failure = "timeout";
         }),
         std::string(SYNC_FAILED_TEXT) + "timeout"},
        {"failed, git's words on one line and without credentials", report([](auto& r) {
             r.cycles = 1;
             r.failure = "nonzero: fatal: unable to access 'https://u:tok@h/r.git/'\nfatal: x\n";
         }),
         std::string(SYNC_FAILED_TEXT) +
             "nonzero: fatal: unable to access 'https://***@h/r.git/' fatal: x"},
        {"failed, the step and how said rather than the fixed reason", report([](auto& r) {
             r.cycles = 1;
             r.failure = "timeout";
             r.failure_detail = "fetch timed out after 30 s";
         }),
         std::string(SYNC_FAILED_TEXT) + "fetch timed out after 30 s"},
        {"failed, a server's escape sequences shown escaped", report([](auto& r) {
             r.cycles = 1;
             r.failure = "nonzero: remote: \x1b]0;owned\x07\x1b[2Jhi\tthere\xc2\x9b\x7f";
         }),
         std::string(SYNC_FAILED_TEXT) +
             "nonzero: remote: \\u001b]0;owned\\u0007\\u001b[2Jhi\\tthere\\u009b\\u007f"},
        {"skipped inside the retry window, until when in local time and in UTC",
         report([](auto& r) { r.skipped_until = "2031-02-03T04:05:06Z"; }),
         std::string(SYNC_SKIPPED_TEXT) +
             vellery::local_time_text(*vellery::parse_rfc3339_utc("2031-02-03T04:05:06Z")) +
             std::string(SYNC_SKIPPED_UTC) + "2031-02-03T04:05:06Z" +
             std::string(SYNC_RESUME_HINT)},
        {"left to another cycle", report([](auto& r) { r.deferred = true; }),
         std::string(SYNC_DEFERRED_TEXT)},
        {"work kept aside", report([](auto& r) {
             r.cycles = 1;
             r.kept = {"refs/vell/kept/a-vintu/1"};
         }),
         std::string(SYNC_KEPT_TEXT) + "refs/vell/kept/a-vintu/1" + see +
             "refs/vell/kept/a-vintu/1)"},
        {"failed and work kept aside, both said", report([](auto& r) {
             r.cycles = 2;
             r.failure = "timeout";
             r.kept = {"refs/vell/kept/a-vintu/1", "refs/vell/kept/a-vintu/2"};
         }),
         std::string(SYNC_FAILED_TEXT) + "timeout; " + std::string(SYNC_KEPT_TEXT) +
             "refs/vell/kept/a-vintu/1, refs/vell/kept/a-vintu/2" + see +
             "refs/vell/kept/a-vintu/1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = sync_report_text(c.report, seed);
        EXPECT_EQ(text, c.text);
        if (text) {
            EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
        }
    }
}

// What reaches a person's terminal from git or a server: one line, no control character left
// that a terminal would act on, everything else as it was.
TEST(ShownLine, EscapesControlsAsJsonDoesAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text and a Windows path stay", "C:\\Users\\a b\\x.git: \u00e9\u2014ok",
         "C:\\Users\\a b\\x.git: \u00e9\u2014ok"},
        {"title and clear-screen sequences", "\x1b]0;t\x07\x1b[2J", "\\u001b]0;t\\u0007\\u001b[2J"},
        {"line breaks become spaces, a final one goes", "a\r\nb\nc\n", "a b c"},
        {"tab, DEL, C1 CSI", "a\tb\x7f\xc2\x9b", "a\\tb\\u007f\\u009b"},
        {"a C2 lead byte of a printable character stays", "\xc2\xa9", "\xc2\xa9"},
        {"bytes that are not UTF-8", "a\xff", "a\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_line(c.text), c.shown);
    }
}

}  // namespace
}  // namespace vell::cli
