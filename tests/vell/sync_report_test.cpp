// The one line a person's command writes about its sync, from the gate's report: every case of
// the report, also those (kept work) that no cycle can produce from the outside yet.

#include "vell/sync_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/sync/sync_gate.hpp"

namespace vell::cli {
namespace {

TEST(SyncReport, OneLineForEachThingThatDidNotGoWell) {
    const std::filesystem::path seed = std::filesystem::path("/h") / "psyches" / "tracked" / "seed";
    const std::string see = " (see it with: git -C \"/h/psyches/tracked/seed\" show ";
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
        {"skipped inside the retry window",
         report([](auto& r) { r.skipped_until = "2031-02-03T04:05:06Z"; }),
         std::string(SYNC_SKIPPED_TEXT) + "2031-02-03T04:05:06Z" + std::string(SYNC_RESUME_HINT)},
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

}  // namespace
}  // namespace vell::cli
