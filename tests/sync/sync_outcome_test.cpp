#include "common/sync/sync_outcome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>

#include "agent_repos.hpp"
#include "common/support/files.hpp"
#include "common/support/held_file.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::sync {
namespace {

using git::GitRunError;
using vellery::SyncState;

// Highest value of the failure counter, used to show that neither the delay nor the counter breaks
// at the top of the range.
constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();

// A missing repository stops sync until the user acts; so only git's and the servers' own words
// for it count, never a number or a word that happens to stand in other text.
TEST(SyncOutcome, MissingRepositoryIsNamedByGitsOrTheServersWords) {
    struct Case {
        std::string text;
        bool missing;
    };
    const Case cases[] = {
        {"fatal: unable to access 'https://h/r.git/': The requested URL returned error: 404\n",
         true},
        {"remote: Repository not found.\n", true},
        {"ERROR: Repository not found.", true},
        {"remote: The project you were looking for could not be found or you don't have "
         "permission to view it.\n",
         true},
        {"remote: TF401019: The Git repository with name or identifier x does not exist or you "
         "do not have permissions for the operation you are attempting.\n",
         true},
        {"FATAL: R any nosuch alice DENIED by fallthru\n(or you mis-spelled the reponame)\n", true},
        {"fatal: remote error: access denied or repository not exported: /x.git\n", true},
        {"fatal: '/srv/x.git' does not appear to be a git repository\n", true},
        // No origin in the worktree's config: git reads the name as a path.
        {"fatal: 'origin' does not appear to be a git repository\n", false},
        // Numbers and names: a status only counts in git's or curl's own words.
        {"error: 404", false},
        {"HTTP 404", false},
        {"404 Not Found", false},
        {"remote: error: Repository frozen until ticket 404 is closed\n", false},
        {"remote: Repository disabled\n", false},
        {"error: failed to push some refs to 'h:a-issue-404'\n", false},
        {"The requested URL returned error: 404 (not git's line)", false},
        {"repository not found", false},
        {"fatal: Could not read from remote repository.\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_missing_repository(c.text), c.missing) << testing::PrintToString(c.text);
    }
}

// Whatever a hook of the remote's says, a push whose refs the remote answered met a repository.
TEST(SyncOutcome, AHookRefusalIsNeverAMissingRepository) {
    const auto refused = GitRunError::non_zero(
        "remote: Repository not found in the archive; ticket 404\n"
        "To /srv/x.git\n ! [remote rejected] a -> a-issue-404 (pre-receive hook declined)\n"
        "error: failed to push some refs to '/srv/x.git'\n",
        "To /srv/x.git\n!\trefs/heads/a:refs/heads/a-issue-404\t[remote rejected] "
        "(pre-receive hook declined)\nDone\n");
    EXPECT_TRUE(names_missing_repository(refused.stderr_text));
    EXPECT_EQ(failure_reason(refused).rfind("nonzero: ", 0), 0u) << failure_reason(refused);
}

// What git 2.39 writes when a remote cannot be reached or is not there, per transport, and the
// network errors whose numbers are durations or sizes. Only a missing repository stops sync
// until the user resumes it; everything else is retried.
TEST(SyncOutcome, RealGitTextsOfEachTransport) {
    struct Case {
        const char* transport;
        std::string text;
        bool missing;
    };
    const Case cases[] = {
        {"file",
         "fatal: '/srv/missing.git' does not appear to be a git repository\n"
         "fatal: Could not read from remote repository.\n\n"
         "Please make sure you have the correct access rights\nand the repository exists.\n",
         true},
        {"git", "fatal: remote error: access denied or repository not exported: /missing.git\n",
         true},
        {"git",
         "fatal: unable to connect to 127.0.0.1:\n127.0.0.1[0: 127.0.0.1]: "
         "errno=Connection refused\n\n",
         false},
        {"http", "fatal: repository 'http://127.0.0.1:38727/missing.git/' not found\n", true},
        {"https",
         "remote: Repository not found.\n"
         "fatal: repository 'https://github.com/u/missing.git/' not found\n",
         true},
        {"https",
         "error: RPC failed; HTTP 404 curl 22 The requested URL returned error: 404\n"
         "fatal: expected flush after ref listing\n",
         true},
        {"https",
         "fatal: unable to access 'https://h/x.git/': The requested URL returned error: "
         "403\n",
         false},
        {"https",
         "fatal: unable to access 'https://h/x.git/': Failed to connect to h port 443 "
         "after 404 ms: Couldn't connect to server\n",
         false},
        {"https",
         "fatal: unable to access 'https://h/x.git/': Operation timed out after 404 "
         "milliseconds with 0 out of 0 bytes received\n",
         false},
        {"https",
         "fatal: unable to access 'https://h/x.git/': Failed to connect to h port 443 "
         "after 21044 ms: Timed out\n",
         false},
        {"https", "fatal: unable to access 'https://h/x.git/': Could not resolve host: h\n", false},
        {"https",
         "error: RPC failed; curl 18 transfer closed with 404 bytes remaining to read\n"
         "fatal: early EOF\n",
         false},
        {"https",
         "Writing objects: 100% (3/3), 404 bytes | 404.00 KiB/s, done.\n"
         "error: failed to push some refs to 'https://h/x.git'\n",
         false},
        {"ssh",
         "ERROR: Repository not found.\nfatal: Could not read from remote repository.\n\n"
         "Please make sure you have the correct access rights\nand the repository exists.\n",
         true},
        {"ssh",
         "ssh: connect to host h port 22: Connection refused\r\n"
         "fatal: Could not read from remote repository.\n",
         false},
        {"ssh",
         "ssh: Could not resolve hostname h: Name or service not known\r\n"
         "fatal: Could not read from remote repository.\n",
         false},
        {"ssh",
         "git@h: Permission denied (publickey).\r\n"
         "fatal: Could not read from remote repository.\n",
         false},
        {"ssh",
         "fatal: '/srv/missing.git' does not appear to be a git repository\n"
         "fatal: Could not read from remote repository.\n",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_missing_repository(c.text), c.missing)
            << c.transport << ": " << testing::PrintToString(c.text);
    }
}

// git quotes the URL or path it worked on, as the user stored it or rewritten by insteadOf, so
// nothing inside git's quotes says whether the repository is there; the words around them do.
TEST(SyncOutcome, NothingInsideGitsQuotesNamesAMissingRepository) {
    struct Case {
        const char* name;
        std::string text;
        bool missing;
    };
    const Case cases[] = {
        {"server down, 404 in the URL",
         "fatal: unable to access 'http://127.0.0.1:9/notes-404.git/': Failed to connect to "
         "127.0.0.1 port 9 after 0 ms: Couldn't connect to server\n",
         false},
        {"refused push, 404 as a path segment",
         "error: failed to push some refs to 'https://h/404/x.git'\n", false},
        {"a path with the servers' words, on no line that says it is missing",
         "fatal: unable to access '/srv/Repository not found/x.git': Permission denied\n", false},
        {"remote: Repository inside the quotes", "fatal: 'remote: Repository not found' is odd\n",
         false},
        {"HTTP 404 of a URL holding 404", "fatal: repository 'http://h/notes-404.git/' not found\n",
         true},
        {"status after the quotes",
         "fatal: unable to access 'https://h/x-404.git/': The requested URL returned error: 404\n",
         true},
        {"apostrophes of words are no quotes", "remote: Couldn't serve it: Repository not found.\n",
         true},
        {"a quote left open keeps the rest", "remote: 'x Repository not found\n", true},
        {"a pair never spans lines", "remote: 'a\nRepository not found then'\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_missing_repository(c.text), c.missing)
            << c.name << ": " << testing::PrintToString(c.text);
    }
}

TEST(SyncOutcome, FailureReasonTexts) {
    const auto io = std::error_code(ENOENT, std::system_category());
    struct Case {
        GitRunError error;
        std::string reason;
    };
    const Case cases[] = {
        {GitRunError::spawn_failed(), "spawn-failed"},
        {GitRunError::timeout(), "timeout"},
        {GitRunError::interrupted(), "interrupted"},
        {GitRunError::non_zero("fatal: 'origin' does not appear to be a git repository\n"),
         "nonzero: fatal: 'origin' does not appear to be a git repository"},
        {GitRunError::non_zero("  error: a\n hint: b \n\n"), "nonzero: error: a\n hint: b"},
        {GitRunError::non_zero(""), "nonzero: "},
        {GitRunError::non_zero("fatal: bad object a4041bc\n"),
         "nonzero: fatal: bad object a4041bc"},
        {GitRunError::non_zero("remote: Repository not found.\n"), "remote-404"},
        {GitRunError::non_zero(
             "fatal: unable to access 'https://h/x.git/': The requested URL returned error: 404\n"),
         "remote-404"},
        {GitRunError::io_error(io), "io: " + platform::error_text(io)},
        // vell's own refusal, in the agent's terms: no "nonzero: " that would blame git.
        {GitRunError::refused("a file and a directory meet at notes"),
         "refused: a file and a directory meet at notes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_reason(c.error), c.reason) << git::debug_form(c.error);
    }
}

// What status shows first: the step, how it failed and its limit, git's most telling line cut
// to one readable line without a closing period.
TEST(SyncOutcome, FailureDetailNamesTheStepAndItsLimit) {
    using namespace std::chrono_literals;
    const std::string long_line = "fatal: " + std::string(300, 'x');
    struct Case {
        const char* name;
        std::string_view step;
        GitRunError error;
        std::chrono::milliseconds limit;
        std::string detail;
    };
    const Case cases[] = {
        {"time-out", "fetch", GitRunError::timeout(), 30s, "fetch timed out after 30 s"},
        {"time-out of a shortened limit", "push", GitRunError::timeout(), 1500ms,
         "push timed out after 1.5 s"},
        {"git's fatal line, not its hints, and no double period", "push",
         GitRunError::non_zero("hint: Updates were rejected.\nfatal: the remote hung up.\n"), 30s,
         "push failed: fatal: the remote hung up"},
        {"first line with text when none is fatal", "replay",
         GitRunError::non_zero("\n  CONFLICT in a.md\nmore\n"), 30s,
         "replay failed: CONFLICT in a.md"},
        {"nothing from git", "fetch", GitRunError::non_zero(""), 30s, "fetch failed"},
        {"git missing", "fetch", GitRunError::spawn_failed(), 30s,
         "fetch failed: git could not be started"},
        {"no step known", "", GitRunError::timeout(), 125s, "sync timed out after 125 s"},
        {"a refusal of vell's own", "replay",
         GitRunError::refused("'Notes.md' and 'notes.md' are one file on this file system"), 30s,
         "replay refused: 'Notes.md' and 'notes.md' are one file on this file system"},
        {"a long line is cut", "fetch", GitRunError::non_zero(long_line), 30s,
         "fetch failed: " + long_line.substr(0, DETAIL_MAX_CHARS - 17) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto detail = failure_detail(c.step, c.error, c.limit);
        EXPECT_EQ(detail, c.detail);
        EXPECT_LE(detail.size(), DETAIL_MAX_CHARS);
    }
}

// The detail shown is the line that carries the cause, in the server's words where it said any;
// git's "could not read" and "failed to push some refs" only where nothing better was said.
TEST(SyncOutcome, TheDetailIsTheLineThatCarriesTheCause) {
    using namespace std::chrono_literals;
    const std::string could_not_read =
        "fatal: Could not read from remote repository.\n\n"
        "Please make sure you have the correct access rights\nand the repository exists.\n";
    struct Case {
        const char* name;
        std::string err;
        std::string out;
        std::string detail;
    };
    const Case cases[] = {
        {"gitolite's refusal of a ref",
         "FATAL: W refs/heads/a-locked agents alice DENIED by refs/heads/a-locked\n" +
             could_not_read,
         "",
         "push failed: FATAL: W refs/heads/a-locked agents alice DENIED by refs/heads/a-locked"},
        {"ssh's refused key",
         "alice@127.0.0.1: Permission denied (publickey).\r\n" + could_not_read, "",
         "push failed: alice@127.0.0.1: Permission denied (publickey)"},
        {"no server on the port",
         "ssh: connect to host 127.0.0.1 port 9: Connection refused\r\n" + could_not_read, "",
         "push failed: ssh: connect to host 127.0.0.1 port 9: Connection refused"},
        {"a hook's error after the progress",
         "remote: Counting objects: 3, done.\nremote: error: Repository frozen until ticket 404\n"
         "To /srv/x.git\n ! [remote rejected] a -> a (pre-receive hook declined)\n"
         "error: failed to push some refs to '/srv/x.git'\n",
         "!\trefs/heads/a:refs/heads/a\t[remote rejected] (pre-receive hook declined)\n",
         "push failed: remote: error: Repository frozen until ticket 404"},
        {"a hook's free text",
         "remote: Pushes are closed for the weekend\nTo /srv/x.git\n"
         " ! [remote rejected] a -> a (pre-receive hook declined)\n"
         "error: failed to push some refs to '/srv/x.git'\n",
         "", "push failed: remote: Pushes are closed for the weekend"},
        {"the server's words before git's",
         "remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found\n", "",
         "push failed: remote: Repository not found"},
        {"what the push said of the branch, over git's generic line",
         "To /srv/x.git\n ! [rejected]        a -> a (fetch first)\n"
         "error: failed to push some refs to '/srv/x.git'\nhint: Updates were rejected\n",
         "To /srv/x.git\n!\trefs/heads/a:refs/heads/a\t[rejected] (fetch first)\nDone\n",
         "push failed: the remote refused the branch: [rejected] (fetch first)"},
        {"git's line naming a cause",
         "fatal: remote error: access denied or repository not exported: /x.git\n", "",
         "push failed: fatal: remote error: access denied or repository not exported: /x.git"},
        {"nothing better than git's generic line", could_not_read, "",
         "push failed: fatal: Could not read from remote repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_detail("push", GitRunError::non_zero(c.err, c.out), 30s), c.detail);
    }
}

TEST(SyncOutcome, RetryDelayByFailureCount) {
    // The delay grows from one minute to a day and stays there from the sixth failure on. The
    // entry for MAX shows that a huge count gets the last delay too.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {1, 60}, {2, 300}, {3, 900}, {4, 3600}, {5, 21600}, {6, 86400}, {7, 86400}, {MAX, 86400},
    };
    for (const auto& [n, delay] : cases) EXPECT_EQ(retry_delay_seconds(n), delay) << n;
}

// Seconds from one recorded timestamp to another.
long long seconds_between(const std::optional<std::string>& from,
                          const std::optional<std::string>& to) {
    // The ASSERT macros need a function that returns void, so the failure is noted with EXPECT and
    // a plain check then avoids dereferencing an empty value. The -1 matches none of the expected
    // delays.
    EXPECT_TRUE(from && to);
    if (!from || !to) return -1;
    const auto a = vellery::parse_rfc3339_utc(*from);
    const auto b = vellery::parse_rfc3339_utc(*to);
    EXPECT_TRUE(a && b) << *from << " " << *to;
    if (!a || !b) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

// A record with every field the outcome must carry through set to something recognisable.
vellery::SyncSettings busy_record(SyncState state, std::uint32_t failures) {
    // last_success_ts is left unset; tests that depend on it set it themselves.
    vellery::SyncSettings settings;
    settings.state = state;
    settings.remote_url = "https://example.invalid/agents.git";
    settings.last_prompted_ts = "2026-01-02T03:04:05Z";
    settings.remind_after_ts = "2026-01-03T03:04:05Z";
    settings.acked_ts = "2026-01-04T03:04:05Z";
    settings.consecutive_failures = failures;
    settings.recovered_aborts = 3;
    // The failure fields describe one consistent earlier time-out, with the retry time 60 s after
    // it, so that a leftover value is easy to recognise.
    settings.last_failure_ts = "2026-01-05T03:04:05Z";
    settings.last_failure_reason = "timeout";
    settings.next_retry_after_ts = "2026-01-05T03:05:05Z";
    settings.last_failure_detail = "fetch timed out after 30 s";
    return settings;
}

// Only the failure bookkeeping may differ.
void expect_carried_through(const vellery::SyncSettings& before,
                            const vellery::SyncSettings& after) {
    // The state and last_success_ts are left out because some outcomes change them; the tests
    // check those two directly.
    EXPECT_EQ(after.remote_url, before.remote_url);
    EXPECT_EQ(after.last_prompted_ts, before.last_prompted_ts);
    EXPECT_EQ(after.remind_after_ts, before.remind_after_ts);
    EXPECT_EQ(after.acked_ts, before.acked_ts);
    EXPECT_EQ(after.recovered_aborts, before.recovered_aborts);
}

class RecordOutcome : public testing::Test {
  protected:
    // record_sync_outcome is given no path, so it and repos_ have to meet at the same settings
    // file. A new AgentRepos per test starts without that file.
    test::AgentRepos repos_;
};

TEST_F(RecordOutcome, SuccessClearsTheFailureFieldsButNotFailing) {
    auto before = busy_record(SyncState::Failing, 7);
    before.last_success_ts = "2026-01-01T00:00:00Z";
    repos_.save(before);
    // The recorded time must lie between two readings of the clock. The texts can be compared
    // directly because their fixed form sorts in time order, and the bounds are inclusive because
    // all three may fall into the same second.
    const auto earliest = vellery::rfc3339_utc(vellery::utc_now());
    record_sync_outcome(std::string("abc"));
    const auto latest = vellery::rfc3339_utc(vellery::utc_now());
    const auto after = repos_.record();
    ASSERT_TRUE(after.last_success_ts.has_value());
    EXPECT_LE(earliest, *after.last_success_ts);
    EXPECT_LE(*after.last_success_ts, latest);
    // A success does not lift Failing, so the gate stays closed after it.
    EXPECT_EQ(after.state, SyncState::Failing);
    EXPECT_EQ(after.consecutive_failures, 0u);
    EXPECT_EQ(after.last_failure_ts, std::nullopt);
    EXPECT_EQ(after.last_failure_reason, std::nullopt);
    EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
    EXPECT_EQ(after.last_failure_detail, std::nullopt);
    expect_carried_through(before, after);
}

// The detail goes with its failure: the next failure replaces it, a missing repository keeps
// its own, and one recorded without a detail leaves none of an earlier failure behind.
TEST_F(RecordOutcome, TheDetailBelongsToTheFailureItWasRecordedWith) {
    // Starts with the detail of an earlier time-out, which the first failure below has to replace.
    repos_.save(busy_record(SyncState::Enabled, 1));
    record_sync_outcome(std::unexpected(GitRunError::non_zero("fatal: x\n")), Attempt::New,
                        std::string("push failed: fatal: x"));
    EXPECT_EQ(repos_.record().last_failure_detail, "push failed: fatal: x");
    EXPECT_EQ(repos_.record().last_failure_reason, "nonzero: fatal: x");
    record_sync_outcome(std::unexpected(GitRunError::non_zero("remote: Repository not found\n")),
                        Attempt::New, std::string("fetch failed: remote: Repository not found"));
    EXPECT_EQ(repos_.record().last_failure_detail, "fetch failed: remote: Repository not found");
    EXPECT_EQ(repos_.record().last_failure_reason, "remote-404");
    // No detail is passed here, so the field must end up empty. The missing repository has turned
    // the record to Failing by now, and the failure is recorded all the same.
    record_sync_outcome(std::unexpected(GitRunError::timeout()));
    EXPECT_EQ(repos_.record().last_failure_detail, std::nullopt);
}

// A record that another program holds (Windows) past the read's patience is not known, so the
// outcome is dropped, and said to be, rather than saved over the record; the next one counts.
TEST_F(RecordOutcome, AHeldRecordDropsTheOutcomeAndIsNotWrittenOver) {
    const auto before = busy_record(SyncState::Enabled, 2);
    repos_.save(before);
    // True means that the outcome was dealt with; the count goes from 2 to 3.
    EXPECT_TRUE(record_sync_outcome(std::unexpected(GitRunError::timeout())));
    const auto counted = repos_.record();
    EXPECT_EQ(counted.consecutive_failures, 3u);
#ifndef _WIN32
    // Elsewhere the test ends here, with the ordinary recording above already checked.
    GTEST_SKIP() << "only Windows lets a program keep others from reading a file";
#endif
    const auto file = vellery::settings_path();
    const auto bytes = platform::read_file(file);
    ASSERT_TRUE(bytes);
    // The names are listed before the file is held, so that a copy or a temporary file left by a
    // dropped outcome would show as a difference.
    const auto beside = test::names_in(file.parent_path());
    {
        // Both recordings in this block can wait out the read's patience, about twice that time
        // together; holding the file for four times as long keeps it held until the second has
        // given up.
        const test::HeldFile held(CHILD_HELPER_PATH, file, platform::HELD_FILE_PATIENCE * 4);
        ASSERT_TRUE(held.holding());
        EXPECT_FALSE(record_sync_outcome(std::unexpected(GitRunError::timeout())));
        EXPECT_FALSE(record_sync_outcome(std::string("abc")));
    }
    // A file that cannot be read gives an empty text here and so fails the comparison.
    EXPECT_EQ(platform::read_file(file).value_or(""), *bytes);
    EXPECT_EQ(test::names_in(file.parent_path()), beside)
        << "nothing new beside the record: no copy, no temporary file";
    // The record can be read again. The count goes from 3 to 4, so the dropped failure is not made
    // up for later.
    EXPECT_TRUE(record_sync_outcome(std::unexpected(GitRunError::timeout())));
    EXPECT_EQ(repos_.record().consecutive_failures, 4u);
}

TEST_F(RecordOutcome, OrdinaryFailureCountsAndOpensTheRetryWindow) {
    struct Case {
        const char* name;
        std::uint32_t before;
        GitRunError error;
        std::uint32_t after;
        long long delay;
        std::string reason;
    };
    const Case cases[] = {
        {"first failure, a time-out", 0, GitRunError::timeout(), 1, 60, "timeout"},
        {"second", 1, GitRunError::io_error(std::make_error_code(std::errc::broken_pipe)), 2, 300,
         "io: " + platform::error_text(std::make_error_code(std::errc::broken_pipe))},
        {"fifth", 4, GitRunError::non_zero("error: x\n"), 5, 21600, "nonzero: error: x"},
        {"sixth", 5, GitRunError::non_zero("error: x\n"), 6, 86400, "nonzero: error: x"},
        {"seventh", 6, GitRunError::timeout(), 7, 86400, "timeout"},
        {"saturated", MAX, GitRunError::timeout(), MAX, 86400, "timeout"},
        {"404 inside an object id is ordinary", 0,
         GitRunError::non_zero("fatal: bad object a4041bc\n"), 1, 60,
         "nonzero: fatal: bad object a4041bc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = busy_record(SyncState::Enabled, c.before);
        repos_.save(before);
        const auto earliest = vellery::rfc3339_utc(vellery::utc_now());
        record_sync_outcome(std::unexpected(c.error));
        const auto latest = vellery::rfc3339_utc(vellery::utc_now());
        const auto after = repos_.record();
        EXPECT_EQ(after.state, SyncState::Enabled);
        EXPECT_EQ(after.consecutive_failures, c.after);
        EXPECT_EQ(after.last_failure_reason, c.reason);
        ASSERT_TRUE(after.last_failure_ts.has_value());
        EXPECT_EQ(after.last_failure_ts->size(), 20u);
        EXPECT_LE(earliest, *after.last_failure_ts);
        EXPECT_LE(*after.last_failure_ts, latest);
        EXPECT_EQ(seconds_between(after.last_failure_ts, after.next_retry_after_ts), c.delay);
        expect_carried_through(before, after);
    }
}

// A failure says nothing about when sync last went well.
TEST_F(RecordOutcome, FailuresKeepTheLastSuccess) {
    auto before = busy_record(SyncState::Enabled, 0);
    before.last_success_ts = "2026-01-01T00:00:00Z";
    // One failure of each kind, since an ordinary one and a missing repository change the record
    // in different ways.
    for (const auto& error :
         {GitRunError::timeout(), GitRunError::non_zero("remote: Repository not found.\n")}) {
        // Saved anew for each error, so the second does not build on the record the first left.
        repos_.save(before);
        record_sync_outcome(std::unexpected(error));
        EXPECT_EQ(repos_.record().last_success_ts, before.last_success_ts)
            << git::debug_form(error);
    }
}

// The steps of a cycle that goes well record the same success within the same second: the
// record is not written again then. The file is left in a form a save would rewrite, so that
// any save shows.
TEST_F(RecordOutcome, AnOutcomeThatChangesNothingIsNotSaved) {
    // Stays false until one round has had its whole recording within a single second.
    bool same_second = false;
    // A second that ends between the two readings of the clock makes a real change; try again.
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
        const auto now = vellery::rfc3339_utc(vellery::utc_now());
        // Written by hand on one line without indentation. A save would spread it over several
        // lines, so equal bytes mean that none took place. The success time is the current second,
        // which is what the outcome would record anyway.
        const std::string compact =
            R"({"sync":{"state":"enabled","last_success_ts":")" + now + R"("}})";
        ASSERT_TRUE(platform::write_file(vellery::settings_path(), compact).has_value());
        EXPECT_TRUE(record_sync_outcome(std::string("abc")));
        // If the clock still reads the same second, the recording happened within it and had
        // nothing to change. Otherwise the save may have been justified, the round proves nothing
        // and is repeated, up to five times.
        same_second = vellery::rfc3339_utc(vellery::utc_now()) == now;
        if (same_second) {
            EXPECT_EQ(repos_.settings_bytes(), compact);
        }
    }
    // Without this, a test whose rounds were all undecided would pass without having compared
    // anything.
    ASSERT_TRUE(same_second) << "the clock never stayed within one second for a save";

    // A change is saved, in the save's own form.
    record_sync_outcome(std::unexpected(GitRunError::timeout()));
    const auto bytes = repos_.settings_bytes().value_or("");
    // A line break and two spaces before "sync" are the mark of a saved file; the compact text
    // above has neither.
    EXPECT_NE(bytes.find("\n  \"sync\": {\n"), std::string::npos) << bytes;
    EXPECT_EQ(repos_.record().consecutive_failures, 1u);
}

// Stopped by the user (Ctrl-C, a closed terminal), or without a git to start: the remote did not
// fail, so the record stays exactly as it was, failures and retry window included, and the
// outcome is not a dropped one.
TEST_F(RecordOutcome, ACycleThatNeverReachedTheRemoteLeavesTheRecordAsItWas) {
    const struct {
        const char* name;
        GitRunError error;
    } cases[] = {
        {"interrupted", GitRunError::interrupted()},
        {"git could not be started", GitRunError::spawn_failed()},
    };
    for (const auto& c : cases) {
        for (const std::uint32_t failures : {0u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", failures before: " + std::to_string(failures));
            repos_.save(busy_record(SyncState::Enabled, failures));
            const auto bytes = repos_.settings_bytes();
            for (const auto attempt : {Attempt::New, Attempt::SameCycle}) {
                EXPECT_TRUE(record_sync_outcome(std::unexpected(c.error), attempt));
            }
            EXPECT_EQ(repos_.settings_bytes(), bytes);
        }
    }
}

TEST_F(RecordOutcome, MissingRepositoryTurnsFailingAndKeepsCounterAndRetryTime) {
    const auto before = busy_record(SyncState::Enabled, 2);
    repos_.save(before);
    record_sync_outcome(std::unexpected(GitRunError::non_zero("remote: Repository not found.\n")));
    const auto after = repos_.record();
    // The state itself now closes the gate, so the counter and the retry time are not needed to
    // hold sync back and keep their old values.
    EXPECT_EQ(after.state, SyncState::Failing);
    EXPECT_EQ(after.last_failure_reason, "remote-404");
    // The saved time is a fixed one, so a difference shows that this failure got its own
    // timestamp.
    EXPECT_NE(after.last_failure_ts, before.last_failure_ts);
    EXPECT_EQ(after.consecutive_failures, 2u);
    EXPECT_EQ(after.next_retry_after_ts, before.next_retry_after_ts);
    expect_carried_through(before, after);
}

TEST_F(RecordOutcome, MissingRepositoryThenSuccessEndsFailingWithClearedFields) {
    repos_.save(busy_record(SyncState::Enabled, 0));
    record_sync_outcome(std::unexpected(GitRunError::non_zero("remote: Repository not found.\n")));
    record_sync_outcome(std::string());
    const auto after = repos_.record();
    EXPECT_EQ(after.state, SyncState::Failing);
    EXPECT_EQ(after.consecutive_failures, 0u);
    EXPECT_EQ(after.last_failure_ts, std::nullopt);
    EXPECT_EQ(after.last_failure_reason, std::nullopt);
    EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
}

TEST_F(RecordOutcome, WorksWithoutAnySettingsFile) {
    // Makes sure that the record really starts from nothing and not from a file left by the setup.
    ASSERT_EQ(repos_.settings_bytes(), std::nullopt);
    record_sync_outcome(std::unexpected(GitRunError::timeout()));
    const auto after = repos_.record();
    // A missing file reads as Unset, and recording a failure does not switch sync on; the failure
    // fields are kept nevertheless.
    EXPECT_EQ(after.state, SyncState::Unset);
    EXPECT_EQ(after.consecutive_failures, 1u);
    EXPECT_EQ(after.last_failure_reason, "timeout");
}

}  // namespace
}  // namespace vell::sync
