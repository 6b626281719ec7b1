// The vell tool as its users see it: the real executable, spawned with a throw-away home
// (KIV_HOME), driving the real library, git and bare repositories.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/git/provenance.hpp"
#include "common/git/store_error.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/files.hpp"
#include "common/support/held_file.hpp"
#include "common/support/named_pipe.hpp"
#include "common/support/process_state.hpp"
#include "common/support/temp_dir.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/one_sided.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/remote_check.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "sync_noop/fixtures.hpp"
#include "vell/cli.hpp"
#include "vell/commands.hpp"
#include "vell/progress_line.hpp"
#include "vell/sync_report.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A safety net against a hung vell, stretched like the git limits inside it.
constexpr auto RUN_LIMIT = 60s;

// One throw-away home and the tool pointed at it (HOME, USERPROFILE = T, KIV_HOME = T/.kiv).
struct Tool {
    TempDir dir;
    fs::path root = dir.path();  // T, the user's home

    Tool() = default;
    // T is a directory of the given UTF-8 name inside the temporary one.
    explicit Tool(std::string_view home_name) : root(dir / platform::path_from_text(home_name)) {
        fs::create_directories(root);
    }

    fs::path kiv() const { return root / ".kiv"; }
    fs::path settings_file() const { return kiv() / "settings.json"; }
    fs::path worktree(std::string_view id) const {
        return kiv() / "psyches" / "tracked" / "agents" / std::string(id);
    }

    platform::ProcessRequest command(std::vector<std::string> args) const {
        auto child = tool_command(root);
        child.args = std::move(args);
        child.limit = RUN_LIMIT * test::limit_stretch();
        return child;
    }

    platform::ProcessResult run_child(const platform::ProcessRequest& child) const {
        auto result = platform::run_process(child);
        if (!result) {
            ADD_FAILURE() << "cannot run vell: " << result.error().code.message();
            platform::ProcessResult failed;
            failed.exit_code = -1;
            return failed;
        }
        EXPECT_FALSE(result->timed_out) << "vell did not finish within its limit";
        return *result;
    }

    platform::ProcessResult run(std::vector<std::string> args) const {
        return run_child(command(std::move(args)));
    }

    std::optional<std::string> settings_text() const {
        auto text = platform::read_file(settings_file());
        if (!text) return std::nullopt;
        return *text;
    }

    vellery::SyncSettings settings() const {
        const auto text = settings_text();
        if (!text) return {};
        return vellery::parse_settings_text(*text).value_or(vellery::SyncSettings{});
    }

    void write_settings(std::string_view text) const {
        fs::create_directories(kiv());
        ASSERT_TRUE(platform::write_file(settings_file(), text).has_value());
    }
};

std::string text_of(const fs::path& path) {
    return platform::path_text_lossy(path);
}

// The tool's own error comes last, after any progress notes of the library.
std::string last_line(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// The tool's own lines on standard error ("vell: ..."), without the library's notes.
std::vector<std::string> vell_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(cli::ERROR_PREFIX)) lines.push_back(line);
    }
    return lines;
}

// A bare repository to serve as origin.
struct BareRemote {
    TempDir dir;
    BareRemote() { EXPECT_EQ(git_in(dir.path(), {"init", "--bare", "-q"}).exit_code, 0); }
    bool has_branch(const std::string& branch) const {
        return git_in(dir.path(), {"rev-parse", "--verify", "-q", "refs/heads/" + branch})
                   .exit_code == 0;
    }
};

// Sync enabled with a remote path that is there when enabled (nothing else is taken) and is gone
// by the time anything syncs.
void enable_remote_that_goes_away(const Tool& tool) {
    const auto gone = tool.dir / "no-such-remote.git";
    fs::create_directories(gone);
    ASSERT_EQ(tool.run({"sync", "enable", text_of(gone)}).exit_code, 0);
    fs::remove(gone);
}

bool no_failure_recorded(const vellery::SyncSettings& s) {
    return s.consecutive_failures == 0 && !s.last_failure_ts && !s.last_failure_reason &&
           !s.next_retry_after_ts;
}

// ---------------------------------------------------------------------------------------------
// hook-prompt

struct HookInput {
    const char* name;
    std::string bytes;
};

std::string binary_bytes() {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i * 37 % 256);
    return bytes;
}

// Test listings show the case's name, not its bytes.
void PrintTo(const HookInput& input, std::ostream* out) {
    *out << input.name;
}

class HookPrompt : public testing::TestWithParam<HookInput> {};

TEST_P(HookPrompt, AcceptsAnyInputSilentlyAndRecordsNothing) {
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(write_assistant_settings(tool.dir.path()));
    auto child = tool.command({"hook-prompt"});
    child.stdin_mode = platform::StdinMode::Bytes;
    child.stdin_bytes = GetParam().bytes;
    const auto result = tool.run_child(child);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(no_failure_recorded(tool.settings()));
    EXPECT_EQ(tool.settings().state, vellery::SyncState::Unset);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, HookPrompt,
    testing::Values(
        HookInput{"empty", ""},
        HookInput{"prompt_event",
                  R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})"},
        HookInput{"malformed", R"({"hook_event_name":"UserPromptSubmit","prompt":)"},
        HookInput{"not_an_object", "[1,2,3]"}, HookInput{"binary", binary_bytes()},
        // Past the amount kept: the rest must still be drained, or the writer would block.
        HookInput{"just_over_one_mebibyte", std::string((1u << 20) + 1, '{')},
        HookInput{"ten_mebibytes", std::string(10u << 20, 'x')}),
    [](const testing::TestParamInfo<HookInput>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// sync-pull-async: the silent paths

struct AsyncCase {
    const char* name;
    std::vector<std::string> args;
    // The settings.json the home starts with; nothing: never configured.
    std::optional<std::string> settings;
    bool with_worktree = false;
    std::string worktree_id = std::string(AGENT_ID);
};

const std::string ENABLED_SETTINGS =
    R"({"sync":{"state":"enabled","remote_url":"/nonexistent/remote.git"}})";
const std::string ENABLED_RETRY_LATER_SETTINGS =
    R"({"sync":{"state":"enabled","remote_url":"/nonexistent/remote.git",)"
    R"("consecutive_failures":1,"next_retry_after_ts":"9999-01-01T00:00:00Z"}})";
const std::string DECLINED_SETTINGS =
    R"({"sync":{"state":"declined","remote_url":"/nonexistent/remote.git"}})";

void PrintTo(const AsyncCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncPullAsyncSilent : public testing::TestWithParam<AsyncCase> {};

TEST_P(SyncPullAsyncSilent, ReturnsAtOnceWithStdinHeldOpenAndChangesNothing) {
    const auto& c = GetParam();
    const Tool tool;
    if (c.with_worktree) {
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
        ASSERT_EQ(tool.run({"worktree", "--", c.worktree_id}).exit_code, 0);
    }
    if (c.settings) {
        ASSERT_NO_FATAL_FAILURE(tool.write_settings(*c.settings));
    }
    const auto before = tool.settings_text();

    auto child = tool.command(c.args);
    child.stdin_mode = platform::StdinMode::HeldOpen;
    child.limit = 10s;
    const auto result = tool.run_child(child);

    EXPECT_FALSE(result.timed_out) << "sync-pull-async waited for its standard input";
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tool.settings_text(), before) << "the sync record must not change";
    if (c.with_worktree) {
        EXPECT_EQ(list_remotes(tool.worktree(c.worktree_id)), "");
    }
    EXPECT_FALSE(entry_exists(tool.worktree(c.worktree_id) / ".git" / "rebase-merge"));
    if (c.with_worktree) {
        const auto own = own_git_dir(tool.worktree(c.worktree_id));
        ASSERT_TRUE(own.has_value());
        EXPECT_FALSE(entry_exists(*own / "rebase-merge"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncPullAsyncSilent,
    testing::Values(
        AsyncCase{"never_configured", {"sync-pull-async", "--agent", "vintu"}, std::nullopt},
        AsyncCase{"declined", {"sync-pull-async", "--agent", "vintu"}, DECLINED_SETTINGS},
        AsyncCase{
            "enabled_without_worktree", {"sync-pull-async", "--agent", "vintu"}, ENABLED_SETTINGS},
        AsyncCase{
            "enabled_invalid_id", {"sync-pull-async", "--agent", "../vintu"}, ENABLED_SETTINGS},
        AsyncCase{"enabled_inside_retry_window",
                  {"sync-pull-async", "--agent", "vintu"},
                  ENABLED_RETRY_LATER_SETTINGS,
                  true},
        AsyncCase{"missing_agent", {"sync-pull-async"}, ENABLED_SETTINGS},
        AsyncCase{"agent_without_id", {"sync-pull-async", "--agent"}, ENABLED_SETTINGS},
        AsyncCase{"extra_argument", {"sync-pull-async", "--agent", "vintu", "x"}, ENABLED_SETTINGS},
        // An agent "-x" exists, but "-x" after "--agent" reads as a forgotten id.
        AsyncCase{"dash_id_with_its_worktree",
                  {"sync-pull-async", "--agent", "-x"},
                  ENABLED_SETTINGS,
                  true,
                  "-x"},
        AsyncCase{"unknown_option",
                  {"sync-pull-async", "--agent", "vintu", "--now"},
                  ENABLED_SETTINGS,
                  true},
        AsyncCase{"agent_twice",
                  {"sync-pull-async", "--agent", "vintu", "--agent=vintu"},
                  ENABLED_SETTINGS,
                  true}),
    [](const testing::TestParamInfo<AsyncCase>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// sync-pull-async and sync-pull: the paths that do sync

// Polls until `done` holds or the deadline passes; the detached cycle runs on its own clock.
template <typename Done>
bool eventually(Done done, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

TEST(SyncPullAsync, EnabledStartsTheCycleInTheBackgroundAndReturnsAtOnce) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_EQ(list_remotes(tool.worktree("vintu")), "origin");
    ASSERT_FALSE(remote.has_branch("a-vintu"));

    auto child = tool.command({"sync-pull-async", "--agent", "vintu"});
    child.stdin_mode = platform::StdinMode::HeldOpen;
    child.limit = 10s;
    const auto result = tool.run_child(child);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // The push of the background cycle creates the branch; a first sync records no failure.
    EXPECT_TRUE(eventually([&] {
        return remote.has_branch("a-vintu") && no_failure_recorded(tool.settings());
    })) << "the background sync-pull never pushed";
    // The cycle is over once it lets go of the worktree's cycle lock; held by the test until the
    // home goes away, no cycle (a re-run, another trigger) can start writing into it meanwhile.
    const auto over = git::WorktreeGuard::wait_for(tool.worktree("vintu"), sync::cycle_limit());
    EXPECT_TRUE(over.has_value()) << "the background cycle never let go of the worktree";
}

#ifndef _WIN32  // the fake git that notes its directory is a shell script
// The background cycle may run for minutes; started in the hook's directory, it would keep that
// directory busy all along (Windows refuses to delete or rename it). It starts in the home.
TEST(SyncPullAsync, TheBackgroundCycleStartsInTheHomeNotInTheCallersDirectory) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const TempDir callers;
    // Only the cycle's own commands note their directory, and who started them: the background
    // vell, whose end the test waits for; the test's look-ups run here.
    const test::FakeGit fake(
        "case \" $* \" in *\" fetch \"*|*\" push \"*) pwd >> \"$LOG.cwd\"; "
        "echo $PPID >> \"$LOG.pid\";; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");

    auto child = tool.command({"sync-pull-async", "--agent", "vintu"});
    child.working_dir = callers.path();
    const auto result = tool.run_child(child);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(eventually([&] {
        return remote.has_branch("a-vintu") && no_failure_recorded(tool.settings());
    })) << "the background sync-pull never pushed";
    const auto background = wait_for_numbers(fake.log_path().string() + ".pid", 0ms);
    ASSERT_TRUE(background.has_value()) << "the background cycle ran no fetch";
    EXPECT_TRUE(process_ends_within(background->front(), sync::cycle_limit()))
        << "the background sync-pull did not end";

    const auto cwd_log = fake.log_path().string() + ".cwd";
    const auto seen = platform::read_file(cwd_log);
    ASSERT_TRUE(seen.has_value()) << "git never ran in the background";
    std::istringstream lines(*seen);
    int cycle_commands = 0;
    for (std::string line; std::getline(lines, line); ++cycle_commands) {
        EXPECT_TRUE(fs::equivalent(line, tool.kiv())) << line;
    }
    EXPECT_EQ(cycle_commands, 2) << "one fetch and one push";
}
#endif

TEST(SyncPull, PushesTheAgentBranchAndExitsZeroWithoutFailure) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);

    const auto result = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    // What moved, then the status.
    EXPECT_TRUE(
        result.out.starts_with("sync: pushed a-vintu, new on the remote\n"
                               "Sync is on: agents' branches go to "))
        << result.out;
    EXPECT_EQ(result.out.find(cli::LAST_FAILURE_WORDS), std::string::npos) << result.out;
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

TEST(SyncPull, MissingRemoteExitsOneWithTheFailureRecorded) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(enable_remote_that_goes_away(tool));
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);

    const auto result = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(result.exit_code, 1);
    // Depending on git's wording the push failure is an ordinary one or a missing repository;
    // either way it is on record and in the printed status.
    const auto settings = tool.settings();
    EXPECT_TRUE(settings.last_failure_reason.has_value());
    EXPECT_TRUE(settings.consecutive_failures > 0 || settings.state == vellery::SyncState::Failing);
    // Said once, on one line however many lines git wrote: the headline and its next step, the
    // last failure, no success yet, the agent's commit that is not on the remote.
    const auto& why =
        settings.last_failure_detail ? settings.last_failure_detail : settings.last_failure_reason;
    const auto once = cli::shown_line(*why);
    const auto at = result.out.find(once);
    EXPECT_NE(at, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(once, at + 1), std::string::npos) << result.out;
    EXPECT_LE(std::count(result.out.begin(), result.out.end(), '\n'), 6) << result.out;
    EXPECT_EQ(result.out.find("last_failure_reason"), std::string::npos) << result.out;
}

TEST(SyncPull, AgentWithoutWorktreeFailsAndRecordsNothing) {
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(ENABLED_SETTINGS));
    const auto result = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("vell: ", 0), 0u) << result.err;
    EXPECT_EQ(tool.settings_text(), ENABLED_SETTINGS);
}

// ---------------------------------------------------------------------------------------------
// sync status / enable / disable / resume

bool is_timestamp_between(const std::string& ts, const std::string& low, const std::string& high) {
    return ts.size() == 20 && ts >= low && ts <= high;
}

std::string now_text() {
    return vellery::rfc3339_utc(vellery::utc_now());
}

// The pretty "sync" object at the given depth, as a save writes it.
std::string sync_json(const std::string& state, const std::string& remote,
                      const std::string& last_prompted, const std::string& acked,
                      const std::string& failures, const std::string& aborts,
                      const std::string& failure_ts, const std::string& reason,
                      const std::string& retry, const std::string& indent) {
    const std::string i = indent + "  ";
    return "{\n" + i + "\"state\": " + state + ",\n" + i + "\"remote_url\": " + remote + ",\n" + i +
           "\"last_prompted_ts\": " + last_prompted + ",\n" + i + "\"remind_after_ts\": null,\n" +
           i + "\"acked_ts\": " + acked + ",\n" + i + "\"consecutive_failures\": " + failures +
           ",\n" + i + "\"recovered_aborts\": " + aborts + ",\n" + i +
           "\"last_failure_ts\": " + failure_ts + ",\n" + i + "\"last_failure_reason\": " + reason +
           ",\n" + i + "\"next_retry_after_ts\": " + retry + "\n" + indent + "}";
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

TEST(SyncSettingsCommands, RoundTripKeepsOtherMembersInTheirPlace) {
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(
        R"({"theme":{"dark":true},"sync":{"state":"failing","remote_url":"old",)"
        R"("last_prompted_ts":"2024-01-01T00:00:00Z","consecutive_failures":3,)"
        R"("recovered_aborts":2,"last_failure_ts":"2024-02-02T00:00:00Z",)"
        R"("last_failure_reason":"remote-404","next_retry_after_ts":"2024-02-03T00:00:00Z",)"
        R"("unknown":1},"tail":[1,2]})"));
    const std::string url = "file:///srv/agents.git";

    const auto low = now_text();
    const auto enabled = tool.run({"sync", "enable", url});
    const auto high = now_text();
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_EQ(enabled.err, "");
    const auto acked = tool.settings().acked_ts.value_or("");
    ASSERT_TRUE(is_timestamp_between(acked, low, high)) << acked;

    const auto file_with = [&](const std::string& state) {
        return "{\n  \"theme\": {\n    \"dark\": true\n  },\n  \"sync\": " +
               sync_json(quoted(state), quoted(url), quoted("2024-01-01T00:00:00Z"), quoted(acked),
                         "0", "2", "null", "null", "null", "  ") +
               ",\n  \"tail\": [\n    1,\n    2\n  ]\n}";
    };
    EXPECT_EQ(tool.settings_text(), file_with("enabled"));

    // The record as saved, then the members saved only when set, null here, then what status
    // works out.
    const auto json = tool.run({"sync", "status", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    auto expected = nlohmann::ordered_json::parse(
        sync_json("\"enabled\"", quoted(url), quoted("2024-01-01T00:00:00Z"), quoted(acked), "0",
                  "2", "null", "null", "null", ""));
    for (const char* member : {"last_success_ts", "last_failure_detail", "fetch_limit_ms",
                               "next_try", "settings_error"}) {
        expected[member] = nullptr;
    }
    expected["agents"] = nlohmann::ordered_json::object();
    expected["kept"] = nlohmann::ordered_json::array();
    auto shown = nlohmann::ordered_json::parse(json.out, nullptr, false);
    ASSERT_TRUE(shown.is_object()) << json.out;
    // Sync is on: the next try is now, a timestamp of the record's form.
    EXPECT_TRUE(is_timestamp_between(shown.value("next_try", ""), low, now_text())) << json.out;
    shown["next_try"] = nullptr;
    EXPECT_EQ(shown.dump(2), expected.dump(2));

    const auto plain = tool.run({"sync", "status"});
    EXPECT_EQ(plain.exit_code, 0);
    const std::string words = "Sync is on: agents' branches go to " + url + ".\n" +
                              std::string(cli::NO_SUCCESS_WORDS) + "\n";
    EXPECT_EQ(plain.out, words);
    const auto verbose = tool.run({"sync", "status", "-v"});
    EXPECT_EQ(verbose.exit_code, 0);
    EXPECT_EQ(verbose.out,
              words + "\n" + std::string(cli::FIELDS_FROM_WORDS) +
                  vellery::display_path(tool.settings_file()) + " (home " +
                  vellery::display_path(tool.kiv()) + "), times in UTC:\n" +
                  "state: enabled\nremote_url: " + url +
                  "\nlast_prompted_ts: 2024-01-01T00:00:00Z\nremind_after_ts: -\n"
                  "acked_ts: " +
                  acked +
                  "\nconsecutive_failures: 0\nrecovered_aborts: 2\n"
                  "last_failure_ts: -\nlast_failure_reason: -\n"
                  "next_retry_after_ts: -\nlast_success_ts: -\nlast_failure_detail: -\n"
                  "fetch_limit_ms: -\n");

    const auto disabled = tool.run({"sync", "disable"});
    EXPECT_EQ(disabled.exit_code, 0);
    EXPECT_EQ(tool.settings_text(), file_with("declined"));

    const auto resumed = tool.run({"sync", "resume"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(tool.settings_text(), file_with("enabled"));
}

TEST(SyncSettingsCommands, ResumeLeavesFailingAndClearsTheRetryWindow) {
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(
        R"({"sync":{"state":"failing","remote_url":"/r.git","acked_ts":"2024-01-01T00:00:00Z",)"
        R"("consecutive_failures":4,"recovered_aborts":1,"last_failure_ts":"2024-02-02T00:00:00Z",)"
        R"("last_failure_reason":"remote-404","next_retry_after_ts":"9999-01-01T00:00:00Z"}})"));
    const auto result = tool.run({"sync", "resume"});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    vellery::SyncSettings expected;
    expected.state = vellery::SyncState::Enabled;
    expected.remote_url = "/r.git";
    expected.acked_ts = "2024-01-01T00:00:00Z";
    expected.recovered_aborts = 1;
    EXPECT_EQ(tool.settings(), expected);
}

TEST(SyncSettingsCommands, EnableInAFreshHomeWritesTheWholeRecord) {
    const Tool tool;
    const auto low = now_text();
    ASSERT_EQ(tool.run({"sync", "enable", "file:///r.git"}).exit_code, 0);
    const auto high = now_text();
    const auto acked = tool.settings().acked_ts.value_or("");
    ASSERT_TRUE(is_timestamp_between(acked, low, high)) << acked;
    EXPECT_EQ(tool.settings_text(),
              "{\n  \"sync\": " +
                  sync_json("\"enabled\"", "\"file:///r.git\"", "null", quoted(acked), "0", "0",
                            "null", "null", "null", "  ") +
                  "\n}");
}

// Every character of an argument reaches the tool, also those that the ANSI code page of a
// Windows command line cannot carry.
TEST(SyncSettingsCommands, ArgumentsBeyondTheCodePageArriveWhole) {
    const Tool tool;
    const std::string url = "file:///srv/\xE6\x97\xA5\xE6\x9C\xAC-\xC3\xA9-\xF0\x9F\x98\x80.git";
    const auto enabled = tool.run({"sync", "enable", url});
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_EQ(tool.settings().remote_url, url);
    const auto plain = tool.run({"sync", "status", "-v"});
    EXPECT_NE(plain.out.find("\nremote_url: " + url + "\n"), std::string::npos) << plain.out;
}

TEST(SyncSettingsCommands, StatusOfANeverConfiguredHomeIsTheDefaultRecord) {
    const Tool tool;
    const auto result = tool.run({"sync", "status", "--json"});
    EXPECT_EQ(result.exit_code, 0);
    auto expected = nlohmann::ordered_json::parse(
        sync_json("\"unset\"", "null", "null", "null", "0", "0", "null", "null", "null", ""));
    for (const char* member : {"last_success_ts", "last_failure_detail", "fetch_limit_ms",
                               "next_try", "settings_error"}) {
        expected[member] = nullptr;
    }
    expected["agents"] = nlohmann::ordered_json::object();
    expected["kept"] = nlohmann::ordered_json::array();
    EXPECT_EQ(result.out, expected.dump(2) + "\n");
    EXPECT_FALSE(tool.settings_text().has_value()) << "status must not write the record";
    // Said as it is: no file to name, sync never turned on.
    const auto plain = tool.run({"sync", "status"});
    EXPECT_EQ(plain.out,
              "Sync is off: it was never turned on.\nNext: 'vell sync enable URL' turns it on.\n");
    const auto verbose = tool.run({"sync", "status", "--verbose"});
    EXPECT_NE(verbose.out.find("\n" + std::string(cli::NO_FIELDS_FILE_WORDS) +
                               vellery::display_path(tool.settings_file())),
              std::string::npos)
        << verbose.out;
    EXPECT_FALSE(tool.settings_text().has_value()) << "status must not write the record";
}

// A password or token on the first line of standard input joins a URL that names the user,
// percent-encoded, so that any version reading the record takes the same password from it.
TEST(SyncEnable, APasswordFromStandardInputIsStoredPercentEncoded) {
    struct Case {
        const char* name;
        std::string url;
        std::string input;
        int exit_code;
        std::optional<std::string> stored;  // the record's URL; none: nothing saved
    };
    const Case cases[] = {
        {"odd characters, CRLF", "https://alice@host/x.git", "s e:c@r%t'\"<>`\r\nsecond line\n", 0,
         "https://alice:s%20e%3Ac%40r%25t%27%22%3C%3E%60@host/x.git"},
        {"no line end", "http://al%40ice@127.0.0.1:9", "tok", 0, "http://al%40ice:tok@127.0.0.1:9"},
        {"no user name", "https://host/x.git", "tok\n", 2, std::nullopt},
        {"a password already", "https://alice:old@host/x.git", "tok\n", 2, std::nullopt},
        {"not a scheme git hands a password", "ssh://git@host/x.git", "tok\n", 2, std::nullopt},
        {"an empty line", "https://alice@host/x.git", "\nsecond\n", 1, std::nullopt},
        {"no input", "https://alice@host/x.git", "", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        auto child = tool.command({"sync", "enable", c.url, "--password-stdin"});
        child.stdin_mode = platform::StdinMode::Bytes;
        child.stdin_bytes = c.input;
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        if (!c.stored) {
            EXPECT_EQ(tool.settings_text(), std::nullopt);
            EXPECT_EQ(result.err.rfind("vell: ", 0), 0u) << result.err;
            continue;
        }
        EXPECT_EQ(tool.settings().remote_url, c.stored);
        EXPECT_EQ(result.out.find(c.input.substr(0, 3)), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("***@"), std::string::npos) << result.out;
#ifndef _WIN32
        EXPECT_EQ(fs::status(tool.settings_file()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
}

TEST(SyncSettingsCommands, FailedCommandsLeaveTheFileAlone) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> settings;
    };
    const Case cases[] = {
        {{"sync", "resume"}, std::nullopt},
        {{"sync", "resume"}, R"({"keep":1,"sync":{"state":"failing"}})"},
    };
    for (const auto& c : cases) {
        const Tool tool;
        if (c.settings) {
            ASSERT_NO_FATAL_FAILURE(tool.write_settings(*c.settings));
        }
        const auto result = tool.run(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err.rfind("vell: ", 0), 0u) << result.err;
        EXPECT_EQ(tool.settings_text(), c.settings);
    }
}

// On Windows another program can hold settings.json so that nobody else may open it. A brief
// hold only delays a change; a longer one fails it with a message, leaving the record as it was
// and making no copy, where a default record would otherwise have been saved over it.
TEST(SyncSettingsCommands, AHeldRecordDelaysAChangeOrFailsItButIsNeverSavedOver) {
#ifndef _WIN32
    GTEST_SKIP() << "only Windows lets a program keep others from reading a file";
#endif
    const std::string old = R"({"theme":"dark","sync":{"state":"enabled","remote_url":"/r.git"}})";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::chrono::milliseconds hold;
        bool changes;
    };
    const Case cases[] = {
        {"brief, disable", {"sync", "disable"}, platform::HELD_FILE_PATIENCE / 2, true},
        {"long, disable", {"sync", "disable"}, platform::HELD_FILE_PATIENCE * 6, false},
        {"long, enable",
         {"sync", "enable", "file:///other.git"},
         platform::HELD_FILE_PATIENCE * 6,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        ASSERT_NO_FATAL_FAILURE(tool.write_settings(old));
        const auto child = tool.command(c.args);
        platform::ProcessResult result;
        bool gave_up_while_held = false;
        {
            const HeldFile held(CHILD_HELPER_PATH, tool.settings_file(), c.hold);
            ASSERT_TRUE(held.holding());
            result = tool.run_child(child);
            gave_up_while_held = std::chrono::steady_clock::now() < held.since() + c.hold;
        }
        if (c.changes) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            const auto text = tool.settings_text().value_or("");
            EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos) << text;
            EXPECT_EQ(tool.settings().state, vellery::SyncState::Declined);
            EXPECT_EQ(tool.settings().remote_url, "/r.git");
        } else {
            ASSERT_TRUE(gave_up_while_held)
                << "the hold ended before vell gave up; the machine is too slow for this case";
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find("another program holds it, so nothing was changed"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(tool.settings_text(), old);
        }
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(tool.kiv())) {
            beside.push_back(platform::path_text_lossy(entry.path().filename()));
        }
        EXPECT_EQ(beside, std::vector<std::string>{"settings.json"});
    }
}

// ---------------------------------------------------------------------------------------------
// The frame: usage errors, help, version, fatal errors

TEST(Usage, ErrorsExitTwoBeforeTouchingTheHome) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--frobnicate"},
        {"help", "sync", "x"},
        {"--version", "x"},
        {"sync"},
        {"sync", "bogus"},
        {"sync", "status", "--yaml"},
        {"sync", "status", "--json", "x"},
        {"sync", "enable"},
        {"sync", "enable", ""},
        {"sync", "enable", "a", "b"},
        {"sync", "disable", "x"},
        {"sync", "resume", "x"},
        {"sync-pull"},
        {"sync-pull", "--agent"},
        {"sync-pull", "vintu"},
        {"sync-pull", "--agent", "vintu", "x"},
        {"worktree"},
        {"worktree", "a", "b"},
        {"commit"},
        {"commit", "vintu"},
        {"commit", "vintu", "-m"},
        {"commit", "vintu", "-m", "x"},
        {"commit", "vintu", "-x", "f"},
        {"commit", "vintu", "-m", "a", "-m", "b", "f"},
        {"commit", "vintu", "--"},
        {"agents", "x"},
        {"agents", "--json=x"},
        {"log"},
        {"log", "vintu", "a", "b"},
        {"completion"},
        {"completion", "fish"},
        {"migrate", "x"},
    };
    for (const auto& args : cases) {
        const Tool tool;
        const auto result = tool.run(args);
        std::string shown;
        for (const auto& a : args) shown += " '" + a + "'";
        EXPECT_EQ(result.exit_code, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(result.err.rfind("vell: ", 0), 0u) << shown << ": " << result.err;
        EXPECT_NE(result.err.find("\nusage: "), std::string::npos) << shown << ": " << result.err;
        EXPECT_FALSE(entry_exists(tool.kiv())) << shown;
    }
}

TEST(Usage, HelpListsEverySubcommandOnStandardOutput) {
    const Tool tool;
    const auto dashed = tool.run({"--help"});
    const auto word = tool.run({"help"});
    EXPECT_EQ(dashed.exit_code, 0);
    EXPECT_EQ(dashed.err, "");
    EXPECT_EQ(word.exit_code, 0);
    EXPECT_EQ(word.out, dashed.out);
    for (const char* usage :
         {"vell hook-prompt", "vell sync-pull-async --agent ID", "vell sync-pull --agent ID",
          "vell sync status [-v] [--json]", "vell sync enable URL", "vell sync disable",
          "vell sync resume", "vell worktree ID", "vell commit ID [-m MESSAGE] [--] FILE...",
          "vell agents [--json]", "vell log ID [FILE] [-p]", "vell completion bash|zsh",
          "vell migrate", "vell --version"}) {
        EXPECT_NE(dashed.out.find(usage), std::string::npos) << usage;
    }
}

TEST(Usage, VersionNamesTheBuild) {
    const Tool tool;
    const auto result = tool.run({"--version"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string("vell ") + VELL_VERSION + "\n");
    EXPECT_EQ(result.err, "");
}

// ---------------------------------------------------------------------------------------------
// The command line: help that never acts, and nothing that looks like an option taken as data

// A home where sync is on with a token in the URL: what a mistaken command would damage.
const std::string TOKEN_SETTINGS =
    R"({"sync":{"state":"enabled","remote_url":"https://u:tok@example.invalid/notes.git"}})";

// What is in the tool's home besides settings.json, by name.
std::vector<std::string> home_entries_but_settings(const Tool& tool) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tool.kiv())) {
        const auto name = platform::path_text_lossy(entry.path().filename());
        if (name != "settings.json") names.push_back(name);
    }
    return names;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string says;               // on standard output for help, on standard error otherwise
    std::string not_said = "\x01";  // a text that must not be there
};

void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << c.name;
}

std::string case_name(const testing::TestParamInfo<CommandLineCase>& param_info) {
    return param_info.param.name;
}

class Help : public testing::TestWithParam<CommandLineCase> {};

TEST_P(Help, PrintsTheUsageOnStandardOutputAndChangesNothing) {
    const auto& c = GetParam();
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(TOKEN_SETTINGS));
    const auto result = tool.run(c.args);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(c.not_said), std::string::npos) << result.out;
    EXPECT_EQ(tool.settings_text(), TOKEN_SETTINGS);
    EXPECT_EQ(home_entries_but_settings(tool), std::vector<std::string>{});
}

constexpr const char* EVERY_COMMAND = "vell commit ID [-m MESSAGE] [--] FILE...";

INSTANTIATE_TEST_SUITE_P(
    Cases, Help,
    testing::Values(
        CommandLineCase{"dash_h", {"-h"}, EVERY_COMMAND},
        CommandLineCase{"dash_dash_help", {"--help"}, EVERY_COMMAND},
        CommandLineCase{"help", {"help"}, EVERY_COMMAND},
        CommandLineCase{"help_commit", {"help", "commit"}, "vell commit ID", "vell worktree"},
        CommandLineCase{"help_sync", {"help", "sync"}, "vell sync enable URL", "vell worktree"},
        CommandLineCase{
            "help_sync_enable", {"help", "sync", "enable"}, "vell sync enable URL", "sync status"},
        CommandLineCase{"commit_help", {"commit", "--help"}, "nothing to commit", "vell migrate"},
        CommandLineCase{"commit_help_among_arguments",
                        {"commit", "-m", "x", "vintu", "notes.md", "-h"},
                        "vell commit ID",
                        "vell migrate"},
        CommandLineCase{
            "sync_enable_h", {"sync", "enable", "-h"}, "vell sync enable URL", "sync status"},
        CommandLineCase{"sync_enable_url_then_help",
                        {"sync", "enable", "https://example.invalid/other.git", "--help"},
                        "vell sync enable URL"},
        CommandLineCase{"sync_help", {"sync", "--help"}, "vell sync resume", "vell worktree"},
        CommandLineCase{"sync_status_help",
                        {"sync", "status", "-h"},
                        "sync status [-v] [--json]",
                        "sync enable"},
        CommandLineCase{"sync_disable_help", {"sync", "disable", "-h"}, "vell sync disable"},
        CommandLineCase{"sync_resume_help", {"sync", "resume", "--help"}, "vell sync resume"},
        CommandLineCase{"worktree_help", {"worktree", "--help"}, "vell worktree ID", "commit"},
        CommandLineCase{"migrate_help", {"migrate", "--help"}, "vell migrate", "commit"},
        CommandLineCase{"help_log", {"help", "log"}, "vell log ID [FILE] [-p]", "vell agents"},
        CommandLineCase{"agents_help", {"agents", "--help"}, "sync_in_progress", "vell log"},
        CommandLineCase{"log_help_among_arguments", {"log", "vintu", "-h"}, "literal path"},
        CommandLineCase{"completion_help",
                        {"completion", "bash", "--help"},
                        "source <(vell completion bash)",
                        "vell agents"},
        CommandLineCase{
            "sync_pull_help", {"sync-pull", "--agent", "vintu", "--help"}, "--agent=ID", "commit"},
        CommandLineCase{"sync_pull_async_help", {"sync-pull-async", "-h"}, "sync-pull-async"},
        CommandLineCase{"hook_prompt_help", {"hook-prompt", "--help"}, "vell hook-prompt"},
        CommandLineCase{"version_help", {"--version", "--help"}, "vell --version"}),
    case_name);

class UsageError : public testing::TestWithParam<CommandLineCase> {};

TEST_P(UsageError, ExitsTwoSayingWhatToDoAndChangesNothing) {
    const auto& c = GetParam();
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(TOKEN_SETTINGS));
    const auto result = tool.run(c.args);

    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("vell: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(tool.settings_text(), TOKEN_SETTINGS);
    EXPECT_EQ(home_entries_but_settings(tool), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    testing::Values(
        CommandLineCase{"sync_enable_dash_url",
                        {"sync", "enable", "-x"},
                        "unknown option '-x'; a URL that begins with '-' goes after '--'"},
        CommandLineCase{
            "sync_enable_long_option", {"sync", "enable", "--url=x"}, "unknown option '--url=x'"},
        CommandLineCase{"worktree_dash_id",
                        {"worktree", "-x"},
                        "unknown option '-x'; an agent id that begins with '-' goes after '--'"},
        CommandLineCase{
            "worktree_mistyped_help", {"worktree", "--hlep"}, "unknown option '--hlep'"},
        CommandLineCase{
            "commit_unknown_option", {"commit", "-x", "vintu", "a.md"}, "unknown option '-x'"},
        CommandLineCase{
            "commit_dash_file", {"commit", "vintu", "-a.md"}, "file name that begins with '-'"},
        CommandLineCase{"commit_message_twice",
                        {"commit", "-m", "a", "vintu", "-m", "b", "a.md"},
                        "-m given more than once"},
        CommandLineCase{"sync_pull_dash_agent", {"sync-pull", "--agent", "-x"}, "--agent=-x"},
        CommandLineCase{"sync_pull_agent_twice",
                        {"sync-pull", "--agent", "a", "--agent=b"},
                        "--agent given more than once"},
        CommandLineCase{"sync_pull_unknown_option",
                        {"sync-pull", "--agent", "vintu", "--force"},
                        "unknown option '--force'"},
        CommandLineCase{
            "sync_status_unknown_option", {"sync", "status", "--yaml"}, "unknown option '--yaml'"},
        CommandLineCase{"sync_status_flag_with_value",
                        {"sync", "status", "--json=yes"},
                        "--json takes no value"},
        CommandLineCase{
            "sync_option_instead_of_command", {"sync", "--json"}, "unknown option '--json'"},
        CommandLineCase{
            "sync_disable_option", {"sync", "disable", "--now"}, "unknown option '--now'"},
        CommandLineCase{"migrate_option", {"migrate", "--force"}, "unknown option '--force'"},
        CommandLineCase{"help_of_no_command", {"help", "frobnicate"}, "no command 'frobnicate'"},
        CommandLineCase{
            "help_of_no_sync_command", {"help", "sync", "frob"}, "no command 'sync frob'"}),
    case_name);

// Options may stand before the id, and "=" or "--" give values that begin with "-": each form
// reaches the store as meant, and no option ever becomes an agent, a branch or the remote.
TEST(CommandLine, EveryFormOfACommitReachesTheAgentMeant) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    const struct {
        std::vector<std::string> args;
        const char* file;
        const char* subject;
    } cases[] = {
        {{"commit", "-m", "before the id", "vintu", "a.md"}, "a.md", "before the id"},
        {{"commit", "vintu", "b.md", "-m", "after the files"}, "b.md", "after the files"},
        {{"commit", "-m", "-dashed message", "--", "vintu", "-c.md"}, "-c.md", "-dashed message"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::write_file(w / c.file, "x\n").has_value());
        const auto committed = tool.run(c.args);
        ASSERT_EQ(committed.exit_code, 0) << c.subject << ": " << committed.err;
        EXPECT_EQ(git_in(w, {"log", "-1", "--format=%s"}).out, std::string(c.subject) + "\n");
        EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=", "HEAD"}).out,
                  std::string(c.file) + "\n");
    }
    std::vector<std::string> agents;
    for (const auto& entry : fs::directory_iterator(w.parent_path())) {
        agents.push_back(platform::path_text_lossy(entry.path().filename()));
    }
    EXPECT_EQ(agents, std::vector<std::string>{"vintu"});
    EXPECT_EQ(git_in(w, {"branch", "--list", "--format=%(refname:short)", "a-*"}).out, "a-vintu\n");
}

TEST(CommandLine, ValuesAfterTheEndOfOptionsAreTakenAsTheyStand) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const auto dash_h = fs::current_path() / "-h";
    fs::create_directories(dash_h);
    const auto enabled = tool.run({"sync", "enable", "--", "-h"});
    EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_EQ(tool.settings().remote_url, text_of(dash_h));

    const auto provisioned = tool.run({"worktree", "--", "-x"});
    ASSERT_EQ(provisioned.exit_code, 0) << provisioned.err;
    EXPECT_EQ(provisioned.out, text_of(tool.worktree("-x")) + "\n");
    EXPECT_EQ(git_in(tool.worktree("-x"), {"rev-parse", "--abbrev-ref", "HEAD"}).out, "a--x\n");
}

TEST(CommandLine, AgentOptionTakesItsValueAfterAnEqualsSignToo) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);

    const auto result = tool.run({"sync-pull", "--agent=vintu"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

TEST(HookPromptArguments, AnyArgumentsLeaveItSilentAndSuccessful) {
    const std::vector<std::vector<std::string>> cases = {
        {"hook-prompt", "-x"},
        {"hook-prompt", "--agent", "-x"},
        {"hook-prompt", "--bogus=1", "extra", "--", "-h"},
    };
    for (const auto& args : cases) {
        const Tool tool;
        ASSERT_NO_FATAL_FAILURE(write_assistant_settings(tool.dir.path()));
        auto child = tool.command(args);
        child.stdin_mode = platform::StdinMode::Bytes;
        child.stdin_bytes = R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, 0) << args[1];
        EXPECT_EQ(result.out, "") << args[1];
        EXPECT_EQ(result.err, "") << args[1];
        EXPECT_TRUE(no_failure_recorded(tool.settings()));
    }
}

// KIV_HOME below a regular file: no home can be created there.
TEST(FatalHome, ReportedAsErrorsExceptWhereTheHooksNeedSilence) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        bool silent;
    };
    const Case cases[] = {
        {{"hook-prompt"}, 0, true},
        {{"sync-pull-async", "--agent", "vintu"}, 0, true},
        {{"sync", "status"}, 1, false},
        {{"sync", "enable", "file:///r.git"}, 1, false},
        {{"sync-pull", "--agent", "vintu"}, 1, false},
        {{"worktree", "vintu"}, 1, false},
        {{"migrate"}, 1, false},
    };
    for (const auto& c : cases) {
        const Tool tool;
        ASSERT_TRUE(platform::write_file(tool.dir / "file", "x").has_value());
        auto child = tool.command(c.args);
        child.env.emplace_back("KIV_HOME", text_of(tool.dir / "file" / "home"));
        child.stdin_mode = platform::StdinMode::HeldOpen;
        if (c.args[0] == "hook-prompt") child.stdin_mode = platform::StdinMode::Bytes;
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0];
        if (c.silent) {
            EXPECT_EQ(result.err, "") << c.args[0];
        } else {
            EXPECT_EQ(result.err.rfind("vell: Failed to create KIV_HOME directory: ", 0), 0u)
                << c.args[0] << ": " << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        }
    }
}

// On Windows a home whose name ends in a space or a dot would be another directory (the system
// drops such endings), so it is refused, naming the name, before anything is created.
#ifdef _WIN32
TEST(FatalHome, AKivHomeNameEndingInASpaceOrADotIsRefusedNamingIt) {
    for (const std::string odd : {"odd ", "kiv."}) {
        const Tool tool;
        auto child = tool.command({"sync", "status"});
        child.env.emplace_back("KIV_HOME", text_of(tool.dir / odd) + "\\home");
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, 1) << odd;
        EXPECT_EQ(
            result.err.rfind(
                "vell: " + std::string(vellery::MSG_KIV_HOME_SEGMENT) + ": \"" + odd + "\" (", 0),
            0u)
            << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        EXPECT_TRUE(fs::is_empty(tool.dir.path())) << "nothing is created for " << odd;
    }
}
#endif

#ifdef _WIN32
// vell.exe carries its manifest, which makes file calls take paths past 260 characters wherever
// the machine's LongPathsEnabled policy allows them, and leaves the code page alone.
TEST(Manifest, VellExeDeclaresItselfLongPathAware) {
    // The shipped vell.exe, not the build of it that the other tool tests spawn.
    const auto shipped = std::filesystem::path(VELL_SHIPPED_PATH_FWD).make_preferred();
    const HMODULE exe = LoadLibraryExW(shipped.c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr);
    // Resource 1 of type 24: CREATEPROCESS_MANIFEST_RESOURCE_ID of RT_MANIFEST.
    const HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    std::string text;
    if (found != nullptr) {
        text.assign(static_cast<const char*>(LockResource(LoadResource(exe, found))),
                    SizeofResource(exe, found));
    }
    FreeLibrary(exe);
    ASSERT_NE(found, nullptr) << "no manifest";
    EXPECT_NE(text.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                        "WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos)
        << "Windows 10 and 11 supported: " << text;
    EXPECT_EQ(text.find("activeCodePage"), std::string::npos) << text;
}
#endif

// Through a pipe (or into a file) the tool's text stays UTF-8, byte for byte; only a console is
// given UTF-16. The em dash and the accent of a home's name show it.
TEST(Output, TextThroughAPipeStaysTheSameUtf8Bytes) {
    const Tool tool;
    const std::string home_name = "home \xE2\x80\x94 caf\xC3\xA9";
    auto enable = tool.command({"sync", "enable", "file:///srv/" + home_name + ".git"});
    enable.env.emplace_back("KIV_HOME", text_of(tool.dir / home_name));
    ASSERT_EQ(tool.run_child(enable).exit_code, 0);
    auto status = tool.command({"sync", "status", "-v"});
    status.env.emplace_back("KIV_HOME", text_of(tool.dir / home_name));
    const auto shown = tool.run_child(status);
    EXPECT_NE(shown.out.find("\nremote_url: file:///srv/" + home_name + ".git\n"),
              std::string::npos)
        << shown.out;
}

// ---------------------------------------------------------------------------------------------
// worktree, commit, migrate

TEST(StoreCommands, WorktreeAndCommitInAFreshHomeMakeAStampedCommitAndNoRemote) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const auto provisioned = tool.run({"worktree", "vintu"});
    ASSERT_EQ(provisioned.exit_code, 0) << provisioned.err;
    const auto w = tool.worktree("vintu");
    EXPECT_EQ(provisioned.out, text_of(w) + "\n");

    ASSERT_TRUE(platform::write_file(w / "test.md", "phase 35 noop\n").has_value());
    ASSERT_TRUE(platform::write_file(w / "-dash.md", "dash\n").has_value());
    const auto committed =
        tool.run({"commit", "vintu", "-m", "first note", "--", "test.md", "-dash.md"});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;

    EXPECT_EQ(git_in(w, {"rev-parse", "--abbrev-ref", "HEAD"}).out, "a-vintu\n");
    const auto message = git_in(w, {"log", "-1", "--format=%B"}).out;
    EXPECT_EQ(message.rfind("first note\n\nMachine: ", 0), 0u) << message;
    EXPECT_NE(message.find("\nProject: "), std::string::npos) << message;
    EXPECT_EQ(git_in(w, {"log", "-1", "--format=%an"}).out, "kiv-bootstrap\n");
    EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=", "HEAD"}).out, "-dash.md\ntest.md\n");
    EXPECT_EQ(list_remotes(w), "");
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

// ---- a new machine of an agent's: each machine a home of its own, on one remote ----

std::string trimmed(const platform::ProcessResult& result) {
    return std::string(platform::trim_unicode_whitespace(result.out));
}

std::string seed_main(const Tool& tool) {
    return trimmed(git_in(tool.kiv() / "psyches" / "tracked" / "seed", {"rev-parse", "main"}));
}

// `tool` joins the remote at `url` and commits notes.md with `text` for the agent, which its
// cycle pushes; the remote's commit of the agent's branch.
std::string commit_on_first_machine(const Tool& tool, const std::string& url,
                                    const std::string& text) {
    EXPECT_EQ(tool.run({"sync", "enable", url}).exit_code, 0);
    EXPECT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    EXPECT_TRUE(platform::write_file(tool.worktree("vintu") / "notes.md", text).has_value());
    const auto committed = tool.run({"commit", "vintu", "-m", "notes", "--", "notes.md"});
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
    return trimmed(git_in(platform::path_from_text(url), {"rev-parse", "refs/heads/a-vintu"}));
}

TEST(NewMachine, StartsFromTheRemotesBranchAndBothMachinesKeepBothFiles) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const BareRemote remote;
    const auto url = text_of(remote.dir.path());
    const Tool first;
    const Tool second;
    const auto remote_commit = commit_on_first_machine(first, url, "written on the first\n");
    ASSERT_FALSE(remote_commit.empty());

    ASSERT_EQ(second.run({"sync", "enable", url}).exit_code, 0);
    const auto joined = second.run({"worktree", "vintu"});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    EXPECT_EQ(joined.out, text_of(second.worktree("vintu")) + "\n");
    EXPECT_EQ(vell_lines(joined.err),
              std::vector<std::string>{std::string(cli::ERROR_PREFIX) +
                                       cli::joined_remote_words("vintu", remote_commit)});
    EXPECT_EQ(
        cli::joined_remote_words("vintu", remote_commit),
        "agent vintu starts from the remote's branch a-vintu (" + remote_commit.substr(0, 7) + ")");
    const auto wt = second.worktree("vintu");
    EXPECT_EQ(trimmed(git_in(wt, {"rev-parse", "HEAD"})), remote_commit);
    EXPECT_EQ(trimmed(git_in(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "a-vintu");
    EXPECT_EQ(read_text(wt / "notes.md"), "written on the first\n");
    // The branch follows origin through the cycle, as one started from main does.
    EXPECT_NE(git_in(wt, {"config", "--get", "branch.a-vintu.remote"}).exit_code, 0);
    // The worktree there already: nothing is fetched, nothing said.
    const auto again = second.run({"worktree", "vintu"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(vell_lines(again.err), std::vector<std::string>{}) << again.err;

    ASSERT_TRUE(platform::write_file(wt / "other.md", "written on the second\n").has_value());
    const auto committed = second.run({"commit", "vintu", "other.md"});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;
    // The agent goes on with the notes it finds: its line lands under the first machine's.
    ASSERT_TRUE(
        platform::write_file(wt / "notes.md", read_text(wt / "notes.md") + "and on\n").has_value());
    const auto appended = second.run({"commit", "vintu", "notes.md"});
    ASSERT_EQ(appended.exit_code, 0) << appended.err;
    ASSERT_EQ(first.run({"sync-pull", "--agent", "vintu"}).exit_code, 0);

    const auto bare = remote.dir.path();
    const std::string notes = "written on the first\nand on\n";
    EXPECT_EQ(git_in(bare, {"show", "a-vintu:notes.md"}).out, notes);
    EXPECT_EQ(git_in(bare, {"show", "a-vintu:other.md"}).out, "written on the second\n");
    const auto remote_head = trimmed(git_in(bare, {"rev-parse", "a-vintu"}));
    for (const Tool* machine : {&first, &second}) {
        const auto at = machine->worktree("vintu");
        EXPECT_EQ(read_text(at / "notes.md"), notes);
        EXPECT_EQ(read_text(at / "other.md"), "written on the second\n");
        EXPECT_EQ(trimmed(git_in(at, {"rev-parse", "HEAD"})), remote_head);
        EXPECT_TRUE(no_failure_recorded(machine->settings()))
            << machine->settings_text().value_or("");
    }
    // One line of history: the second machine's commits on top of the first's.
    EXPECT_EQ(git_in(bare, {"rev-list", "--count", remote_commit + "..a-vintu"}).out, "2\n");
}

TEST(NewMachine, StartsFromMainWhenTheRemoteHasNothingToGiveOrSyncIsOff) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    enum class Remote { Empty, Missing, HasBranch, Unusable };
    struct Case {
        const char* name;
        Remote remote;
        bool sync_on;
        bool origin_wired;
        bool fetched;  // the remote-tracking ref of the agent's branch is there
    };
    const Case cases[] = {
        {"remote without the agent's branch", Remote::Empty, true, true, false},
        {"remote out of reach", Remote::Missing, true, true, false},
        {"sync off, the remote has the branch", Remote::HasBranch, false, false, false},
        {"the remote's branch holds a path no checkout takes", Remote::Unusable, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BareRemote remote;
        std::string url = text_of(remote.dir.path());
        // As a URL: a path that does not exist is refused before sync is turned on.
        if (c.remote == Remote::Missing) url = "file:///no-such-remote-of-vell.git";
        if (c.remote == Remote::HasBranch) {
            const Tool first;
            ASSERT_FALSE(commit_on_first_machine(first, url, "written on the first\n").empty());
        }
        if (c.remote == Remote::Unusable) {
            const auto bare = remote.dir.path();
            const auto in_bare = [&](std::vector<std::string> args, std::string input) {
                platform::ProcessRequest git;
                git.program = "git";
                git.args = std::move(args);
                git.working_dir = bare;
                git.stdin_mode = platform::StdinMode::Bytes;
                git.stdin_bytes = std::move(input);
                git.limit = RUN_LIMIT * test::limit_stretch();
                auto ran = platform::run_process(git);
                EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : "git did not start");
                return ran ? trimmed(*ran) : std::string();
            };
            const auto blob = in_bare({"hash-object", "-w", "--stdin"}, "x\n");
            const auto inner = in_bare({"mktree"}, "100644 blob " + blob + "\tnotes.md\n");
            const auto outer = in_bare({"mktree"}, "040000 tree " + inner + "\t.GIT\n");
            const auto commit =
                trimmed(git_in(bare, {"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                      "commit-tree", outer, "-m", "unusable"}));
            ASSERT_EQ(git_in(bare, {"update-ref", "refs/heads/a-vintu", commit}).exit_code, 0);
        }

        const Tool second;
        ASSERT_EQ(second.run({"sync", "enable", url}).exit_code, 0);
        if (!c.sync_on) {
            ASSERT_EQ(second.run({"sync", "disable"}).exit_code, 0);
        }
        const auto settings_before = second.settings_text();
        const auto made = second.run({"worktree", "vintu"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(vell_lines(made.err), std::vector<std::string>{}) << made.err;

        const auto wt = second.worktree("vintu");
        EXPECT_EQ(trimmed(git_in(wt, {"rev-parse", "HEAD"})), seed_main(second));
        EXPECT_FALSE(fs::exists(wt / "notes.md"));
        EXPECT_EQ(
            git_in(wt, {"rev-parse", "-q", "--verify", "refs/remotes/origin/a-vintu"}).exit_code ==
                0,
            c.fetched);
        EXPECT_EQ(list_remotes(wt), c.origin_wired ? "origin" : "");
        // Whatever the remote said is the first cycle's to find and record.
        EXPECT_EQ(second.settings_text(), settings_before);
        const auto settings = second.settings();
        EXPECT_EQ(settings.consecutive_failures, 0u);
        EXPECT_FALSE(settings.last_failure_ts.has_value());
        EXPECT_FALSE(settings.last_failure_reason.has_value());
    }
}

// A home whose path the ANSI code page of Windows cannot carry: the store, the worktree, the
// commit and the record all land under the names the user has, and nothing under mangled ones.
TEST(StoreCommands, AHomeBeyondTheCodePageHoldsTheStoreAndTheRecord) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const std::string home_name = "home-\xC3\xA9-\xE6\x97\xA5-\xF0\x9F\x98\x80";
    const Tool tool(home_name);
    const auto provisioned = tool.run({"worktree", "vintu"});
    ASSERT_EQ(provisioned.exit_code, 0) << provisioned.err;
    const auto w = tool.worktree("vintu");
    EXPECT_EQ(provisioned.out, text_of(w) + "\n");
    EXPECT_TRUE(fs::exists(tool.kiv() / "psyches" / "tracked" / "seed" / "HEAD"));

    const auto enabled = tool.run({"sync", "enable", "file:///r.git"});
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    const auto disabled = tool.run({"sync", "disable"});
    ASSERT_EQ(disabled.exit_code, 0) << disabled.err;
    EXPECT_TRUE(fs::is_regular_file(tool.settings_file()));
    EXPECT_EQ(tool.settings().state, vellery::SyncState::Declined);
    EXPECT_EQ(tool.settings().remote_url, "file:///r.git");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tool.dir.path())) {
        names.push_back(platform::path_text_lossy(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{home_name});

    ASSERT_TRUE(platform::write_file(w / "note.md", "note\n").has_value());
    const auto committed = tool.run({"commit", "vintu", "-m", "first", "--", "note.md"});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=%s", "HEAD"}).out, "first\n\nnote.md\n");
}

// Without -m the subject names the files committed, a few of them and how many more; the stamp
// follows after an empty line.
TEST(StoreCommands, WithoutAMessageTheSubjectNamesTheFiles) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    struct Case {
        std::vector<std::string> files;
        std::string subject;
    };
    const Case cases[] = {
        {{"a.md"}, "a.md"},
        {{"a.md", "plan.md"}, "a.md, plan.md"},
        {{"a.md", "b.md", "c.md", "d.md", "e.md"}, "a.md, b.md, c.md and 2 more"},
    };
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        ++round;
        std::vector<std::string> args{"commit", "vintu"};
        for (const auto& file : c.files) {
            ASSERT_TRUE(platform::write_file(w / file, std::to_string(round) + "\n").has_value());
            args.push_back(file);
        }
        const auto committed = tool.run(args);
        ASSERT_EQ(committed.exit_code, 0) << committed.err;
        const auto message = git_in(w, {"log", "-1", "--format=%B"}).out;
        EXPECT_EQ(message.rfind(c.subject + "\n\nMachine: ", 0), 0u) << message;
    }
    // An empty message given on purpose stays empty: the stamp comes first.
    ASSERT_TRUE(platform::write_file(w / "a.md", "empty\n").has_value());
    ASSERT_EQ(tool.run({"commit", "vintu", "-m", "", "a.md"}).exit_code, 0);
    const auto message = git_in(w, {"log", "-1", "--format=%B"}).out;
    EXPECT_EQ(message.rfind("Machine: ", 0), 0u) << message;
}

TEST(StoreCommands, ErrorsExitOneWithTheStoreErrorText) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
        bool provisioned = false;  // "vintu" has its worktree
    };
    const Case cases[] = {
        {{"worktree", "../evil"}, "vell: " + git::StoreError::invalid_id("../evil").display()},
        {{"commit", "bad id", "--", "x.md"},
         "vell: " + git::StoreError::invalid_id("bad id").display()},
        {{"commit", "vintu", "missing.md"}, "vell: git failed: ", true},
        {{"commit", "vintu", "missing.md"},
         "vell: no agent 'vintu' (vell worktree vintu makes it)"},
        {{"sync-pull", "--agent", "a/b"}, "vell: " + git::StoreError::invalid_id("a/b").display()},
    };
    for (const auto& c : cases) {
        const Tool tool;
        if (c.provisioned) {
            ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
        }
        const auto result = tool.run(c.args);
        EXPECT_EQ(result.exit_code, 1) << c.args[1];
        EXPECT_EQ(last_line(result.err).rfind(c.err_prefix, 0), 0u)
            << c.args[1] << ": " << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// A home deep enough that the payload's path in the worktree passes 260 characters: the store is
// set up for long paths (core.longpaths, read by Git for Windows) and the whole road works.
TEST(StoreCommands, AHomeDeepEnoughForPathsPast260CharactersWorks) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    fs::path home = tool.dir.path();
    for (int i = 0; i < 4; ++i) home /= std::string(40, static_cast<char>('a' + i));
    const std::string id(60, 'v');
    const fs::path payload = fs::path("notes") / std::string(50, 'n') / "deep-payload.md";
    const fs::path worktree = home / "psyches" / "tracked" / "agents" / id;
    ASSERT_GT(text_of(worktree / payload).size(), 260u);

    auto provision = tool.command({"worktree", id});
    provision.env.emplace_back("KIV_HOME", text_of(home));
    const auto provisioned = tool.run_child(provision);
    ASSERT_EQ(provisioned.exit_code, 0) << provisioned.err;
    EXPECT_EQ(provisioned.out, text_of(worktree) + "\n");
    const auto seed = home / "psyches" / "tracked" / "seed";
    EXPECT_EQ(git_in(seed, {"config", "--type=bool", "core.longpaths"}).out, "true\n");

    fs::create_directories((worktree / payload).parent_path());
    ASSERT_TRUE(platform::write_file(worktree / payload, "deep\n").has_value());
    auto commit = tool.command({"commit", id, "-m", "deep", "--", payload.generic_string()});
    commit.env.emplace_back("KIV_HOME", text_of(home));
    const auto committed = tool.run_child(commit);
    ASSERT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_EQ(git_in(worktree, {"show", "--name-only", "--format=", "HEAD"}).out,
              payload.generic_string() + "\n");
}

TEST(StoreCommands, MigrateMovesTheLegacyLayoutOnceThenStaysSilent) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const auto root = tool.kiv() / "psyches" / "tracked";
    fs::create_directories(root);
    for (const auto* name : {"vintu.log", "vintu.md", "vintu-memformat.xml"}) {
        ASSERT_TRUE(platform::write_file(root / name, std::string(name) + "\n").has_value());
    }

    const auto first = tool.run({"migrate"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(last_line(first.err), "migrated 1 agents to forked layout") << first.err;
    const auto w = tool.worktree("vintu");
    EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=%s", "HEAD"}).out,
              "migrate: vintu \u2014 import legacy flat layout\n\n"
              "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml\n");
    EXPECT_FALSE(fs::exists(root / "vintu.log"));

    const auto head_before = git_in(w, {"rev-parse", "HEAD"}).out;
    const auto second = tool.run({"migrate"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(git_in(w, {"rev-parse", "HEAD"}).out, head_before);
}

// ---------------------------------------------------------------------------------------------
// sync through the tool: wiring, the URL enabled, overlapping cycles, many agents at once

std::string head_of(const fs::path& dir, const std::string& ref) {
    return git_in(dir, {"rev-parse", "--verify", "-q", ref}).out;
}

// Rebase state in W/.git and in the worktree's own git directory, the one its .git file names.
bool rebase_left(const fs::path& worktree) {
    const auto own = git_in(worktree, {"rev-parse", "--absolute-git-dir"}).out;
    const fs::path gitdir = own.substr(0, own.find('\n'));
    for (const auto& dir : {worktree / ".git", gitdir}) {
        if (entry_exists(dir / "rebase-merge") || entry_exists(dir / "rebase-apply")) return true;
    }
    return false;
}

// An agent whose worktree was made before sync was turned on syncs on its first sync-pull.
TEST(SyncPull, WiresOriginFirstForAWorktreeMadeBeforeSyncWasOn) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_EQ(list_remotes(tool.worktree("vintu")), "");
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);

    const auto result = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(list_remotes(tool.worktree("vintu")), "origin");
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

// After "sync enable" with another URL, the next commit goes there, not to the old remote.
TEST(SyncEnable, AnotherUrlIsWhereTheNextCommitGoes) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote first;
    const BareRemote second;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(first.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    ASSERT_TRUE(platform::write_file(w / "one.md", "1\n").has_value());
    ASSERT_EQ(tool.run({"commit", "vintu", "-m", "one", "one.md"}).exit_code, 0);
    ASSERT_TRUE(first.has_branch("a-vintu"));

    ASSERT_EQ(tool.run({"sync", "enable", text_of(second.dir.path())}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(w / "two.md", "2\n").has_value());
    const auto committed = tool.run({"commit", "vintu", "-m", "two", "two.md"});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;

    EXPECT_EQ(head_of(second.dir.path(), "a-vintu"), head_of(w, "HEAD"));
    EXPECT_NE(head_of(first.dir.path(), "a-vintu"), head_of(w, "HEAD"));
    EXPECT_EQ(git_in(w, {"config", "remote.origin.url"}).out, text_of(second.dir.path()) + "\n");
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

// Two "vell sync-pull" of one agent started together, while the fetch takes long, and a commit
// meanwhile: one cycle runs, the other asks it to run again and records nothing, the commit
// waits for the running cycle; in the end no rebase is left, every commit is on the branch and
// on the remote, and no failure is recorded.
TEST(SyncPull, OverlappingCyclesOfOneAgentRunOneAtATime) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    ASSERT_TRUE(platform::write_file(w / "base.md", "base\n").has_value());
    ASSERT_EQ(tool.run({"commit", "vintu", "-m", "base", "base.md"}).exit_code, 0);
    ASSERT_TRUE(remote.has_branch("a-vintu"));
    ASSERT_TRUE(platform::write_file(w / "local.md", "local\n").has_value());
    ASSERT_EQ(git_in(w, {"add", "local.md"}).exit_code, 0);
    ASSERT_EQ(git_in(w, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                         "-m", "local"})
                  .exit_code,
              0);

    // Every fetch of a cycle takes 1.5 s, so that the cycles meet; every git call is logged.
    FakeGit fake(FakeGit::Rules{"record\nwhen any=fetch\nsleep 1500\nend\nreal"});
    std::vector<platform::ProcessResult> pulls(2);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < pulls.size(); ++k) {
        threads.emplace_back([&, k] { pulls[k] = tool.run({"sync-pull", "--agent", "vintu"}); });
    }
    // The commit arrives while a cycle holds the worktree.
    EXPECT_TRUE(eventually([&] { return git::cycle_running(w); }, 30s)) << "no cycle started";
    ASSERT_TRUE(platform::write_file(w / "during.md", "during\n").has_value());
    const auto committed = tool.run({"commit", "vintu", "-m", "during", "during.md"});
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    int deferred = 0;
    for (const auto& pull : pulls) {
        EXPECT_EQ(pull.exit_code, 0) << pull.out << pull.err;
        deferred += vell_lines(pull.err) ==
                    std::vector<std::string>{"vell: " + std::string(cli::SYNC_DEFERRED_TEXT)};
    }
    int cycles = 0;
    for (const auto& call : fake.invocations()) {
        cycles += std::find(call.begin(), call.end(), "fetch") != call.end();
    }
    EXPECT_FALSE(rebase_left(w));
    EXPECT_EQ(git_in(w, {"symbolic-ref", "HEAD"}).out, "refs/heads/a-vintu\n");
    const auto subjects = git_in(w, {"log", "--format=%s", "a-vintu"}).out;
    for (const char* subject : {"base\n", "local\n", "during\n"}) {
        EXPECT_NE(subjects.find(subject), std::string::npos) << subject << " missing: " << subjects;
    }
    EXPECT_EQ(head_of(remote.dir.path(), "a-vintu"), head_of(w, "a-vintu"));
    EXPECT_TRUE(no_failure_recorded(tool.settings()));
    // Three callers (two sync-pulls and the commit's own cycle) at once: no two cycles overlap,
    // so at least one is deferred to the holder, whose re-run covers it.
    EXPECT_GE(deferred, 1);
    const int callers = 3;
    std::cout << "overlap: " << callers << " callers on one agent (2 sync-pull, 1 commit), "
              << cycles << " cycles ran, " << deferred << " sync-pull skipped and asked for a "
              << "re-run, " << cycles - (callers - deferred) << " re-runs honoured" << std::endl;
}

// New agents committing at once against one remote whose pushes take a while: every branch gets
// there, and no first sync counts as a failure, whose retry window, shared by every agent, would
// make the agents committing meanwhile skip their sync.
TEST(SyncCommit, ManyNewAgentsAtOnceAllReachTheRemote) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
#ifdef _WIN32
    GTEST_SKIP() << "the slow remote side is a shell command";
#endif
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    const int agents = 6;
    for (int k = 0; k < agents; ++k) {
        const auto id = "agent-" + std::to_string(k);
        ASSERT_EQ(tool.run({"worktree", id}).exit_code, 0);
        ASSERT_TRUE(platform::write_file(tool.worktree(id) / "first.md", id + "\n").has_value());
    }
    // The remote takes a second over every push, as a distant server would: the program git
    // starts for the remote side waits first, so every other git call runs at full speed.
    ASSERT_EQ(git_in(tool.kiv() / "psyches" / "tracked" / "seed",
                     {"config", "remote.origin.receivepack", "sleep 1; git receive-pack"})
                  .exit_code,
              0);
    std::vector<platform::ProcessResult> commits(agents);
    std::vector<std::thread> threads;
    for (int k = 0; k < agents; ++k) {
        // They arrive one after another while earlier ones are still pushing.
        threads.emplace_back([&, k] {
            std::this_thread::sleep_for(k * 300ms);
            commits[k] =
                tool.run({"commit", "agent-" + std::to_string(k), "-m", "first", "first.md"});
        });
    }
    for (auto& thread : threads) thread.join();
    for (int k = 0; k < agents; ++k) {
        EXPECT_EQ(commits[k].exit_code, 0) << commits[k].err;
        EXPECT_TRUE(remote.has_branch("a-agent-" + std::to_string(k))) << k;
    }
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

// ---------------------------------------------------------------------------------------------
// What the tool shows: words for a person first, and never a URL's credentials

// The lines before the fields, and the fields, of "sync status -v".
struct StatusOutput {
    std::string words;
    std::string fields;
};

StatusOutput split_status(const std::string& out) {
    const auto cut = out.find("\n\n");
    if (cut == std::string::npos) return {out, ""};
    return {out.substr(0, cut + 1), out.substr(cut + 2)};
}

// The value of one "name: value" field line, or nothing.
std::optional<std::string> field_value(const std::string& fields, const std::string& name) {
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    }
    return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The names of an object's members, in their order.
std::vector<std::string> member_names(const nlohmann::ordered_json& json) {
    std::vector<std::string> names;
    if (!json.is_object()) return names;
    for (const auto& [name, value] : json.items()) names.push_back(name);
    return names;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// In every state the first line says, in the words of the commands, whether sync is on, off or
// stopped, and what to do next; a failure is said once, in the server's words; the record's
// fields only with -v; and --json has the same members in the same order whatever the state.
TEST(SyncStatus, SaysAtAGlanceWhereSyncStandsInEveryStateAndJsonKeepsOneShape) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const auto now = vellery::utc_now();
    const auto ago = vellery::rfc3339_utc(now - 5min);
    const auto ahead = vellery::rfc3339_utc(now + 4min + 30s);
    struct Case {
        const char* name;
        std::string settings;
        bool in_progress;
        std::string state;  // the field
        std::string headline;
        std::vector<std::string> words;  // each in the plain status
        std::string failure;             // said exactly once; empty: no failure said
        bool next_try;                   // --json names a time for the next try
    };
    const std::string retrying =
        R"({"sync":{"state":"enabled","remote_url":"/r.git","consecutive_failures":2,)"
        R"("last_failure_ts":")" +
        ago +
        R"(","last_failure_reason":"nonzero: fatal: boom\nx",)"
        R"("last_failure_detail":"fetch failed: fatal: boom","next_retry_after_ts":")" +
        ahead + R"("}})";
    const Case cases[] = {
        {"off, never turned on",
         "",
         false,
         "unset",
         "Sync is off: it was never turned on.",
         {"Next: 'vell sync enable URL' turns it on."},
         "",
         false},
        {"off, disabled",
         R"({"sync":{"state":"declined","remote_url":"/r.git","last_prompted_ts":")" + ago +
             R"(","acked_ts":")" + ago + R"("}})",
         false,
         "declined",
         "Sync is off: 'vell sync disable' turned it off.",
         {"Next: 'vell sync resume' turns it on again with /r.git."},
         "",
         false},
        {"on",
         R"({"sync":{"state":"enabled","remote_url":"/r.git"}})",
         false,
         "enabled",
         "Sync is on: agents' branches go to /r.git.",
         {std::string(cli::NO_SUCCESS_WORDS)},
         "",
         true},
        {"on, a sync in progress",
         R"({"sync":{"state":"enabled","remote_url":"/r.git"}})",
         true,
         "enabled",
         "Sync is on: agents' branches go to /r.git.",
         {std::string(cli::IN_PROGRESS_WORDS) + "vintu."},
         "",
         true},
        {"on, retrying inside the window",
         retrying,
         false,
         "enabled",
         "Sync is on, retrying after 2 failed attempts in a row.",
         // The minutes left and gone depend on how long the cases before took (the Windows
         // build's run is slow); the times themselves do not.
         {"Next try in ",
          " min (" + cli::local_time_words(ahead) + "), at a commit or 'vell sync-pull'.",
          "'vell sync resume' ends the wait: the next commit or sync-pull tries at once.",
          std::string(cli::LAST_FAILURE_WORDS),
          " min ago (" + cli::local_time_words(ago) + "): fetch failed: fatal: boom"},
         "fetch failed: fatal: boom",
         true},
        {"on, retrying, the window over",
         R"({"sync":{"state":"enabled","remote_url":"/r.git","consecutive_failures":1,)"
         R"("last_failure_ts":")" +
             ago +
             R"(","last_failure_reason":"timeout",)"
             R"("last_failure_detail":"fetch timed out after 30 s"}})",
         false,
         "enabled",
         "Sync is on, retrying after 1 failed attempt in a row.",
         {"Next: the next commit or 'vell sync-pull' tries again."},
         "fetch timed out after 30 s",
         true},
        // Longer than a step's limit also where the test builds stretch the limits.
        {"on, the fetch limit grown",
         R"({"sync":{"state":"enabled","remote_url":"/r.git","fetch_limit_ms":600000}})",
         false,
         "enabled",
         "Sync is on: agents' branches go to /r.git.",
         {std::string(cli::FETCH_LIMIT_WORDS) + "10 min for this remote (a commit's: "},
         "",
         true},
        {"stopped, no repository",
         R"({"sync":{"state":"failing","remote_url":"https://u:tok@h/r.git","last_failure_ts":")" +
             ago + R"(","last_failure_reason":"remote-404"}})",
         false,
         "failing",
         "Sync is stopped: the remote repository https://***@h/r.git was not found.",
         {"Next: create it and run 'vell sync resume', or run 'vell sync enable URL'."},
         "remote-404",
         false},
        {"stopped, another failure",
         R"({"sync":{"state":"failing","remote_url":"/r.git","last_failure_ts":")" + ago +
             R"(","last_failure_reason":"nonzero: x"}})",
         false,
         "failing",
         "Sync is stopped after a failure.",
         {"Next: fix the cause, then run 'vell sync resume'."},
         "nonzero: x",
         false},
        // The server's sentence keeps its own full stop, and gets no second one.
        {"stopped, the server's words ending a sentence",
         R"({"sync":{"state":"failing","remote_url":"/r.git","last_failure_ts":")" + ago +
             R"(","last_failure_reason":"auth",)"
             R"("last_failure_detail":"push failed: remote: Permission denied."}})",
         false,
         "failing",
         "Sync is stopped after a failure.",
         {": push failed: remote: Permission denied.\n"},
         "push failed: remote: Permission denied",
         false},
    };
    std::vector<std::string> first_names;
    std::vector<std::string> first_agent_names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
        if (!c.settings.empty()) {
            ASSERT_NO_FATAL_FAILURE(tool.write_settings(c.settings));
        }
        std::optional<git::WorktreeGuard> held;
        if (c.in_progress) {
            auto taken = git::WorktreeGuard::try_take(tool.worktree("vintu"));
            ASSERT_TRUE(taken.has_value()) << taken.error().message();
            held.emplace(std::move(*taken));
        }
        const auto plain = tool.run({"sync", "status"});
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
        const auto lines = lines_of(plain.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.headline) << plain.out;
        for (const auto& word : c.words) {
            EXPECT_NE(plain.out.find(word), std::string::npos) << word << "\n" << plain.out;
        }
        if (c.failure.empty()) {
            EXPECT_EQ(plain.out.find(cli::LAST_FAILURE_WORDS), std::string::npos) << plain.out;
        } else {
            EXPECT_EQ(occurrences(plain.out, c.failure), 1u) << plain.out;
            EXPECT_EQ(occurrences(plain.out, std::string(cli::LAST_FAILURE_WORDS)), 1u)
                << plain.out;
        }
        // Nothing of the record's machinery, nothing of prompting (vell never asks), no file
        // named that a person has no need of, no secret.
        for (const std::string absent :
             {"state:", "_ts", "prompt", "settings.json", "Read from", "(enabled)", "tok", ".."}) {
            EXPECT_EQ(plain.out.find(absent), std::string::npos) << absent << "\n" << plain.out;
        }

        const auto verbose = tool.run({"sync", "status", "-v"});
        EXPECT_EQ(verbose.exit_code, 0);
        // The same words first; a minute may have turned between the two runs.
        const auto spans_masked = [](const std::string& text) {
            static const std::regex span(R"(\d+ (s|min|h|d)( \d+ min)?)");
            return std::regex_replace(text, span, "<span>");
        };
        EXPECT_TRUE(spans_masked(verbose.out).starts_with(spans_masked(plain.out) + "\n"))
            << verbose.out;
        const auto [words, fields] = split_status(verbose.out);
        EXPECT_EQ(field_value(fields, "state"), c.state) << fields;
        EXPECT_TRUE(field_value(fields, "last_failure_detail").has_value()) << fields;
        EXPECT_TRUE(field_value(fields, "fetch_limit_ms").has_value()) << fields;
        EXPECT_EQ(verbose.out.find("tok"), std::string::npos) << verbose.out;

        const auto json_run = tool.run({"sync", "status", "--json"});
        EXPECT_EQ(json_run.exit_code, 0);
        const auto json = nlohmann::ordered_json::parse(json_run.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << json_run.out;
        EXPECT_EQ(json.at("state"), c.state);
        EXPECT_EQ(json.at("next_try").is_string(), c.next_try) << json_run.out;
        const auto& agent = json.at(std::string(cli::AGENTS_JSON_MEMBER)).at("vintu");
        EXPECT_EQ(agent.at(std::string(cli::IN_PROGRESS_JSON_MEMBER)), c.in_progress);
        EXPECT_EQ(json_run.out.find("tok"), std::string::npos) << json_run.out;
        if (first_names.empty()) {
            first_names = member_names(json);
            first_agent_names = member_names(agent);
        }
        EXPECT_EQ(member_names(json), first_names);
        EXPECT_EQ(member_names(agent), first_agent_names);
    }
    EXPECT_EQ(first_names, (std::vector<std::string>{
                               "state", "remote_url", "last_prompted_ts", "remind_after_ts",
                               "acked_ts", "consecutive_failures", "recovered_aborts",
                               "last_failure_ts", "last_failure_reason", "next_retry_after_ts",
                               "last_success_ts", "last_failure_detail", "fetch_limit_ms",
                               "next_try", "settings_error", "agents", "kept"}));
    EXPECT_EQ(first_agent_names,
              (std::vector<std::string>{"unpushed_commits", "consecutive_failures",
                                        "last_failure_ts", "last_failure_reason",
                                        "last_failure_detail", "next_retry_after_ts", "next_try",
                                        "in_progress", "one_sided", "unsettled", "kept"}));
}

#ifndef _WIN32  // TZ as POSIX reads it
// Times in the words are local, with their offset; the fields keep the record's UTC.
TEST(SyncStatus, WordsShowLocalTimeWithItsOffsetAndFieldsUtc) {
    const Tool tool;
    const std::string failed_at = "2030-06-01T10:00:00Z";
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(
        R"({"sync":{"state":"failing","remote_url":"/r.git","last_failure_ts":")" + failed_at +
        R"(","last_failure_reason":"timeout","last_success_ts":"2030-06-01T09:30:00Z"}})"));
    auto child = tool.command({"sync", "status", "-v"});
    // Two hours and a half east of Greenwich, without daylight saving time.
    child.env.emplace_back("TZ", "XST-2:30");
    const auto result = tool.run_child(child);
    EXPECT_EQ(result.exit_code, 0);
    const auto [words, fields] = split_status(result.out);
    EXPECT_NE(words.find("(2030-06-01 12:30:00 +02:30)"), std::string::npos) << words;
    EXPECT_NE(words.find("(2030-06-01 12:00:00 +02:30)"), std::string::npos) << words;
    EXPECT_EQ(field_value(fields, "last_failure_ts"), failed_at) << fields;
    EXPECT_EQ(field_value(fields, "last_success_ts"), "2030-06-01T09:30:00Z") << fields;
    const auto json = tool.run_child([&] {
        auto c = tool.command({"sync", "status", "--json"});
        c.env.emplace_back("TZ", "XST-2:30");
        return c;
    }());
    EXPECT_NE(json.out.find("\"" + failed_at + "\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("+02:30"), std::string::npos) << json.out;
}
#endif

// A settings.json that does not read as a record is said, with the file's name and why, rather
// than shown as a home where sync was never turned on, and status fails: --json names the error
// in its member, beside the record the commands act on (the default). The command that replaces
// the file says where the user's file went, and that file holds the user's bytes.
TEST(SyncStatus, AnUnreadableRecordIsSaidAndTheCommandSettingItAsideSaysWhere) {
    const Tool tool;
    const std::string hand_edited =
        "{\"editor\": {\"font\": 12},\n \"sync\": {\"state\": \"enabled\", "
        "\"remote_url\": \"/r.git\"},\n}\n";
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(hand_edited));
    const auto status = tool.run({"sync", "status"});
    EXPECT_EQ(status.exit_code, 1);
    const auto shown_name = vellery::display_path(tool.settings_file());
    const std::string why = "it is not a JSON object (a syntax error such as a trailing comma?)";
    EXPECT_TRUE(status.out.starts_with(std::string(cli::SYNC_OFF_WORDS) + ": " + shown_name +
                                       " does not read: " + why + ".\nNext: "))
        << status.out;
    EXPECT_EQ(status.out.find("never turned on"), std::string::npos) << status.out;
    const auto json = tool.run({"sync", "status", "--json"});
    EXPECT_EQ(json.exit_code, 1);
    const auto record = nlohmann::ordered_json::parse(json.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << json.out;
    EXPECT_EQ(record.at(std::string(cli::SETTINGS_ERROR_JSON_MEMBER)), why);
    EXPECT_EQ(record.at("state"), "unset");
    EXPECT_TRUE(record.at("next_try").is_null());
    EXPECT_EQ(tool.settings_text(), hand_edited) << "status must not touch the file";

    const auto enabled = tool.run({"sync", "enable", "file:///other.git"});
    EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(tool.kiv())) {
        if (entry.path().filename().string().starts_with("settings.json.bak-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u) << enabled.err;
    EXPECT_EQ(read_text(aside[0]), hand_edited);
    EXPECT_EQ(vell_lines(enabled.err),
              std::vector<std::string>{"vell: " + shown_name + " could not be read (" + why +
                                       "); it was set aside as " + vellery::display_path(aside[0]) +
                                       " and the new file holds only the sync record"})
        << enabled.err;
    // Read now, and said no more.
    const auto after = tool.run({"sync", "status"});
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(after.out.find("does not read"), std::string::npos) << after.out;
    EXPECT_TRUE(after.out.starts_with("Sync is on: ")) << after.out;
    const auto json_after =
        nlohmann::ordered_json::parse(tool.run({"sync", "status", "--json"}).out, nullptr, false);
    EXPECT_TRUE(json_after.at(std::string(cli::SETTINGS_ERROR_JSON_MEMBER)).is_null());
}

// While a cycle holds an agent's worktree, status says that its sync is in progress.
TEST(SyncStatus, NamesTheAgentsWhoseSyncIsInProgress) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"sync", "enable", "file:///r.git"}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "bob"}).exit_code, 0);
    const std::string line = std::string(cli::IN_PROGRESS_WORDS) + "vintu.\n";
    {
        auto held = git::WorktreeGuard::try_take(tool.worktree("vintu"));
        ASSERT_TRUE(held.has_value()) << held.error().message();
        const auto during = tool.run({"sync", "status"});
        EXPECT_NE(during.out.find(line), std::string::npos) << during.out;
        EXPECT_EQ(during.out.find("agent bob"), std::string::npos) << during.out;
        // Looking took nothing from the cycle: it still holds its lock and has no request.
        EXPECT_FALSE(held->take_request());
        EXPECT_FALSE(git::WorktreeGuard::try_take(tool.worktree("vintu")).has_value());
    }
    const auto after = tool.run({"sync", "status"});
    EXPECT_EQ(after.out.find(cli::IN_PROGRESS_WORDS), std::string::npos) << after.out;
}

TEST(SyncCredentials, NoOutputOfTheToolShowsThem) {
    // Secrets with the characters that end a URL inside a message, or a second "@".
    for (const std::string secret :
         {"tok3n-s3cret", "t0k xq's3cr3t", "a7\"<b9>`c'd4", "p4@ss@w0rdq"}) {
        SCOPED_TRACE(secret);
        const Tool tool;
        const std::string url = "https://user:" + secret + "@127.0.0.1:9/x.git";
        const auto enabled = tool.run({"sync", "enable", url});
        EXPECT_EQ(enabled.exit_code, 0);
        // The look at the remote says what it found, in git's words, credentials hidden there too.
        EXPECT_TRUE(
            enabled.out.starts_with("sync enabled with remote https://***@127.0.0.1:9/x.git\n" +
                                    std::string(sync::REMOTE_CHECK_PREFIX)))
            << enabled.out;
        // The stored URL stays whole: git needs it.
        EXPECT_EQ(tool.settings().remote_url, url);

        auto settings = tool.settings();
        settings.state = vellery::SyncState::Enabled;
        settings.consecutive_failures = 1;
        settings.last_failure_reason = "nonzero: fatal: unable to access '" + url + "/': refused";
        ASSERT_NO_FATAL_FAILURE(
            tool.write_settings(vellery::render_settings_text(std::nullopt, settings)));
        std::vector<platform::ProcessResult> shown = {tool.run({"sync", "status"}),
                                                      tool.run({"sync", "status", "--json"}),
                                                      tool.run({"sync", "resume"})};
        if (git_available()) {
            ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
            shown.push_back(tool.run({"sync-pull", "--agent", "vintu"}));
            ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "a.md", "a\n").has_value());
            shown.push_back(tool.run({"commit", "vintu", "a.md"}));
        }
        for (const auto& result : shown) {
            // Each part of the secret: none may show, whatever cut the rest off.
            for (const std::string& part :
                 {secret.substr(0, 4), secret.substr(secret.size() - 4)}) {
                EXPECT_EQ(result.out.find(part), std::string::npos) << result.out;
                EXPECT_EQ(result.err.find(part), std::string::npos) << result.err;
            }
        }
        EXPECT_NE(shown[0].out.find("https://***@127.0.0.1:9/x.git"), std::string::npos)
            << shown[0].out;
        EXPECT_NE(shown[1].out.find("\"https://***@127.0.0.1:9/x.git\""), std::string::npos)
            << shown[1].out;
    }

    const Tool tool;
    // The user name of an scp-like address is an account, not a secret.
    ASSERT_EQ(tool.run({"sync", "enable", "git@example.invalid:team/agents.git"}).exit_code, 0);
    EXPECT_NE(tool.run({"sync", "status"}).out.find("git@example.invalid:team/agents.git"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// What a person's command says about the sync it ran, and what the status shows of past syncs

// The commit of a.md, or a sync-pull, of agent vintu in a home already set up for the case.
platform::ProcessResult run_synced_command(const Tool& tool, bool commit) {
    if (!commit) return tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_TRUE(platform::write_file(tool.worktree("vintu") / "a.md", "a\n").has_value());
    return tool.run({"commit", "vintu", "-m", "a", "a.md"});
}

// A sync that went well says nothing; one that failed says why, as recorded; one inside the
// retry window says until when and how to retry now. The commit itself succeeds either way.
TEST(SyncNotes, CommitAndSyncPullSayWhatWentWrongWithTheirSyncInOneLine) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    enum class Setup { WellServed, MissingRemote, InsideRetryWindow };
    struct Case {
        const char* name;
        Setup setup;
        bool commit;
        int exit_code;
    };
    const Case cases[] = {
        {"commit, went well", Setup::WellServed, true, 0},
        {"sync-pull, went well", Setup::WellServed, false, 0},
        {"commit, failed", Setup::MissingRemote, true, 0},
        {"sync-pull, failed", Setup::MissingRemote, false, 1},
        {"commit, skipped", Setup::InsideRetryWindow, true, 0},
        {"sync-pull, skipped", Setup::InsideRetryWindow, false, 1},
    };
    const std::string retry_at = "9999-01-01T00:00:00Z";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        const BareRemote remote;
        if (c.setup == Setup::MissingRemote) {
            ASSERT_NO_FATAL_FAILURE(enable_remote_that_goes_away(tool));
        } else {
            ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
        }
        ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
        if (c.setup == Setup::InsideRetryWindow) {
            auto settings = tool.settings();
            settings.consecutive_failures = 1;
            settings.last_failure_reason = "timeout";
            settings.last_failure_ts = "2024-01-01T00:00:00Z";
            settings.next_retry_after_ts = retry_at;
            ASSERT_NO_FATAL_FAILURE(
                tool.write_settings(vellery::render_settings_text(std::nullopt, settings)));
        }

        const auto result = run_synced_command(tool, c.commit);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        const auto lines = vell_lines(result.err);
        switch (c.setup) {
            case Setup::WellServed:
                EXPECT_EQ(lines, std::vector<std::string>{}) << result.err;
                EXPECT_TRUE(remote.has_branch("a-vintu"));
                break;
            case Setup::MissingRemote: {
                // The step and git's own line, as the record keeps them for status.
                const auto detail = tool.settings().last_failure_detail;
                ASSERT_TRUE(detail.has_value());
                EXPECT_TRUE(detail->starts_with("fetch failed: fatal: ")) << *detail;
                EXPECT_EQ(lines,
                          std::vector<std::string>{"vell: " + std::string(cli::SYNC_FAILED_TEXT) +
                                                   cli::shown_line(*detail)})
                    << result.err;
                break;
            }
            case Setup::InsideRetryWindow:
                EXPECT_EQ(lines,
                          std::vector<std::string>{
                              "vell: " + std::string(cli::SYNC_SKIPPED_TEXT) +
                              vellery::local_time_text(*vellery::parse_rfc3339_utc(retry_at)) +
                              std::string(cli::SYNC_SKIPPED_UTC) + retry_at +
                              std::string(cli::SYNC_RESUME_HINT)})
                    << result.err;
                EXPECT_FALSE(remote.has_branch("a-vintu"));
                break;
        }
        if (c.commit) {
            EXPECT_EQ(git_in(tool.worktree("vintu"), {"log", "-1", "--format=%s"}).out, "a\n");
        }
    }
}

// Another cycle holds the agent's worktree: sync-pull leaves it a request to run once more, says
// so, and records nothing.
TEST(SyncNotes, SyncPullSaysItWasLeftToTheCycleRunning) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    auto held = git::WorktreeGuard::try_take(tool.worktree("vintu"));
    ASSERT_TRUE(held.has_value()) << held.error().message();

    const auto result = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(vell_lines(result.err),
              std::vector<std::string>{"vell: " + std::string(cli::SYNC_DEFERRED_TEXT)})
        << result.err;
    EXPECT_TRUE(held->take_request()) << "no request to run again was left";
    EXPECT_FALSE(remote.has_branch("a-vintu"));
    EXPECT_TRUE(no_failure_recorded(tool.settings()));
}

TEST(StoreCommands, CommitOfFilesWithoutAChangeSaysNothingToCommit) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    ASSERT_TRUE(platform::write_file(w / "a.md", "a\n").has_value());
    ASSERT_TRUE(platform::write_file(w / "b.md", "b\n").has_value());
    ASSERT_EQ(tool.run({"commit", "vintu", "a.md", "b.md"}).exit_code, 0);
    const auto head = head_of(w, "HEAD");

    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"commit", "vintu", "a.md"},
         "vell: nothing to commit: the named file holds no change against the agent's branch"},
        {{"commit", "vintu", "a.md", "b.md"},
         "vell: nothing to commit: none of the named files holds a change against the agent's "
         "branch"},
    };
    for (const auto& c : cases) {
        const auto again = tool.run(c.args);
        EXPECT_EQ(again.exit_code, 1);
        EXPECT_EQ(last_line(again.err), c.says) << again.err;
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(head_of(w, "HEAD"), head);
    }
}

#ifndef _WIN32
// A TCP port on 127.0.0.1 that nothing listens on: the one the system gave a socket of ours,
// closed again before it ever listened.
int closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A remote whose URL holds "404", with its server down: an ordinary failure, retried later, with
// git's own words in the reason; not a missing repository, which would stop sync until resumed.
// Also when git quotes the URL rewritten by insteadOf, so that the stored text is not in git's.
TEST(SyncFailure, AUrlHolding404WithItsServerDownIsNoMissingRepository) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const int port = closed_loopback_port();
    ASSERT_NE(port, 0);
    const std::string down = "http://127.0.0.1:" + std::to_string(port) + "/";
    const struct {
        const char* name;
        std::string stored_url;
        std::string global_config;
    } cases[] = {
        {"as stored", down + "notes-404.git", ""},
        {"rewritten by insteadOf", "https://notes.invalid/team-404/notes.git",
         "[url \"" + down + "\"]\n\tinsteadOf = https://notes.invalid/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        const auto config = tool.dir / "gitconfig";
        ASSERT_TRUE(platform::write_file(config, c.global_config).has_value());
        const auto run = [&](std::vector<std::string> args) {
            auto child = tool.command(std::move(args));
            child.env.emplace_back("GIT_CONFIG_GLOBAL", text_of(config));
            return tool.run_child(child);
        };
        ASSERT_EQ(run({"sync", "enable", c.stored_url}).exit_code, 0);
        ASSERT_EQ(run({"worktree", "vintu"}).exit_code, 0);
        ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "a.md", "a\n").has_value());
        const auto committed = run({"commit", "vintu", "a.md"});
        EXPECT_EQ(committed.exit_code, 0) << committed.err;

        const auto record = tool.settings();
        EXPECT_EQ(record.state, vellery::SyncState::Enabled) << tool.settings_text().value_or("");
        EXPECT_EQ(record.consecutive_failures, 1u);
        EXPECT_TRUE(record.next_retry_after_ts.has_value());
        ASSERT_TRUE(record.last_failure_reason.has_value());
        const auto& reason = *record.last_failure_reason;
        EXPECT_NE(reason, sync::REASON_REMOTE_404);
        EXPECT_NE(reason.find("unable to access '" + down), std::string::npos) << reason;
        EXPECT_NE(reason.find("Couldn't connect"), std::string::npos) << reason;
    }
}
#endif

// What "sync status --json" prints, parsed; exit 0 expected.
nlohmann::ordered_json status_record(const Tool& tool) {
    const auto result = tool.run({"sync", "status", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::ordered_json::parse(result.out, nullptr, false);
}

// Before any sync went well the status says so; after one it says when, in words and in the
// field, and --json has the member as saved.
TEST(SyncStatus, ShowsTheLastSuccessfulSync) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto before = tool.run({"sync", "status", "-v"});
    EXPECT_NE(before.out.find("\n" + std::string(cli::NO_SUCCESS_WORDS) + "\n\n"),
              std::string::npos)
        << before.out;
    EXPECT_NE(before.out.find("\nlast_success_ts: -\nlast_failure_detail: -\n"), std::string::npos)
        << before.out;
    EXPECT_TRUE(status_record(tool).at("last_success_ts").is_null());

    const auto low = now_text();
    ASSERT_EQ(tool.run({"sync-pull", "--agent", "vintu"}).exit_code, 0);
    const auto high = now_text();
    const auto at = tool.settings().last_success_ts.value_or("");
    ASSERT_TRUE(is_timestamp_between(at, low, high)) << at;

    const auto plain = tool.run({"sync", "status", "-v"});
    EXPECT_EQ(plain.exit_code, 0);
    const auto words = plain.out.find("\n" + std::string(cli::LAST_SUCCESS_WORDS));
    ASSERT_NE(words, std::string::npos) << plain.out;
    EXPECT_LT(words, plain.out.find("\n\n")) << plain.out;
    // In words in local time, in the field as recorded.
    EXPECT_NE(plain.out.find(" ago (" + cli::local_time_words(at) + ").\n", words),
              std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find(cli::NO_SUCCESS_WORDS), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\nnext_retry_after_ts: -\nlast_success_ts: " + at +
                             "\nlast_failure_detail: -\n"),
              std::string::npos)
        << plain.out;
    EXPECT_EQ(status_record(tool).at("last_success_ts"), at);
}

// Work a cycle could not put back stays in the store's seed repository: the status names each
// ref with the command that shows it, and that command works.
TEST(SyncStatus, ListsWorkKeptInTheStoreWithHowToSeeIt) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto seed = tool.kiv() / "psyches" / "tracked" / "seed";
    const std::vector<std::string> refs = {"refs/vell/kept/a-vintu/1", "refs/vell/kept/a-vintu/2"};
    for (const auto& ref : refs) {
        ASSERT_EQ(git_in(seed, {"update-ref", ref, "refs/heads/a-vintu"}).exit_code, 0);
    }
    ASSERT_EQ(git_in(seed, {"update-ref", "refs/vell/other", "refs/heads/a-vintu"}).exit_code, 0);

    const auto plain = tool.run({"sync", "status"});
    EXPECT_EQ(plain.exit_code, 0);
    const auto& words = plain.out;
    for (const auto& ref : refs) {
        const auto command = "git --git-dir=\"" + vellery::display_path(seed) + "\" show " + ref;
        EXPECT_NE(words.find("\n" + std::string(cli::KEPT_WORDS) + ref +
                             " (see it with: " + command + ")\n"),
                  std::string::npos)
            << plain.out;
        EXPECT_EQ(git_in(seed, {"show", "-s", ref}).exit_code, 0);
    }
    std::size_t listed = 0;
    for (auto at = plain.out.find(cli::KEPT_WORDS); at != std::string::npos;
         at = plain.out.find(cli::KEPT_WORDS, at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, refs.size()) << plain.out;
    EXPECT_EQ(status_record(tool).at(std::string(cli::KEPT_JSON_MEMBER)),
              nlohmann::ordered_json(refs));
    // And under the agent whose work it is.
    EXPECT_EQ(status_record(tool)
                  .at(std::string(cli::AGENTS_JSON_MEMBER))
                  .at("vintu")
                  .at(std::string(cli::KEPT_JSON_MEMBER)),
              nlohmann::ordered_json(refs));
}

// ---------------------------------------------------------------------------------------------
// Paths a sync settled to one side, and what a dead cycle left that could not be settled

// Another machine's commit of `name` on the agent's branch of the remote.
void other_machine_commits(const Tool& tool, const fs::path& remote, const std::string& name,
                           const std::string& content) {
    const auto other = tool.dir / ("other-" + name);
    ASSERT_EQ(
        git_in(tool.dir.path(), {"clone", "-q", "-b", "a-vintu", text_of(remote), text_of(other)})
            .exit_code,
        0);
    ASSERT_TRUE(platform::write_file(other / name, content).has_value());
    ASSERT_EQ(git_in(other, {"add", "--", name}).exit_code, 0);
    ASSERT_EQ(git_in(other, {"-c", "user.name=other", "-c", "user.email=other@example.com",
                             "commit", "-q", "-m", "other: " + name})
                  .exit_code,
              0);
    ASSERT_EQ(git_in(other, {"push", "-q", "origin", "a-vintu"}).exit_code, 0);
}

std::string trimmed_out(const fs::path& dir, const std::vector<std::string>& args) {
    auto out = git_in(dir, args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

fs::path own_git_dir(const Tool& tool, const std::string& id) {
    return platform::path_from_text(
        trimmed_out(tool.worktree(id), {"rev-parse", "--absolute-git-dir"}));
}

// The lines before the fields of a plain "sync status".
std::vector<std::string> status_words(const Tool& tool) {
    const auto result = tool.run({"sync", "status"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(split_status(result.out).words);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

nlohmann::ordered_json status_json(const Tool& tool) {
    const auto result = tool.run({"sync", "status", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::ordered_json::parse(result.out, nullptr, false);
}

#ifndef _WIN32
// One agent's branch refused by the remote's hook: status names that agent, its commits the
// remote lacks and why, in the server's words; the other agent syncs on; resume clears it.
TEST(SyncStatus, NamesEachAgentBehindAndItsOwnFailureUntilResumed) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    const auto hook = remote.dir.path() / "hooks" / "pre-receive";
    ASSERT_TRUE(platform::write_file(hook,
                                     "#!/bin/sh\n"
                                     "while read old new ref; do\n"
                                     "  [ \"$ref\" = refs/heads/a-p06 ] || continue\n"
                                     "  echo 'error: a-p06 is frozen' >&2; exit 1\n"
                                     "done\n")
                    .has_value());
    fs::permissions(hook, fs::perms::owner_all);
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    for (const char* id : {"p06", "p07"}) {
        ASSERT_EQ(tool.run({"worktree", id}).exit_code, 0);
        ASSERT_TRUE(
            platform::write_file(tool.worktree(id) / "a.md", std::string(id) + "\n").has_value());
        (void)tool.run({"commit", id, "-m", "a", "a.md"});
    }
    EXPECT_TRUE(remote.has_branch("a-p07"));
    EXPECT_FALSE(remote.has_branch("a-p06"));
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << "one agent's refusal stopped the home";

    const auto words = status_words(tool);
    const auto line = std::ranges::find_if(
        words, [](const std::string& l) { return l.starts_with("agent p06: 1 commit not yet"); });
    ASSERT_NE(line, words.end()) << testing::PrintToString(words);
    EXPECT_NE(line->find("remote: error: a-p06 is frozen"), std::string::npos) << *line;
    EXPECT_NE(line->find("its next try in "), std::string::npos) << *line;
    EXPECT_TRUE(std::ranges::none_of(
        words, [](const std::string& l) { return l.starts_with("agent p07:"); }));
    // Every agent in --json; the one that syncs on has nothing behind and no failure.
    const auto json = status_json(tool).at(std::string(cli::AGENTS_JSON_MEMBER));
    EXPECT_EQ(json.at("p06").at("unpushed_commits"), 1);
    EXPECT_EQ(json.at("p06").at("consecutive_failures"), 1);
    EXPECT_TRUE(json.at("p06").at("next_try").is_string());
    EXPECT_EQ(json.at("p07").at("unpushed_commits"), 0);
    EXPECT_EQ(json.at("p07").at("consecutive_failures"), 0);
    EXPECT_TRUE(json.at("p07").at("last_failure_reason").is_null());

    ASSERT_EQ(tool.run({"sync", "resume"}).exit_code, 0);
    const auto resumed = status_json(tool);
    EXPECT_EQ(resumed.at(std::string(cli::AGENTS_JSON_MEMBER)).at("p06").at("consecutive_failures"),
              0);
}
#endif

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

TEST(SyncStatus, ListsWhatEachAgentsLastMergingSyncSettledToOneSideUntilAnotherMerges) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "bexa"}).exit_code, 0);
    ASSERT_EQ(run_synced_command(tool, true).exit_code, 0);
    const auto seed = tool.kiv() / "psyches" / "tracked" / "seed";
    const std::vector<sync::OneSidedFile> stored = {
        {"notes.md", "both machines changed the same lines; this agent's lines were kept",
         "1a2b3c4", std::nullopt},
        {"pic.png", "a binary file both changed", "5e6f7a8", "pic.png.vintu"},
        {"gone.md", "deleted on one side, changed on the other", std::nullopt, std::nullopt},
    };
    ASSERT_TRUE(sync::save_one_sided(tool.worktree("vintu"), stored).has_value());

    const auto listed = [&] {
        const auto words = status_words(tool);
        std::vector<std::string> lines;
        for (const auto& line : words) {
            if (line.starts_with(cli::AGENT_WORDS)) lines.push_back(line);
        }
        return lines;
    };
    std::vector<std::string> expected;
    for (const auto& file : stored) expected.push_back(cli::one_sided_words("vintu", file, seed));
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(expected.front(),
              "agent vintu: notes.md: both machines changed the same lines; this agent's lines "
              "were kept; the other version: git --git-dir=\"" +
                  vellery::display_path(seed) + "\" show 1a2b3c4:notes.md");
    // Under each agent, the list of the agent that has one, empty for the other.
    const auto one_sided_in_json = [&](const std::string& id) {
        return status_json(tool)
            .at(std::string(cli::AGENTS_JSON_MEMBER))
            .at(id)
            .at(std::string(cli::ONE_SIDED_JSON_MEMBER));
    };
    EXPECT_EQ(one_sided_in_json("vintu"), sync::one_sided_json(stored));
    EXPECT_EQ(one_sided_in_json("bexa"), nlohmann::ordered_json::array());
    EXPECT_FALSE(status_json(tool).contains(std::string(cli::ONE_SIDED_JSON_MEMBER)));

    // A sync that found nothing to merge leaves it, and says nothing of it itself.
    const auto idle = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_EQ(vell_lines(idle.err), std::vector<std::string>{}) << idle.err;
    EXPECT_EQ(listed(), expected);

    // One that merged another machine's commit replaces it, with nothing here.
    ASSERT_NO_FATAL_FAILURE(other_machine_commits(tool, remote.dir.path(), "theirs.md", "t\n"));
    const auto merging = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(merging.exit_code, 0) << merging.err;
    EXPECT_TRUE(fs::exists(tool.worktree("vintu") / "theirs.md"));
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(one_sided_in_json("vintu"), nlohmann::ordered_json::array());
    EXPECT_FALSE(fs::exists(own_git_dir(tool, "vintu") / sync::ONE_SIDED_FILE_NAME));

    // The hooks say nothing of it. The cycle the trigger starts finds the worktree held here, to
    // the end, and only leaves its request.
    ASSERT_TRUE(sync::save_one_sided(tool.worktree("vintu"), stored).has_value());
    auto held = git::WorktreeGuard::try_take(tool.worktree("vintu"));
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto prompt = tool.command({"hook-prompt"});
    prompt.stdin_mode = platform::StdinMode::Bytes;
    prompt.stdin_bytes = R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})";
    const auto hooks = {tool.run_child(prompt), tool.run({"sync-pull-async", "--agent", "vintu"})};
    for (const auto& hook : hooks) {
        EXPECT_EQ(hook.exit_code, 0);
        EXPECT_EQ(hook.err, "");
        EXPECT_EQ(hook.out, "");
    }
    EXPECT_TRUE(eventually([&] { return held->take_request(); })) << "the trigger started no sync";
    EXPECT_EQ(listed(), expected);
}

// A cycle died after moving the branch to another machine's commit, and the worktree update
// cannot be finished now: the agent's commit still lands on the branch, keeping the other
// machine's file, and the command and status say what is left, until a sync settles it.
TEST(SyncNotes, ACommitGoesOnPastAJournalThatCannotBeSettledAndSaysSo) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_EQ(run_synced_command(tool, true).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(other_machine_commits(tool, remote.dir.path(), "theirs.md", "t\n"));
    const auto wt = tool.worktree("vintu");
    ASSERT_EQ(
        git_in(wt, {"fetch", "-q", "origin", "+refs/heads/a-vintu:refs/remotes/origin/a-vintu"})
            .exit_code,
        0);
    const auto from = trimmed_out(wt, {"rev-parse", "refs/heads/a-vintu"});
    const auto to = trimmed_out(wt, {"rev-parse", "refs/remotes/origin/a-vintu"});
    ASSERT_NE(from, to);
    // What the dead cycle did: the branch moved, the worktree is where it was, the journal says so.
    ASSERT_EQ(git_in(wt, {"update-ref", "refs/heads/a-vintu", to, from}).exit_code, 0);
    const auto journal = own_git_dir(tool, "vintu") / sync::JOURNAL_NAME;
    ASSERT_TRUE(platform::write_file(journal, R"({"branch":"a-vintu","from":")" + from +
                                                  R"(","to":")" + to + R"(","worktree_from":")" +
                                                  from + "\"}\n")
                    .has_value());
    ASSERT_TRUE(platform::write_file(wt / "a.md", "mine\n").has_value());

    std::optional<FakeGit> fake(std::in_place,
                                FakeGit::Rules{"when any=diff-tree\n"
                                               "err fatal: cannot compare trees here\\n\n"
                                               "exit 128\n"
                                               "end\n"
                                               "when any=read-tree\n"
                                               "err fatal: cannot read trees here\\n\n"
                                               "exit 128\n"
                                               "end\n"
                                               "real\n"});
    const auto committed = tool.run({"commit", "vintu", "-m", "mine", "a.md"});
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    const auto lines = vell_lines(committed.err);
    const std::string said = "vell: agent vintu: " + std::string(cli::UNSETTLED_TEXT);
    ASSERT_FALSE(lines.empty()) << committed.err;
    EXPECT_TRUE(lines.front().starts_with(said)) << committed.err;
    EXPECT_TRUE(lines.front().ends_with(cli::UNSETTLED_COMMIT_WORDS)) << committed.err;
    EXPECT_NE(lines.front().find("cannot compare trees here"), std::string::npos) << committed.err;
    const std::string unsettled_line = "agent vintu: " + std::string(cli::UNSETTLED_STATUS_WORDS);
    EXPECT_TRUE(has_line(status_words(tool), unsettled_line));
    const auto unsettled_in_json = [&] {
        return status_json(tool)
            .at(std::string(cli::AGENTS_JSON_MEMBER))
            .at("vintu")
            .at(std::string(cli::UNSETTLED_JSON_MEMBER));
    };
    EXPECT_EQ(unsettled_in_json(), true);
    EXPECT_FALSE(status_json(tool).contains(std::string(cli::UNSETTLED_JSON_MEMBER)));
    fake.reset();

    // On the branch, on top of the other machine's commit, which it keeps.
    EXPECT_EQ(trimmed_out(wt, {"symbolic-ref", "HEAD"}), "refs/heads/a-vintu");
    EXPECT_EQ(trimmed_out(wt, {"rev-parse", "a-vintu^"}), to);
    EXPECT_EQ(trimmed_out(wt, {"show", "a-vintu:a.md"}), "mine");
    EXPECT_EQ(trimmed_out(wt, {"show", "a-vintu:theirs.md"}), "t");
    EXPECT_FALSE(fs::exists(wt / "theirs.md")) << "the worktree was brought along after all";

    // The next sync settles it: the worktree gets the other machine's file, and nothing is left
    // to say. The commit's own sync failed on the journal, the agent's own failure, so the
    // agent's retry window is passed over.
    EXPECT_EQ(tool.settings().consecutive_failures, 0u);
    EXPECT_EQ(status_json(tool)
                  .at(std::string(cli::AGENTS_JSON_MEMBER))
                  .at("vintu")
                  .at("consecutive_failures"),
              1);
    ASSERT_EQ(tool.run({"sync", "resume"}).exit_code, 0);
    const auto synced = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_EQ(platform::read_file(wt / "theirs.md").value_or("<missing>"), "t\n");
    EXPECT_EQ(platform::read_file(wt / "a.md").value_or("<missing>"), "mine\n");
    EXPECT_EQ(trimmed_out(wt, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(has_line(status_words(tool), unsettled_line));
    EXPECT_EQ(unsettled_in_json(), false);
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    EXPECT_EQ(trimmed_out(remote.dir.path(), {"rev-parse", "a-vintu"}),
              trimmed_out(wt, {"rev-parse", "a-vintu"}));
}

#ifndef _WIN32  // signals, process groups and shell scripts as fake git and ssh
// ---------------------------------------------------------------------------------------------
// Interruptions: Ctrl-C, SIGTERM, SIGHUP and SIGKILL of a vell whose git hangs

// From the signal to vell's end, or to the end of the git it started: a person who pressed
// Ctrl-C waits a second or two at most, where the hanging git would hold vell for its 30 s.
constexpr auto PROMPT_END = 2s;

// A git whose "fetch" writes its own process id and its parent's (vell's), then hangs as a plain
// long-running process: the shell becomes a sleep of the same id, in the process group vell
// started git in. Builtins only before that: a child of the shell's, killed with it, would stay a
// zombie where nobody reaps orphans, and count as a process left in the group. Everything else is
// the real git.
constexpr const char* HANGING_FETCH =
    "case \" $* \" in *\" fetch \"*)\n"
    "  echo \"$$ $PPID\" > \"$LOG.pids\"; exec sleep 30;;\n"
    "esac\n"
    "exec \"$REAL_GIT\" \"$@\"\n";

fs::path pids_file(const FakeGit& fake) {
    return fake.log_path().string() + ".pids";
}

// A tool with sync on against a bare remote and the agent "vintu" provisioned.
void prepare_sync(const Tool& tool, const std::string& url) {
    ASSERT_EQ(tool.run({"sync", "enable", url}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
}

struct SignalCase {
    const char* name;
    int signal;
    int times;  // sent back to back: a second Ctrl-C while vell unwinds
    int exit_status;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.name;
}

class InterruptedSyncPull : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptedSyncPull, StopsItsGitAtOnceExitsWithTheSignalsStatusAndRecordsNothing) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const auto& c = GetParam();
    const Tool tool;
    const BareRemote remote;
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, text_of(remote.dir.path())));
    const FakeGit fake(HANGING_FETCH);

    platform::ProcessResult result;
    std::thread runner([&] { result = tool.run({"sync-pull", "--agent", "vintu"}); });
    const auto pids = wait_for_numbers(pids_file(fake), RUN_LIMIT * limit_stretch());
    const auto sent = std::chrono::steady_clock::now();
    if (pids && pids->size() == 2) {
        for (int i = 0; i < c.times; ++i) ::kill(static_cast<pid_t>((*pids)[1]), c.signal);
    }
    runner.join();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(pids && pids->size() == 2) << "git fetch never ran: " << result.err;

    // Ended by its own hand after the signal, not by the signal's default action.
    EXPECT_FALSE(result.signal.has_value());
    EXPECT_EQ(result.exit_code, c.exit_status) << result.out << result.err;
    EXPECT_LT(took, PROMPT_END * limit_stretch());
    // git and everything in its group were killed and reaped before vell ended.
    EXPECT_TRUE(group_is_empty((*pids)[0]));
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    // The user stopped it; the remote did not fail: no count, no retry window.
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptedSyncPull,
                         ::testing::Values(SignalCase{"Sigint", SIGINT, 1, 130},
                                           SignalCase{"SigintTwice", SIGINT, 2, 130},
                                           SignalCase{"Sigterm", SIGTERM, 1, 143},
                                           SignalCase{"Sighup", SIGHUP, 1, 129}),
                         [](const testing::TestParamInfo<SignalCase>& param_info) {
                             return param_info.param.name;
                         });

// A commit stopped while its git holds the worktree's index lock: the lock that git leaves goes
// with it, so the next commit works at once instead of failing for a minute.
TEST(Interrupt, StoppedCommitLeavesNoIndexLockBehind) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    ASSERT_TRUE(platform::write_file(w / "a.md", "a\n").has_value());
    const auto asked =
        git_in(w, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"}).out;
    const fs::path lock = asked.substr(0, asked.find('\n'));
    ASSERT_FALSE(fs::exists(lock));

    platform::ProcessResult result;
    {
        const FakeGit fake(
            "case \" $* \" in *\" add \"*)\n"
            "  : > '" +
            lock.string() +
            "'; echo \"$$ $PPID\" > \"$LOG.pids\"; exec sleep 30;;\n"
            "esac\n"
            "exec \"$REAL_GIT\" \"$@\"\n");
        std::thread runner([&] { result = tool.run({"commit", "vintu", "a.md"}); });
        const auto pids = wait_for_numbers(pids_file(fake), RUN_LIMIT * limit_stretch());
        if (pids && pids->size() == 2) ::kill(static_cast<pid_t>((*pids)[1]), SIGINT);
        runner.join();
        ASSERT_TRUE(pids && pids->size() == 2) << "git add never ran: " << result.err;
    }
    EXPECT_EQ(result.exit_code, 130) << result.err;
    EXPECT_NE(result.err.find("git interrupted"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(lock));
    const auto again = tool.run({"commit", "vintu", "a.md"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
}

#ifdef __linux__  // the parent-death signal, and /proc to see a process's handlers
// SIGKILL leaves vell no chance to clean up: the git it waited for, and the transport helper
// git started, end with it instead of running on with nobody to wait for them.
TEST(Interrupt, SigkilledSyncPullTakesItsGitAndTheTransportAlong) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    // A plain git whose fetch goes to an ssh that never answers: it reads what git sends until
    // git goes away, as ssh relays git's side to the server.
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, "ssh://vell.invalid/agents.git"));
    const FakeGit fake(
        "case \" $* \" in *\" fetch \"*)\n"
        "  echo \"$$ $PPID\" > \"$LOG.pids\";;\n"
        "esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n");
    const TempDir ssh_dir;
    const auto ssh = ssh_dir / "ssh";
    write_text(ssh,
               "#!/bin/sh\n"
               "echo $$ > \"$0.pid\"\n"
               "exec cat > /dev/null\n");
    fs::permissions(ssh, fs::perms::owner_all);

    for (const bool through_ssh : {false, true}) {
        SCOPED_TRACE(through_ssh ? "git fetch over ssh" : "git hanging itself");
        std::optional<FakeGit> hanging;
        auto command = tool.command({"sync-pull", "--agent", "vintu"});
        if (through_ssh) {
            command.env.emplace_back("GIT_SSH", ssh.string());
        } else {
            hanging.emplace(HANGING_FETCH);
        }
        const auto& watched = hanging ? *hanging : fake;
        platform::ProcessResult result;
        std::thread runner([&] { result = tool.run_child(command); });
        const auto pids = wait_for_numbers(pids_file(watched), RUN_LIMIT * limit_stretch());
        const auto helper =
            through_ssh ? wait_for_numbers(ssh.string() + ".pid", RUN_LIMIT * limit_stretch())
                        : std::optional<std::vector<long>>(std::vector<long>{});
        if (pids && pids->size() == 2) ::kill(static_cast<pid_t>((*pids)[1]), SIGKILL);
        runner.join();
        ASSERT_TRUE(pids && pids->size() == 2) << "git fetch never ran: " << result.err;
        ASSERT_TRUE(helper.has_value()) << "ssh never ran: " << result.err;
        EXPECT_EQ(result.signal, SIGKILL);

        EXPECT_TRUE(process_ends_within((*pids)[0], PROMPT_END * limit_stretch()))
            << "git runs on after vell was killed";
        for (const long pid : *helper) {
            EXPECT_TRUE(process_ends_within(pid, PROMPT_END * limit_stretch()))
                << "the transport helper runs on after vell and git were killed";
        }
        std::error_code ignored;
        fs::remove(pids_file(watched), ignored);
    }
}

// Whether the process catches `signal` itself, as the kernel lists it.
bool catches(long pid, int signal) {
    const auto status = platform::read_file(fs::path("/proc") / std::to_string(pid) / "status");
    if (!status) return false;
    const auto at = status->find("\nSigCgt:\t");
    if (at == std::string::npos) return false;
    const auto mask = std::stoull(status->substr(at + 9, 16), nullptr, 16);
    return ((mask >> (signal - 1)) & 1u) != 0;
}

// The hook's command answers 0 and says nothing, also when it is told to stop while it waits
// for the assistant's event.
TEST(Interrupt, HookPromptStillExitsZeroSilently) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const Tool tool;
        const auto pid_file = tool.dir / "hook.pid";
        auto hook = tool.command({});
        // The shell notes the id that vell keeps once it replaces the shell.
        hook.args = {"-c", "echo $$ > \"$1\"; exec \"$0\" hook-prompt", hook.program,
                     pid_file.string()};
        hook.program = "/bin/sh";
        hook.stdin_mode = platform::StdinMode::HeldOpen;
        platform::ProcessResult result;
        std::thread runner([&] { result = tool.run_child(hook); });
        const auto pid = wait_for_numbers(pid_file, RUN_LIMIT * limit_stretch());
        // Sent once vell itself handles it, not to the shell before it (a shell run with -c
        // catches SIGINT itself) or to a vell still starting up.
        const auto vell_image = fs::canonical(hook.args[2]);
        const auto vell_catches = [&] {
            std::error_code error;
            const auto image =
                fs::read_symlink(fs::path("/proc") / std::to_string(pid->front()) / "exe", error);
            return !error && image == vell_image && catches(pid->front(), signal);
        };
        const auto until = std::chrono::steady_clock::now() + RUN_LIMIT * limit_stretch();
        while (pid && !vell_catches() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        const bool caught = pid && vell_catches();
        if (pid) ::kill(static_cast<pid_t>(pid->front()), signal);
        runner.join();
        ASSERT_TRUE(caught) << "vell never took over the signal";
        EXPECT_FALSE(result.signal.has_value());
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}
#endif
#endif

#ifndef _WIN32  // shell scripts as fake git; a pseudo-terminal
// ---------------------------------------------------------------------------------------------
// Text from git or a server reaches a person's terminal escaped, and long work shows itself there

// A server whose error text sets the terminal's title and clears its screen, for every fetch,
// listing and commit; everything else is the real git.
constexpr const char* HOSTILE_ERRORS =
    "case \" $* \" in *\" fetch \"*|*\" ls-remote \"*|*\" commit \"*)\n"
    "  printf 'fatal: \\033]0;owned\\007\\033[2Jboom\\n' >&2; exit 128;;\n"
    "esac\n"
    "exec \"$REAL_GIT\" \"$@\"\n";

TEST(ControlCharacters, AreEscapedInStatusInSyncPullAndInErrorLines) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, text_of(remote.dir.path())));
    const FakeGit fake(HOSTILE_ERRORS);
    const std::string escaped = "fatal: \\u001b]0;owned\\u0007\\u001b[2Jboom";

    const auto pulled = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(pulled.exit_code, 1);
    EXPECT_EQ(vell_lines(pulled.err),
              std::vector<std::string>{"vell: " + std::string(cli::SYNC_FAILED_TEXT) +
                                       "fetch failed: " + escaped})
        << pulled.err;
    EXPECT_NE(pulled.out.find(escaped), std::string::npos) << pulled.out;

    const auto status = tool.run({"sync", "status"});
    const auto json = tool.run({"sync", "status", "--json"});
    EXPECT_NE(status.out.find(cli::LAST_FAILURE_WORDS), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(escaped), std::string::npos) << status.out;
    EXPECT_NE(json.out.find(escaped), std::string::npos) << json.out;

    ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "a.md", "a\n").has_value());
    const auto committed = tool.run({"commit", "vintu", "a.md"});
    EXPECT_EQ(committed.exit_code, 1);
    EXPECT_NE(last_line(committed.err).find("\\u001b[2Jboom"), std::string::npos) << committed.err;

    for (const auto* result : {&pulled, &status, &json, &committed}) {
        EXPECT_EQ(result->out.find('\x1b'), std::string::npos) << result->out;
        EXPECT_EQ(result->err.find('\x1b'), std::string::npos) << result->err;
        EXPECT_EQ(result->out.find('\x07'), std::string::npos) << result->out;
        EXPECT_EQ(result->err.find('\x07'), std::string::npos) << result->err;
    }
}

// A fetch that waits for the file "$LOG.go" before it runs.
constexpr const char* FETCH_WAITS_FOR_GO =
    "case \" $* \" in *\" fetch \"*)\n"
    "  while [ ! -e \"$LOG.go\" ]; do sleep 0.05; done;;\n"
    "esac\n"
    "exec \"$REAL_GIT\" \"$@\"\n";

// A fetch that takes three seconds, longer than a command runs before it shows progress.
constexpr const char* SLOW_FETCH =
    "case \" $* \" in *\" fetch \"*) sleep 3;; esac\n"
    "exec \"$REAL_GIT\" \"$@\"\n";

// Into a pipe, as the hooks and scripts read it, a long sync writes no progress line.
TEST(Progress, NothingIsWrittenWhereStandardErrorIsNoTerminal) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, text_of(remote.dir.path())));
    const FakeGit fake(SLOW_FETCH);
    const auto result = tool.run({"sync-pull", "--agent", "vintu"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    EXPECT_EQ(result.err, "");
}

// What vell writes on a terminal given as its standard error while it runs `args`, until it
// ends: the fetch waits for the file "$LOG.go", which the test writes once it saw `seen_first`.
struct TerminalRun {
    platform::ProcessResult result;
    std::string seen;
};

TerminalRun run_on_terminal(const Tool& tool, const FakeGit& fake,
                            const std::vector<std::string>& args, const std::string& seen_first) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    if (master < 0) return run;
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    // Held open by the test too, so that reading the other side never ends before vell opens it.
    const int keep_open = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(keep_open, 0);

    auto child = tool.command({});
    const std::string vell_program = child.program;
    child.program = "/bin/sh";
    child.args = {"-c", "t=$1; shift; exec \"$0\" \"$@\" 2>\"$t\"", vell_program, terminal};
    child.args.insert(child.args.end(), args.begin(), args.end());
    std::atomic<bool> done = false;
    std::thread runner([&] {
        run.result = tool.run_child(child);
        done = true;
    });
    const auto read_what_is_there = [&](int wait_ms) {
        pollfd ready{master, POLLIN, 0};
        while (::poll(&ready, 1, wait_ms) == 1 && (ready.revents & POLLIN) != 0) {
            char buffer[512];
            const auto got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            run.seen.append(buffer, static_cast<std::size_t>(got));
            wait_ms = 0;
        }
    };
    while (!done && run.seen.find(seen_first) == std::string::npos) read_what_is_there(100);
    EXPECT_TRUE(platform::write_file(fake.log_path().string() + ".go", "").has_value());
    runner.join();
    read_what_is_there(0);
    ::close(keep_open);
    ::close(master);
    return run;
}

// On a terminal the long sync shows the agent, the step, its seconds and its limit, and that
// Ctrl-C is safe, on one line rewritten in place, and erases it before the command ends.
TEST(Progress, ATerminalSeesOneUpdatingLineThatIsErasedAtTheEnd) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, text_of(remote.dir.path())));
    const FakeGit fake(FETCH_WAITS_FOR_GO);
    const std::string line_start = "\rvell: agent vintu: fetch, ";
    const auto [result, seen] =
        run_on_terminal(tool, fake, {"sync-pull", "--agent", "vintu"}, line_start);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    const auto first = seen.find(line_start);
    ASSERT_NE(first, std::string::npos) << testing::PrintToString(seen);
    // Not before the command ran about two seconds, and the fetch's own seconds, within its
    // limit: the step's, as nothing grew it.
    const auto step = std::chrono::ceil<std::chrono::seconds>(git::in_force(git::LIMIT_SYNC_STEP));
    const auto seconds = std::stoi(seen.substr(first + line_start.size()));
    EXPECT_GE(seconds, 1) << testing::PrintToString(seen);
    EXPECT_LE(seconds, step.count()) << testing::PrintToString(seen);
    EXPECT_NE(seen.find(" s of at most " + std::to_string(step.count()) + " s" +
                        std::string(cli::PROGRESS_INTERRUPT_WORDS)),
              std::string::npos)
        << testing::PrintToString(seen);
    // Rewritten in place (no line breaks), then erased: spaces over it, the cursor back at the
    // line's start.
    EXPECT_EQ(seen.find('\n'), std::string::npos) << testing::PrintToString(seen);
    const auto last = seen.rfind('\r', seen.size() - 2);
    ASSERT_NE(last, std::string::npos);
    EXPECT_TRUE(seen.ends_with("\r")) << testing::PrintToString(seen);
    EXPECT_EQ(seen.substr(last + 1, seen.size() - last - 2).find_first_not_of(' '),
              std::string::npos)
        << testing::PrintToString(seen);
}

// A fetch limit grown against a slow remote is the one a sync-pull's fetch waits for, and the
// progress line says it; a commit's fetch keeps the step's limit.
TEST(Progress, TheLineSaysTheGrownLimitOfASyncPullsFetch) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, text_of(remote.dir.path())));
    auto settings = tool.settings();
    settings.fetch_limit_ms = 120000;
    ASSERT_NO_FATAL_FAILURE(
        tool.write_settings(vellery::render_settings_text(std::nullopt, settings)));
    // The step's limit as the spawned vell has it (stretched like this process's).
    const auto step = std::chrono::ceil<std::chrono::seconds>(git::in_force(git::LIMIT_SYNC_STEP));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string limit;
    } cases[] = {
        {"sync-pull",
         {"sync-pull", "--agent", "vintu"},
         std::to_string(std::max<long long>(120, step.count())) + " s"},
        {"commit", {"commit", "vintu", "-m", "a", "a.md"}, std::to_string(step.count()) + " s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            platform::write_file(tool.worktree("vintu") / "a.md", std::string(c.name)).has_value());
        const FakeGit fake(FETCH_WAITS_FOR_GO);
        const std::string words = " s of at most " + c.limit;
        const auto [result, seen] = run_on_terminal(tool, fake, c.args, words);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(seen.find("\rvell: agent vintu: fetch, "), std::string::npos)
            << testing::PrintToString(seen);
        EXPECT_NE(seen.find(words + std::string(cli::PROGRESS_INTERRUPT_WORDS)), std::string::npos)
            << testing::PrintToString(seen);
    }
}

// Resume says what it does, and no more: it runs nothing, the next commit or sync-pull tries at
// once. It ends the windows and sets a grown fetch limit back.
TEST(SyncResume, SaysTheNextSyncTriesAtOnceAndSetsAGrownFetchLimitBack) {
    const Tool tool;
    ASSERT_NO_FATAL_FAILURE(tool.write_settings(
        R"({"sync":{"state":"enabled","remote_url":"https://u:tok@h/r.git",)"
        R"("consecutive_failures":3,"last_failure_ts":"2027-01-01T00:00:00Z",)"
        R"("last_failure_reason":"timeout","last_failure_detail":"fetch timed out after 120 s",)"
        R"("next_retry_after_ts":"9999-01-01T00:00:00Z","fetch_limit_ms":240000}})"));
    const auto before = tool.run({"sync", "status"});
    EXPECT_NE(before.out.find(std::string(cli::FETCH_LIMIT_WORDS) + "4 min for this remote"),
              std::string::npos)
        << before.out;
    const auto resumed = tool.run({"sync", "resume"});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "sync resumed with remote https://***@h/r.git" +
                               std::string(cli::RESUMED_WORDS) + "\n");
    EXPECT_EQ(resumed.out.find("now"), std::string::npos) << resumed.out;
    const auto after = tool.settings();
    EXPECT_TRUE(no_failure_recorded(after));
    EXPECT_FALSE(after.fetch_limit_ms.has_value()) << tool.settings_text().value_or("");
    EXPECT_FALSE(after.last_failure_detail.has_value());
    const auto status = tool.run({"sync", "status"});
    EXPECT_EQ(status.out.find(cli::FETCH_LIMIT_WORDS), std::string::npos) << status.out;
    EXPECT_TRUE(status.out.starts_with("Sync is on: ")) << status.out;
}
#endif

// With sync off, sync-pull says that nothing ran, and a failure recorded before sync was turned
// off does not make it fail.
TEST(SyncPull, WithSyncOffSaysNothingRanAndExitsZero) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const struct {
        const char* name;
        std::string settings;
    } cases[] = {
        {"never turned on", ""},
        {"disabled after a failure",
         R"({"sync":{"state":"declined","remote_url":"/r.git","consecutive_failures":2,)"
         R"("last_failure_ts":"2027-01-01T00:00:00Z","last_failure_reason":"timeout"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
        if (!c.settings.empty()) {
            ASSERT_NO_FATAL_FAILURE(tool.write_settings(c.settings));
        }
        const auto record = tool.settings_text();
        const auto pulled = tool.run({"sync-pull", "--agent", "vintu"});
        EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
        EXPECT_TRUE(pulled.out.starts_with(std::string(cli::SYNC_OFF_NOTHING_RAN) + "\n" +
                                           std::string(cli::SYNC_OFF_WORDS)))
            << pulled.out;
        EXPECT_EQ(pulled.err, "");
        EXPECT_EQ(tool.settings_text(), record);
    }
}
// ---------------------------------------------------------------------------------------------
// the user's git settings

// "safe.bareRepository=explicit" in the user's global config (a common hardening) refuses every
// bare repository git finds by looking around it, and the store's seed is one. Every command
// that works on the seed still works, one after the other in one home, and the user's file is
// left as it was.
TEST(UsersGitConfig, SafeBareRepositoryExplicitLeavesEveryStoreCommandWorking) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    const auto users = tool.dir / "users-gitconfig";
    const std::string users_text = "[safe]\n\tbareRepository = explicit\n";
    ASSERT_TRUE(platform::write_file(users, users_text).has_value());
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    const auto seed = tool.kiv() / "psyches" / "tracked" / "seed";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> before;
        std::string shows;  // in standard output
        // Standard error: nothing, the commit's stamp included (the tool's directory is no
        // project, which git answers, and which is no cause for a warning).
        std::string says = "";
    };
    const Case cases[] = {
        {"worktree", {"worktree", "vintu"}, [] {}, text_of(w) + "\n"},
        {"commit, and the sync after it",
         {"commit", "vintu", "-m", "one", "one.md"},
         [&] { ASSERT_TRUE(platform::write_file(w / "one.md", "one\n").has_value()); },
         ""},
        {"sync-pull", {"sync-pull", "--agent", "vintu"}, [] {}, "Sync is on: "},
        {"migrate", {"migrate"}, [] {}, ""},
        {"sync status, listing work kept aside",
         {"sync", "status"},
         [&] {
             ASSERT_EQ(
                 git_in(seed, {"update-ref", "refs/vell/kept/a-vintu/1", "a-vintu"}).exit_code, 0);
         },
         "(see it with: git --git-dir=\"" + vellery::display_path(seed) +
             "\" show refs/vell/kept/a-vintu/1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        auto child = tool.command(c.args);
        child.env.emplace_back("GIT_CONFIG_GLOBAL", text_of(users));
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, c.says);
        EXPECT_NE(result.out.find(c.shows), std::string::npos) << result.out;
    }
    // The command the status suggests for kept work works under the user's setting as well.
    platform::ProcessRequest shown;
    shown.program = "git";
    shown.args = {"--git-dir=" + text_of(seed), "show", "-s", "refs/vell/kept/a-vintu/1"};
    shown.env = {{"GIT_CONFIG_GLOBAL", text_of(users)}};
    shown.limit = RUN_LIMIT * test::limit_stretch();
    const auto kept = platform::run_process(shown);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->exit_code, 0) << kept->err;
    EXPECT_TRUE(remote.has_branch("a-vintu"));
    EXPECT_EQ(git_in(w, {"log", "-1", "--format=%s", "a-vintu"}).out, "one\n");
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
    EXPECT_EQ(platform::read_file(users).value_or(""), users_text);
}

#ifndef _WIN32  // the project's programs are shell scripts
// The stamp reads the caller's project with that project's own config, and nothing that config
// names runs for it: a signature shown by "log" (its verifier run on a signed HEAD) or a
// file-system monitor. The stamp still says what the project holds.
TEST(UsersGitConfig, TheStampRunsNoProgramOfTheCallersProject) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;  // "%s": the program
        std::string signature;
    };
    const Case cases[] = {
        {"a gpg verifier",
         {{"log.showSignature", "true"}, {"gpg.program", "%s"}},
         "-----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----"},
        {"an x509 verifier",
         {{"log.showSignature", "true"}, {"gpg.x509.program", "%s"}},
         "-----BEGIN SIGNED MESSAGE-----\n MIIB\n -----END SIGNED MESSAGE-----"},
        {"a file-system monitor",
         {{"core.fsmonitor", "%s"}},
         "-----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        const auto provisioned = tool.run({"worktree", "vintu"});
        ASSERT_EQ(provisioned.exit_code, 0) << provisioned.err;
        const auto project = tool.dir / "users-project";
        fs::create_directories(project);
        ASSERT_EQ(git_in(project, {"init", "-q", "-b", "work"}).exit_code, 0);
        const auto marker = tool.dir / "ran";
        const auto program = tool.dir / "users-program";
        ASSERT_TRUE(platform::write_file(program, "#!/bin/sh\n: > '" + text_of(marker) + "'\n")
                        .has_value());
        fs::permissions(program, fs::perms::owner_all);
        for (const auto& [name, value] : c.settings) {
            const auto set = value == "%s" ? text_of(program) : value;
            ASSERT_EQ(git_in(project, {"config", name, set}).exit_code, 0);
        }
        // A HEAD that carries a signature: "log" would hand it to the verifier.
        const auto tree = git_in(project, {"hash-object", "-w", "-t", "tree", "--stdin"});
        ASSERT_EQ(tree.exit_code, 0);
        const std::string commit_text =
            "tree " + tree.out.substr(0, tree.out.find('\n')) +
            "\nauthor u <u@example.invalid> 1700000000 +0000"
            "\ncommitter u <u@example.invalid> 1700000000 +0000\ngpgsig " +
            c.signature + "\n\nsigned work\n";
        const auto commit_file = tool.dir / "signed-commit";
        ASSERT_TRUE(platform::write_file(commit_file, commit_text).has_value());
        auto made =
            git_in(project, {"hash-object", "-w", "-t", "commit", "--", text_of(commit_file)});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto head = made.out.substr(0, made.out.find('\n'));
        ASSERT_EQ(git_in(project, {"update-ref", "refs/heads/work", head}).exit_code, 0);

        ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "one.md", "one\n").has_value());
        auto child = tool.command({"commit", "vintu", "-m", "one", "one.md"});
        child.working_dir = project;
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_FALSE(fs::exists(marker)) << "the project's program ran";
        const auto body = git_in(tool.worktree("vintu"), {"log", "-1", "--format=%b"});
        EXPECT_NE(body.out.find("\nProject: users-project\nBranch: work\nHead-SHA: " + head +
                                "\nHead-Subject: signed work"),
                  std::string::npos)
            << body.out;
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// no git

// Without git on PATH the commands that need it say so in one line and fail, before anything
// else is tried; the hooks stay silent and answer 0; a command that needs no git still works;
// and nothing is recorded against the remote, whose sync was never tried.
TEST(NoGit, CommandsThatNeedGitSaySoInOneLineAndTheRecordStaysAsItWas) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_EQ(tool.run({"sync", "enable", text_of(remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "one.md", "one\n").has_value());
    const auto record = tool.settings_text();
    ASSERT_TRUE(record.has_value());
    const TempDir no_git;

    const std::string not_found = "vell: " + std::string(cli::GIT_NOT_FOUND_TEXT) + "\n";
    EXPECT_EQ(not_found, "vell: git not found on PATH\n");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {{"worktree", "vintu"}, 1, not_found},
        {{"worktree", "nobody-yet"}, 1, not_found},
        {{"commit", "vintu", "-m", "one", "one.md"}, 1, not_found},
        {{"migrate"}, 1, not_found},
        {{"sync-pull", "--agent", "vintu"}, 1, not_found},
        // A call that is wrong is told so first, git or not.
        {{"commit", "vintu"}, 2, ""},
        {{"hook-prompt"}, 0, ""},
        {{"sync-pull-async", "--agent", "vintu"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto child = tool.command(c.args);
        child.env.emplace_back("PATH", text_of(no_git.path()));
        const auto result = tool.run_child(child);
        EXPECT_EQ(result.exit_code, c.exit_code);
        if (c.exit_code == 2) {
            EXPECT_TRUE(result.err.starts_with("vell: no files to commit\n")) << result.err;
        } else {
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.out, "");
        }
        EXPECT_EQ(tool.settings_text(), record);
    }

    auto status = tool.command({"sync", "status"});
    status.env.emplace_back("PATH", text_of(no_git.path()));
    const auto shown = tool.run_child(status);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.err.find(cli::GIT_NOT_FOUND_TEXT), std::string::npos) << shown.err;
    EXPECT_FALSE(fs::exists(tool.worktree("nobody-yet")));
}

// ---------------------------------------------------------------------------------------------
// records and paths

// The tool with the fixtures' limit, far above what any of these commands needs and far below a
// hang: a command that waits on a pipe is cut off there and fails the test.
platform::ProcessResult run_bounded(const Tool& tool, std::vector<std::string> args,
                                    std::string_view input = {}) {
    auto child = tool.command(std::move(args));
    child.limit = TOOL_LIMIT * test::limit_stretch();
    child.stdin_mode = platform::StdinMode::Bytes;
    child.stdin_bytes = std::string(input);
    return tool.run_child(child);
}

// A settings.json that is no regular file, as a stalled mount behaves (a pipe), or a device or a
// directory: every command is done with it at once, the hooks silently, the others saying what
// it is, and the entry is left as it was.
TEST(Records, ASettingsFileThatIsNoRegularFileIsRefusedAtOnce) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no named pipes or device files to put in a home";
#else
    struct Kind {
        const char* name;
        std::function<bool(const fs::path&)> make;
    };
    const Kind kinds[] = {
        {"named pipe", [](const fs::path& at) { return test::make_named_pipe(at); }},
        {"directory", [](const fs::path& at) { return fs::create_directory(at); }},
        // Not a link to a device: a regression would then replace the system's own device file
        // (run as root), for every program on the machine. The platform tests read one instead.
        {"link to a named pipe elsewhere",
         [](const fs::path& at) {
             const auto pipe = at.parent_path().parent_path() / "elsewhere-pipe";
             std::error_code error;
             fs::create_symlink(pipe, at, error);
             return !error && test::make_named_pipe(pipe);
         }},
    };
    constexpr std::string_view NOT_REGULAR = "not a regular file but ";
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const Tool tool;
        const BareRemote remote;
        ASSERT_NO_FATAL_FAILURE(write_assistant_settings(tool.root));
        ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
        ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "notes.md", "x\n").has_value());
        ASSERT_TRUE(kind.make(tool.settings_file()));
        const auto type = fs::symlink_status(tool.settings_file()).type();

        const auto prompt = run_bounded(tool, {"hook-prompt"},
                                        R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})");
        EXPECT_EQ(prompt.exit_code, 0);
        EXPECT_EQ(prompt.out + prompt.err, "");
        const auto trigger = run_bounded(tool, {"sync-pull-async", "--agent", "vintu"});
        EXPECT_EQ(trigger.exit_code, 0);
        EXPECT_EQ(trigger.out + trigger.err, "");

        const auto status = run_bounded(tool, {"sync", "status"});
        EXPECT_EQ(status.exit_code, 1);
        EXPECT_NE(status.out.find(NOT_REGULAR), std::string::npos) << status.out;
        const auto json = run_bounded(tool, {"sync", "status", "--json"});
        EXPECT_EQ(json.exit_code, 1);
        const auto record = nlohmann::ordered_json::parse(json.out, nullptr, false);
        ASSERT_TRUE(record.is_object()) << json.out;
        EXPECT_NE(record.value(std::string(cli::SETTINGS_ERROR_JSON_MEMBER), "").find(NOT_REGULAR),
                  std::string::npos)
            << json.out;
        const auto pulled = run_bounded(tool, {"sync-pull", "--agent", "vintu"});
        EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
        EXPECT_TRUE(pulled.out.starts_with(std::string(cli::SYNC_OFF_NOTHING_RAN) + "\n"))
            << pulled.out;
        EXPECT_NE(pulled.out.find(NOT_REGULAR), std::string::npos) << pulled.out;
        EXPECT_NE(pulled.out.find("no 'vell sync' change is made while it is there"),
                  std::string::npos)
            << pulled.out;
        const auto enabled = run_bounded(tool, {"sync", "enable", text_of(remote.dir.path())});
        EXPECT_EQ(enabled.exit_code, 1);
        EXPECT_NE(enabled.err.find(NOT_REGULAR), std::string::npos) << enabled.err;
        const auto committed = run_bounded(tool, {"commit", "vintu", "-m", "x", "notes.md"});
        EXPECT_EQ(committed.exit_code, 0) << committed.err;
        EXPECT_NE(committed.err.find("sync skipped: "), std::string::npos) << committed.err;
        EXPECT_NE(committed.err.find(NOT_REGULAR), std::string::npos) << committed.err;

        EXPECT_EQ(fs::symlink_status(tool.settings_file()).type(), type);
        EXPECT_FALSE(remote.has_branch("a-vintu"));
    }
#endif
}

// Two homes, the second's agents directory a link to the first's: the second home neither
// commits into the first home's store nor wires or pushes its worktree, and says which stores.
TEST(Records, AHomeWhoseAgentsAreAnotherHomesIsRefusedAndNothingMoves) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool first;
    const Tool second;
    const BareRemote first_remote;
    const BareRemote second_remote;
    ASSERT_EQ(first.run({"sync", "enable", text_of(first_remote.dir.path())}).exit_code, 0);
    ASSERT_EQ(first.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(first.worktree("vintu") / "notes.md", "first\n").has_value());
    ASSERT_EQ(first.run({"commit", "vintu", "-m", "first", "notes.md"}).exit_code, 0);
    const auto seed = first.kiv() / "psyches" / "tracked" / "seed";
    const auto head = git_in(seed, {"rev-parse", "refs/heads/a-vintu"}).out;
    const auto origin = git_in(first.worktree("vintu"), {"remote", "get-url", "origin"}).out;

    ASSERT_EQ(second.run({"migrate"}).exit_code, 0);
    const auto agents = second.kiv() / "psyches" / "tracked" / "agents";
    fs::remove_all(agents);
    std::error_code error;
    fs::create_directory_symlink(first.kiv() / "psyches" / "tracked" / "agents", agents, error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    ASSERT_EQ(second.run({"sync", "enable", text_of(second_remote.dir.path())}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(agents / "vintu" / "notes.md", "second\n").has_value());

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"commit", "vintu", "-m", "second", "notes.md"}, {"sync-pull", "--agent", "vintu"}}) {
        SCOPED_TRACE(args.front());
        const auto refused = second.run(args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(vellery::display_path(fs::canonical(seed))), std::string::npos)
            << refused.err;
        EXPECT_NE(
            refused.err.find(vellery::display_path(second.kiv() / "psyches" / "tracked" / "seed")),
            std::string::npos)
            << refused.err;
    }
    EXPECT_EQ(git_in(seed, {"rev-parse", "refs/heads/a-vintu"}).out, head);
    EXPECT_EQ(git_in(first.worktree("vintu"), {"remote", "get-url", "origin"}).out, origin);
    EXPECT_FALSE(second_remote.has_branch("a-vintu"));
}

// A legacy agent record that is a named pipe does not hold up the migration that would read it.
TEST(Records, ALegacyRecordThatIsANamedPipeIsNotWaitedOn) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const auto tracked = tool.kiv() / "psyches" / "tracked";
    fs::create_directories(tracked);
    ASSERT_TRUE(platform::write_file(tracked / "vintu.md", "context\n").has_value());
    fs::create_directories(tool.kiv() / "vellery" / "vintu");
    if (!test::make_named_pipe(tool.kiv() / "vellery" / "vintu" / "info.json")) {
        GTEST_SKIP() << "no named pipes here";
    }
    const auto migrated = run_bounded(tool, {"migrate"});
    EXPECT_EQ(migrated.exit_code, 0) << migrated.err;
    EXPECT_NE(migrated.err.find("not read: not a regular file but a named pipe (FIFO)"),
              std::string::npos)
        << migrated.err;
    EXPECT_EQ(git_in(tool.worktree("vintu"), {"show", "HEAD:live_context.md"}).out, "context\n");
}

// Settings kept in a dotfiles repository: a link to a file that holds a JSON object is read and
// written through, and stays a link; a link to anything else is refused, and neither the link
// nor its target changes.
TEST(Records, ASettingsLinkIsFollowedOnlyToAJsonObject) {
    const struct {
        const char* name;
        std::string bytes;
        bool followed;
    } cases[] = {
        {"a JSON object", R"({"theme": "dark"})", true},
        {"a system file", "root:x:0:0:root:/root:/bin/sh\n", false},
        {"a JSON array", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        const BareRemote remote;
        const auto target = tool.dir / "dotfiles" / "kiv-settings";
        fs::create_directories(target.parent_path());
        ASSERT_TRUE(platform::write_file(target, c.bytes).has_value());
        fs::create_directories(tool.kiv());
        std::error_code error;
        fs::create_symlink(target, tool.settings_file(), error);
        if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();

        const auto enabled = tool.run({"sync", "enable", text_of(remote.dir.path())});
        EXPECT_TRUE(fs::is_symlink(tool.settings_file()));
        EXPECT_EQ(fs::read_symlink(tool.settings_file()), target);
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(target.parent_path())) {
            beside.push_back(text_of(entry.path().filename()));
        }
        EXPECT_EQ(beside, std::vector<std::string>{"kiv-settings"});
        if (c.followed) {
            EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
            const auto written = platform::read_file(target).value_or("");
            EXPECT_NE(written.find("\"theme\": \"dark\""), std::string::npos) << written;
            const auto status = tool.run({"sync", "status", "-v"});
            EXPECT_NE(status.out.find("state: enabled\n"), std::string::npos) << status.out;
        } else {
            EXPECT_EQ(enabled.exit_code, 1);
            EXPECT_NE(enabled.err.find(vellery::SETTINGS_LINK_REFUSED_TEXT), std::string::npos)
                << enabled.err;
            EXPECT_EQ(platform::read_file(target).value_or("<gone>"), c.bytes);
        }
    }
}

// A retry time that is no timestamp neither closes the gate nor hides behind "sync is on": status
// says it was unreadable and that the next try is now.
TEST(SyncStatus, ARetryTimeThatIsNoTimestampIsSaidAndTreatedAsAbsent) {
    for (const char* text : {"later", "9", "2027-13-45T00:00:00Z"}) {
        SCOPED_TRACE(text);
        const Tool tool;
        ASSERT_NO_FATAL_FAILURE(tool.write_settings(
            std::string(R"({"sync": {"state": "enabled", "remote_url": "file:///r.git", )") +
            R"("consecutive_failures": 2, "last_failure_reason": "timeout", )" +
            R"("last_failure_ts": "2027-01-01T00:00:00Z", "next_retry_after_ts": ")" + text +
            R"("}})"));
        const auto status = tool.run({"sync", "status", "-v"});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_NE(status.out.find("next_retry_after_ts was unreadable (\"" + std::string(text) +
                                  "\"); treated as absent\n"),
                  std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("Next: the next commit or 'vell sync-pull' tries again.\n"),
                  std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("\nnext_retry_after_ts: -\n"), std::string::npos) << status.out;
    }
}

// A relative KIV_HOME would be another home in every directory: refused as "~" is, before
// anything is made; the hooks stay silent.
TEST(FatalHome, ARelativeKivHomeIsRefused) {
    const Tool tool;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"sync", "status"}, {"worktree", "vintu"}, {"hook-prompt"}}) {
        SCOPED_TRACE(args.front());
        auto child = tool.command(args);
        child.env.emplace_back("KIV_HOME", "relative-home");
        child.working_dir = tool.dir.path();
        const auto result = tool.run_child(child);
        if (args.front() == "hook-prompt") {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.out + result.err, "");
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, std::string(cli::ERROR_PREFIX) +
                                      std::string(vellery::MSG_KIV_HOME_RELATIVE) +
                                      ": \"relative-home\"\n");
        }
        EXPECT_FALSE(entry_exists(tool.dir / "relative-home"));
    }
}

// What sync enable takes as a remote, and the one look it takes at it. ssh is never reached: the
// tool's ssh fails at once.
TEST(SyncEnable, TakesOnlyRemotesGitCanReachAndSaysWhetherOneAnswers) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const struct {
        const char* given;
        const char* refusal;  // nothing: accepted and kept as given
    } cases[] = {
        {"https://127.0.0.1:9/team/agents.git", nullptr},
        {"http://[::1]:9/agents.git", nullptr},
        {"ssh://git@127.0.0.1:2222/agents.git", nullptr},
        {"git@127.0.0.1:team/agents.git", nullptr},
        {"git://127.0.0.1:9/agents.git", nullptr},
        {"file:///nowhere/agents.git", nullptr},
        {"htp://x", "git knows no scheme \"htp\""},
        {"http://[::1", "the host in brackets is not closed"},
        {"https:///agents.git", "it names no host"},
        {"ssh://host:port/agents.git", "the port is not a number"},
        {"not-a-url", "no path that exists"},
        {"./missing/agents.git", "no path that exists"},
        {":agents.git", "no host before the \":\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const Tool tool;
        auto child = tool.command({"sync", "enable", c.given});
        child.env.emplace_back("GIT_SSH_COMMAND", "false");
        child.working_dir = tool.dir.path();
        const auto result = tool.run_child(child);
        if (c.refusal) {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.err.find(std::string("vell: the remote ") + c.given + " is refused: "),
                      std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
            EXPECT_FALSE(tool.settings_text().has_value()) << "a record was written";
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(tool.settings().remote_url, c.given);
        EXPECT_EQ(tool.settings().state, vellery::SyncState::Enabled);
        // Whatever the look met is said, and nothing of it recorded.
        EXPECT_NE(result.out.find("\n" + std::string(sync::REMOTE_CHECK_PREFIX)), std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find(std::string(sync::REMOTE_CHECK_PREFIX) +
                                  std::string(sync::REACHABLE_WORDS)),
                  std::string::npos)
            << result.out;
        EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
    }
}

// A relative path is made absolute, so that every worktree reaches the same repository; the look
// says "reachable" for a repository that answers and git's own words for one that is gone.
TEST(SyncEnable, ARelativePathIsMadeAbsoluteAndTheLookSaysWhatItFound) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(git_in(tool.dir.path(), {"init", "--bare", "-q", "remote.git"}).exit_code, 0);
    auto child = tool.command({"sync", "enable", "./remote.git"});
    child.working_dir = tool.dir.path();
    const auto enabled = tool.run_child(child);
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    const auto absolute = text_of(tool.dir / "remote.git");
    EXPECT_EQ(tool.settings().remote_url, absolute);
    EXPECT_EQ(enabled.out, "sync enabled with remote " + absolute + "\n" +
                               std::string(sync::REMOTE_CHECK_PREFIX) +
                               std::string(sync::REACHABLE_WORDS) + "\n");

    // Commits of any agent reach it, from a worktree that is not where the path was typed.
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "notes.md", "x\n").has_value());
    ASSERT_EQ(tool.run({"commit", "vintu", "-m", "x", "notes.md"}).exit_code, 0);
    EXPECT_EQ(git_in(tool.dir / "remote.git", {"rev-parse", "--verify", "-q", "refs/heads/a-vintu"})
                  .exit_code,
              0);

    // A repository that went away: git's own words, sync enabled all the same, nothing recorded.
    ASSERT_TRUE(platform::remove_tree(tool.dir / "remote.git").has_value());
    // A URL, as a path that is not there is refused before any look; "file:///C:/..." on Windows.
    std::string generic = platform::path_text_lossy(tool.dir / "remote.git");
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const std::string url = "file://" + std::string(generic.starts_with('/') ? "" : "/") + generic;
    const auto gone = tool.run({"sync", "enable", url});
    EXPECT_EQ(gone.exit_code, 0) << gone.err;
    EXPECT_NE(gone.out.find(std::string(sync::REMOTE_CHECK_PREFIX) + "fatal: "), std::string::npos)
        << gone.out;
    EXPECT_EQ(tool.settings().state, vellery::SyncState::Enabled);
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

#ifndef _WIN32
// A scheme git does not speak itself is taken when its remote helper is installed.
TEST(SyncEnable, ASchemeWithAnInstalledHelperIsTaken) {
    const Tool tool;
    const auto bin = tool.dir / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(platform::write_file(bin / "git-remote-vault", "#!/bin/sh\nexit 1\n").has_value());
    fs::permissions(bin / "git-remote-vault", fs::perms::owner_all);
    auto with_helper = tool.command({"sync", "enable", "vault://team/agents"});
    with_helper.env.emplace_back("PATH",
                                 text_of(bin) + ":" + platform::env_var("PATH").value_or(""));
    EXPECT_EQ(tool.run_child(with_helper).exit_code, 0);
    EXPECT_EQ(tool.settings().remote_url, "vault://team/agents");

    const auto without = tool.run({"sync", "enable", "vault://team/other"});
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_NE(without.err.find("no git-remote-vault is installed"), std::string::npos)
        << without.err;
    EXPECT_EQ(tool.settings().remote_url, "vault://team/agents");
}
#endif

// ---------------------------------------------------------------------------------------------
// a commit as a person means it

// Every path under the store, and every ref of its seed: what a refused command must leave alone.
std::vector<std::string> store_contents(const Tool& tool) {
    std::vector<std::string> seen;
    const auto tracked = tool.kiv() / "psyches" / "tracked";
    for (const auto& entry : fs::recursive_directory_iterator(tracked)) {
        seen.push_back(text_of(fs::relative(entry.path(), tracked)));
    }
    std::sort(seen.begin(), seen.end());
    seen.push_back(git_in(tracked / "seed", {"for-each-ref", "--format=%(refname)"}).out);
    return seen;
}

// A typo in the agent's id is refused before anything exists: no worktree, no branch.
TEST(CommitAgent, AnAgentWithoutAWorktreeIsRefusedAndNothingIsCreated) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "alice"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(tool.worktree("alice") / "notes.md", "n\n").has_value());
    const auto before = store_contents(tool);

    auto child = tool.command({"commit", "alcie", "notes.md"});
    child.working_dir = tool.worktree("alice");
    const auto result = tool.run_child(child);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "vell: no agent 'alcie' (vell worktree alcie makes it)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(store_contents(tool), before);
    EXPECT_FALSE(fs::exists(tool.worktree("alcie")));
}

// A FILE is taken from the current directory where that lies inside the agent's worktree, else
// from the worktree's root; an absolute one must lie inside. One that leads outside is refused,
// named, before anything of the list is staged.
TEST(CommitPaths, FilesAreTakenAsThePersonNamesThem) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    fs::create_directories(w / "sub" / "deeper");
    const auto outside = tool.root / "elsewhere";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        fs::path cwd;
        std::vector<std::string> files;
        std::string committed;  // git's list of the commit's files; empty: refused
        std::string refused = "";
    };
    const std::string sub_n = text_of(w / "sub" / "n.md");
    const std::string outside_file = text_of(outside / "x.md");
    const Case cases[] = {
        {"relative from a subdirectory", w / "sub", {"n.md"}, "sub/n.md\n"},
        {"up from a subdirectory", w / "sub" / "deeper", {"../../top.md"}, "top.md\n"},
        {"relative to the root from outside", outside, {"sub/n.md"}, "sub/n.md\n"},
        {"absolute inside, from outside", outside, {sub_n}, "sub/n.md\n"},
        {"absolute inside, from a subdirectory", w / "sub", {text_of(w / "top.md")}, "top.md\n"},
        {"absolute outside", w, {"top.md", outside_file}, "", outside_file},
        {"leading out of the worktree from a subdirectory",
         w / "sub",
         {"n.md", "../../x.md"},
         "",
         "../../x.md"},
        {"leading out from the root", outside, {"../x.md"}, "", "../x.md"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        for (const auto* file : {"top.md", "sub/n.md"}) {
            ASSERT_TRUE(platform::write_file(w / file, std::to_string(round) + "\n").has_value());
        }
        const auto head = git_in(w, {"rev-parse", "HEAD"}).out;
        auto child = tool.command({"commit", "vintu", "-m", c.name});
        child.args.insert(child.args.end(), c.files.begin(), c.files.end());
        child.working_dir = c.cwd;
        const auto result = tool.run_child(child);
        if (c.refused.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=", "HEAD"}).out, c.committed);
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, "vell: " + c.refused + " is outside agent vintu's worktree " +
                                      vellery::display_path(w) + "\n");
            EXPECT_EQ(git_in(w, {"rev-parse", "HEAD"}).out, head);
            EXPECT_EQ(git_in(w, {"diff", "--cached", "--name-only"}).out, "");
        }
    }
}

#ifndef _WIN32  // a directory link, a pseudo-terminal, signals and shell scripts as fake git
// The worktree reached through a link is the same worktree: the current directory there counts
// as inside it.
TEST(CommitPaths, ACurrentDirectoryReachedThroughALinkIsInsideTheWorktree) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    fs::create_directories(w / "sub");
    ASSERT_TRUE(platform::write_file(w / "sub" / "n.md", "n\n").has_value());
    const auto link = tool.root / "link";
    fs::create_directory_symlink(w, link);
    auto child = tool.command({"commit", "vintu", "n.md"});
    child.working_dir = link / "sub";
    const auto result = tool.run_child(child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=", "HEAD"}).out, "sub/n.md\n");
}

// A name that is no UTF-8, taken from a subdirectory, is still the file it names, byte for byte.
TEST(CommitPaths, ANameThatIsNoUtf8KeepsItsBytesFromASubdirectory) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = tool.worktree("vintu");
    fs::create_directories(w / "sub");
    const std::string name = "n\xff.md";
    ASSERT_TRUE(platform::write_file(w / "sub" / fs::path(name), "n\n").has_value());
    auto child = tool.command({"commit", "vintu", name});
    child.working_dir = w / "sub";
    const auto result = tool.run_child(child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(git_in(w, {"show", "--name-only", "--format=", "HEAD"}).out, "\"sub/n\\377.md\"\n");
}

// What a pseudo-terminal as vell's standard error showed, line breaks as the terminal gives
// them ("\r\n"), and how vell ended; standard output goes into a pipe.
struct OnTerminal {
    platform::ProcessResult result;
    std::string seen;
};

OnTerminal run_on_terminal(const Tool& tool, const std::vector<std::string>& args) {
    OnTerminal run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    if (master < 0) return run;
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    // Held open by the test too, so that reading the other side never ends before vell opens it.
    const int keep_open = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(keep_open, 0);
    auto child = tool.command({});
    const std::string vell_program = child.program;
    child.program = "/bin/sh";
    child.args = {"-c", "t=$1; shift; exec \"$0\" \"$@\" 2>\"$t\"", vell_program, terminal};
    child.args.insert(child.args.end(), args.begin(), args.end());
    std::atomic<bool> done = false;
    std::thread runner([&] {
        run.result = tool.run_child(child);
        done = true;
    });
    const auto read_what_is_there = [&](int wait_ms) {
        pollfd ready{master, POLLIN, 0};
        while (::poll(&ready, 1, wait_ms) == 1 && (ready.revents & POLLIN) != 0) {
            char buffer[512];
            const auto got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            run.seen.append(buffer, static_cast<std::size_t>(got));
            wait_ms = 0;
        }
    };
    // Read while it runs, so that a full terminal buffer never holds vell up.
    while (!done) read_what_is_there(50);
    runner.join();
    read_what_is_there(0);
    ::close(keep_open);
    ::close(master);
    return run;
}

std::string short_head(const fs::path& worktree) {
    return trimmed(git_in(worktree, {"rev-parse", "--short=7", "HEAD"}));
}

// On a terminal a commit says what it made, as git does, and what its sync moved; into a pipe
// it says nothing.
TEST(CommitWords, ATerminalHearsTheCommitAndWhatItsSyncMoved) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const BareRemote remote;
    const Tool here;
    const Tool there;
    const std::string url = text_of(remote.dir.path());
    ASSERT_EQ(here.run({"worktree", "vintu"}).exit_code, 0);
    const auto w = here.worktree("vintu");
    const auto commit = [&](const Tool& tool, const std::string& text, bool terminal) {
        EXPECT_TRUE(platform::write_file(tool.worktree("vintu") / "notes.md", text).has_value());
        const std::vector<std::string> args{"commit", "vintu", "-m", text, "notes.md"};
        if (terminal) return run_on_terminal(tool, args);
        return OnTerminal{tool.run(args), ""};
    };

    {
        SCOPED_TRACE("sync off: the commit's line alone");
        const auto run = commit(here, "one", true);
        EXPECT_EQ(run.result.exit_code, 0) << run.seen;
        EXPECT_EQ(run.seen, "[a-vintu " + short_head(w) + "] one\r\n");
        EXPECT_EQ(run.result.out, "");
    }
    ASSERT_EQ(here.run({"sync", "enable", url}).exit_code, 0);
    {
        SCOPED_TRACE("the branch's first push");
        const auto run = commit(here, "two", true);
        EXPECT_EQ(run.result.exit_code, 0) << run.seen;
        EXPECT_EQ(run.seen, "[a-vintu " + short_head(w) +
                                "] two\r\nvell: " + std::string(cli::SYNC_MOVED_PREFIX) +
                                "pushed a-vintu" + std::string(cli::NEW_ON_REMOTE_WORDS) + "\r\n");
    }
    {
        SCOPED_TRACE("one commit pushed");
        const auto run = commit(here, "three", true);
        EXPECT_EQ(run.seen,
                  "[a-vintu " + short_head(w) + "] three\r\nvell: sync: pushed 1 commit\r\n");
    }
    ASSERT_EQ(there.run({"sync", "enable", url}).exit_code, 0);
    ASSERT_EQ(there.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(there.worktree("vintu") / "other.md", "o\n").has_value());
    ASSERT_EQ(there.run({"commit", "vintu", "-m", "other", "other.md"}).exit_code, 0);
    {
        SCOPED_TRACE("brought and pushed");
        const auto run = commit(here, "four", true);
        // The line names the commit as it was made; the sync replayed it onto the remote's.
        EXPECT_TRUE(run.seen.starts_with("[a-vintu ")) << run.seen;
        EXPECT_NE(run.seen.find("] four\r\nvell: sync: brought 1 commit from the remote and "
                                "pushed 1 commit\r\n"),
                  std::string::npos)
            << run.seen;
    }
    {
        SCOPED_TRACE("into a pipe nothing");
        const auto run = commit(here, "five", false);
        EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out, "");
    }
}

// sync-pull says what moved before the status, on standard output.
TEST(SyncPull, SaysWhatMovedBeforeTheStatus) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const BareRemote remote;
    const Tool here;
    const Tool there;
    const std::string url = text_of(remote.dir.path());
    ASSERT_EQ(here.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(here.worktree("vintu") / "a.md", "a\n").has_value());
    ASSERT_EQ(here.run({"commit", "vintu", "a.md"}).exit_code, 0);
    ASSERT_EQ(here.run({"sync", "enable", url}).exit_code, 0);
    const auto first_line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    const auto pull = [&](const Tool& tool) { return tool.run({"sync-pull", "--agent", "vintu"}); };

    auto pulled = pull(here);
    EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
    EXPECT_EQ(first_line(pulled.out), "sync: pushed a-vintu, new on the remote") << pulled.out;
    pulled = pull(here);
    EXPECT_EQ(first_line(pulled.out), "sync: " + std::string(cli::NOTHING_NEW_TEXT)) << pulled.out;

    ASSERT_EQ(there.run({"sync", "enable", url}).exit_code, 0);
    ASSERT_EQ(there.run({"worktree", "vintu"}).exit_code, 0);
    for (const auto* name : {"b.md", "c.md"}) {
        ASSERT_TRUE(platform::write_file(there.worktree("vintu") / name, "x\n").has_value());
        ASSERT_EQ(there.run({"commit", "vintu", name}).exit_code, 0);
    }
    pulled = pull(here);
    EXPECT_EQ(first_line(pulled.out), "sync: brought 2 commits from the remote") << pulled.out;
    EXPECT_TRUE(fs::exists(here.worktree("vintu") / "c.md"));

    // Committed while sync was off, pushed by the sync-pull after.
    ASSERT_EQ(here.run({"sync", "disable"}).exit_code, 0);
    ASSERT_TRUE(platform::write_file(here.worktree("vintu") / "a.md", "a2\n").has_value());
    ASSERT_EQ(here.run({"commit", "vintu", "a.md"}).exit_code, 0);
    ASSERT_EQ(here.run({"sync", "enable", url}).exit_code, 0);
    pulled = pull(here);
    EXPECT_EQ(first_line(pulled.out), "sync: pushed 1 commit") << pulled.out;
    EXPECT_EQ(pulled.err, "");
}

// Ctrl-C while the commit's sync fetches: the commit stands and the words say so, not that the
// sync failed; nothing is recorded against the remote.
TEST(Interrupt, AStoppedSyncOfACommitSaysTheCommitIsKept) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Tool tool;
    const BareRemote remote;
    ASSERT_NO_FATAL_FAILURE(prepare_sync(tool, text_of(remote.dir.path())));
    const auto w = tool.worktree("vintu");
    ASSERT_TRUE(platform::write_file(w / "a.md", "a\n").has_value());
    const FakeGit fake(HANGING_FETCH);

    platform::ProcessResult result;
    std::thread runner([&] { result = tool.run({"commit", "vintu", "-m", "kept", "a.md"}); });
    const auto pids = wait_for_numbers(pids_file(fake), RUN_LIMIT * limit_stretch());
    if (pids && pids->size() == 2) ::kill(static_cast<pid_t>((*pids)[1]), SIGINT);
    runner.join();
    ASSERT_TRUE(pids && pids->size() == 2) << "git fetch never ran: " << result.err;

    EXPECT_EQ(result.exit_code, 130) << result.err;
    EXPECT_EQ(vell_lines(result.err),
              std::vector<std::string>{"vell: " + std::string(cli::SYNC_INTERRUPTED_TEXT)})
        << result.err;
    EXPECT_EQ(result.err.find(cli::SYNC_FAILED_TEXT), std::string::npos) << result.err;
    EXPECT_EQ(git_in(w, {"log", "-1", "--format=%s"}).out, "kept\n");
    EXPECT_TRUE(no_failure_recorded(tool.settings())) << tool.settings_text().value_or("");
}

// The stamp warns only where git gives no answer: outside a repository, or inside one, git
// answers and the commit says nothing.
TEST(CommitStamp, WarnsOnlyWhereGitGivesNoAnswer) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    // Only the stamp's queries name "--no-pager"; they hang past their limit.
    constexpr const char* HANGING_STAMP =
        "case \" $* \" in *\" --no-pager \"*) exec sleep 30;; esac\n"
        "exec \"$REAL_GIT\" \"$@\"\n";
    struct Case {
        const char* name;
        bool repository;  // the caller's directory is a repository with a commit
        bool hanging;
        std::string err;
        bool head_in_stamp;
    };
    const Case cases[] = {
        {"no repository", false, false, "", false},
        {"a repository", true, false, "", true},
        {"git runs past its limit", true, true, std::string(git::STAMP_WARNING) + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tool tool;
        ASSERT_EQ(tool.run({"worktree", "vintu"}).exit_code, 0);
        const auto caller = tool.root / "project";
        fs::create_directories(caller);
        if (c.repository) {
            ASSERT_EQ(git_in(caller, {"init", "-q"}).exit_code, 0);
            ASSERT_EQ(git_in(caller, {"-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                      "commit", "-q", "--allow-empty", "-m", "p"})
                          .exit_code,
                      0);
        }
        ASSERT_TRUE(platform::write_file(tool.worktree("vintu") / "a.md", "a\n").has_value());
        std::optional<FakeGit> fake;
        if (c.hanging) fake.emplace(HANGING_STAMP);
        auto child = tool.command({"commit", "vintu", "-m", "m", "a.md"});
        child.working_dir = caller;
        const auto result = tool.run_child(child);
        fake.reset();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, c.err);
        const auto message = git_in(tool.worktree("vintu"), {"log", "-1", "--format=%B"}).out;
        EXPECT_NE(message.find("\nProject: project"), std::string::npos) << message;
        EXPECT_EQ(message.find("\nHead-SHA: ") != std::string::npos, c.head_in_stamp) << message;
    }
}
#endif

}  // namespace
}  // namespace vell::test
