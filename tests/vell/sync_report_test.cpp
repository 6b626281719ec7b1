// The one line a person's command writes about its sync, from the gate's report: every case of
// the report, also those (kept work) that no cycle can produce from the outside yet.

#include "vell/sync_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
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

// The paths a sync settled to one side: one line each, up to five, then how many more, each
// naming the agent, the path, what happened and the command that shows the other version.
TEST(OneSidedLines, FiveAtMostThenHowManyMore) {
    const std::filesystem::path seed = std::filesystem::path("/h") / "psyches" / "tracked" / "seed";
    const std::string show = "; the other version: git --git-dir=\"/h/psyches/tracked/seed\" show ";
    const auto files = [](std::size_t count) {
        std::vector<sync::OneSidedFile> list;
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back({"f" + std::to_string(i) + ".md", "both machines changed the same lines",
                            "c0ffee" + std::to_string(i), std::nullopt});
        }
        return list;
    };
    const auto line = [&](std::size_t i) {
        return "agent alice: f" + std::to_string(i) + ".md: both machines changed the same lines" +
               show + "c0ffee" + std::to_string(i) + ":f" + std::to_string(i) + ".md";
    };
    struct Case {
        std::size_t count;
        std::size_t shown;
        std::optional<std::string> more;
    };
    const Case cases[] = {
        {0, 0, std::nullopt},
        {1, 1, std::nullopt},
        {5, 5, std::nullopt},
        {6, 5, "agent alice: and 1" + std::string(ONE_SIDED_MORE_WORDS)},
        {7, 5, "agent alice: and 2" + std::string(ONE_SIDED_MORE_WORDS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.shown; ++i) expected.push_back(line(i));
        if (c.more) expected.push_back(*c.more);
        EXPECT_EQ(one_sided_lines("alice", files(c.count), seed), expected);
    }
}

TEST(OneSidedLines, EachSaysWhereTheAgentsBytesAreAndHowToSeeTheOtherVersion) {
    const std::filesystem::path seed = std::filesystem::path("/home/u") / ".local" / "share" /
                                       "kiv" / "psyches" / "tracked" / "seed";
    const std::string git = "git --git-dir=\"/home/u/.local/share/kiv/psyches/tracked/seed\" show ";
    struct Case {
        const char* name;
        sync::OneSidedFile file;
        std::string line;
    };
    const Case cases[] = {
        {"the other version in a commit",
         {"notes.md", "both machines changed the same lines; this agent's lines were kept",
          "1a2b3c4", std::nullopt},
         "agent alice: notes.md: both machines changed the same lines; this agent's lines were "
         "kept; the other version: " +
             git + "1a2b3c4:notes.md"},
        {"the agent's bytes kept under another name",
         {"data/x.bin", "a binary file both changed", "9f9f", "data/x.bin.alice"},
         "agent alice: data/x.bin: a binary file both changed" +
             std::string(ONE_SIDED_KEPT_AS_WORDS) + "data/x.bin.alice" +
             std::string(ONE_SIDED_OTHER_WORDS) + git + "9f9f:data/x.bin"},
        {"no other version to show",
         {"gone.md", "deleted on one side, changed on the other", std::nullopt, std::nullopt},
         "agent alice: gone.md: deleted on one side, changed on the other"},
        {"a name the shell would split or expand is quoted",
         {"my notes/$HOME \"x\".md", "w", "ab12", std::nullopt},
         "agent alice: my notes/$HOME \"x\".md: w" + std::string(ONE_SIDED_OTHER_WORDS) + git +
             "\"ab12:my notes/\\$HOME \\\"x\\\".md\""},
        {"controls in the name and the words escaped",
         {"a\x1b[2Jb.md", "line\nbreak", "ab12", std::nullopt},
         "agent alice: a\\u001b[2Jb.md: line break" + std::string(ONE_SIDED_OTHER_WORDS) + git +
             "\"ab12:a\\u001b[2Jb.md\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(one_sided_words("alice", c.file, seed), c.line);
        EXPECT_EQ(one_sided_lines("alice", {c.file}, seed), std::vector<std::string>{c.line});
    }
}

// What the command writes on standard error: what could not be settled first, then the paths,
// each line "vell: " first; nothing at all where there is nothing to say.
TEST(SayWhatSyncLeft, TheUnsettledJournalThenFivePathsThenHowManyMore) {
    const test::TempDir home;
    const test::EnvGuard kiv("KIV_HOME", platform::path_text_lossy(home.path()));
    const auto seed = seed_path();
    sync::CycleReport report;
    for (int i = 0; i < 7; ++i) {
        report.one_sided.push_back({"f" + std::to_string(i), "w", "c" + std::to_string(i), {}});
    }
    report.unsettled = "fatal: \x1b[2Jboom";
    struct Case {
        const char* name;
        sync::CycleReport report;
        std::vector<std::string> lines;
    };
    std::vector<std::string> all = {"vell: agent alice: " + std::string(UNSETTLED_TEXT) +
                                    "fatal: \\u001b[2Jboom" + std::string(UNSETTLED_COMMIT_WORDS)};
    for (const auto& line : one_sided_lines("alice", report.one_sided, seed)) {
        all.push_back("vell: " + line);
    }
    ASSERT_EQ(all.size(), 1u + ONE_SIDED_SHOWN + 1u);
    const Case cases[] = {
        {"nothing to say", sync::CycleReport{}, {}},
        {"both", report, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        say_what_sync_left("alice", c.report);
        const auto err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (const auto& line : c.lines) expected += line + "\n";
        EXPECT_EQ(err, expected);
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
