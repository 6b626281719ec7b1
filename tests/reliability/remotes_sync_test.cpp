// The sync engine against real remotes: a bare repository by its path, the same repository
// served by "git daemon" over git://, by "git http-backend" over smart HTTP, and by OpenSSH's
// server over ssh:// (a host key the client knows), all on loopback.
// First push, a remote that moved on, a repository that does not exist, a server that wants
// credentials, and a server that accepts the connection and never answers.

#ifndef _WIN32  // the servers are POSIX processes and sockets

#include <gtest/gtest.h>

#include <iostream>

#include "common/git/quoting.hpp"
#include "common/git/store_error.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/store_home.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "faults_home.hpp"
#include "platform/process.hpp"
#include "remotes_servers.hpp"

namespace vell::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using vellery::SyncState;

const std::string AGENT = "vintu";
const std::string BRANCH = "a-vintu";

// Everything one payload commit may spend before its sync: two prunes; the add, the look-up of
// HEAD and the comparison; four stamp queries; the commit. `in_force` is how long a limit lasts
// where the commit runs.
milliseconds commit_limits(milliseconds (*in_force)(milliseconds) = git::in_force) {
    return 2 * in_force(git::LIMIT_PRUNE) + 3 * in_force(git::LIMIT_PAYLOAD_COMMIT) +
           4 * in_force(git::LIMIT_STAMP_QUERY) + in_force(git::LIMIT_PAYLOAD_COMMIT);
}

// A vell the test spawns stretches its limits as this process does, but shortens none.
milliseconds in_a_spawned_vell(milliseconds limit) {
    return limit * limit_stretch();
}

// Each sync step's limit for the calls of this process.
milliseconds sync_step() {
    return git::in_force(git::LIMIT_SYNC_STEP);
}

enum class Transport { File, GitDaemon, SmartHttp, Ssh };

struct TransportCase {
    Transport transport;
    const char* name;
};

constexpr TransportCase TRANSPORTS[] = {
    {Transport::File, "FilePath"},
    {Transport::GitDaemon, "GitDaemon"},
    {Transport::SmartHttp, "SmartHttp"},
    {Transport::Ssh, "Ssh"},
};

std::string case_name(const testing::TestParamInfo<TransportCase>& info) {
    return info.param.name;
}

void PrintTo(const TransportCase& c, std::ostream* out) {
    *out << c.name;
}

// Bare repositories under one directory, reached through the transport.
class Served {
  public:
    Served(StoreHome& home, Transport transport) : base_(home.root() / "served") {
        std::filesystem::create_directories(base_);
        home.git_out(base_, {"init", "-q", "--bare", "origin.git"});
        if (transport == Transport::GitDaemon) daemon_.emplace(base_);
        if (transport == Transport::SmartHttp) {
            http_.emplace(LoopbackHttpServer::Mode::GitBackend, base_);
        }
        if (transport == Transport::Ssh) {
            ssh_.emplace(home.root() / "sshd");
            // The user's ssh command, as a developer's ~/.gitconfig might hold one.
            home.set_user_config("core.sshCommand",
                                 ssh_->ssh_command(LoopbackSshServer::HostKey::Known,
                                                   LoopbackSshServer::ClientKey::Plain));
        }
    }

    // The server the constructor started for the transport, if any, gives the URL.
    std::string url(const std::string& repo) const {
        if (daemon_) return daemon_->url(repo);
        if (http_) return http_->url(repo);
        if (ssh_) return ssh_->url(base_ / repo);
        return (base_ / repo).string();
    }
    std::filesystem::path bare(const std::string& repo) const { return base_ / repo; }

  private:
    std::filesystem::path base_;
    std::optional<GitDaemon> daemon_;
    std::optional<LoopbackHttpServer> http_;
    std::optional<LoopbackSshServer> ssh_;
};

std::string local_head(StoreHome& home) {
    return home.git_out(home.worktree(AGENT), {"rev-parse", BRANCH});
}

void expect_clean_record(const StoreHome& home) {
    const auto record = home.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
}

// Sync enabled with the URL, the agent's worktree wired to it, one file written.
void prepare_agent(StoreHome& home, const std::string& url, const std::string& content) {
    home.enable_sync(url);
    auto worktree = tracked::ensure_worktree(AGENT);
    ASSERT_TRUE(worktree.has_value()) << worktree.error();
    EXPECT_EQ(home.git_out(*worktree, {"remote", "get-url", "origin"}), url);
    home.write(AGENT, "notes.md", content);
}

// A commit with its sync, timed.
milliseconds commit_notes(const std::string& message) {
    auto [committed, took] =
        timed([&] { return tracked::commit_agent_payload(AGENT, {"notes.md"}, message); });
    EXPECT_TRUE(committed.has_value()) << committed.error();
    return took;
}

class RemoteSync : public testing::TestWithParam<TransportCase> {};

TEST_P(RemoteSync, FirstPushCreatesTheAgentsBranchThere) {
    StoreHome home;
    Served served(home, GetParam().transport);
    const auto url = served.url("origin.git");
    prepare_agent(home, url, "first\n");

    const auto took = commit_notes("first");
    expect_within("commit_agent_payload + sync, first push", GetParam().name, took,
                  commit_limits() + 4 * sync_step());
    EXPECT_EQ(home.remote_head(url, BRANCH), local_head(home));
    EXPECT_EQ(home.git_out(served.bare("origin.git"), {"show", BRANCH + ":notes.md"}), "first");
    // The remote had no branch yet: nothing to rebase onto and no failure; the push made it.
    expect_clean_record(home);
}

TEST_P(RemoteSync, ARemoteThatMovedOnIsReplayedOntoAndPushed) {
    StoreHome home;
    Served served(home, GetParam().transport);
    const auto url = served.url("origin.git");
    prepare_agent(home, url, "first\n");
    commit_notes("first");
    home.push_from_elsewhere(url, BRANCH, "elsewhere.md", "from elsewhere\n");

    home.write(AGENT, "notes.md", "second\n");
    const auto took = commit_notes("second");
    expect_within("commit_agent_payload + sync, remote moved on", GetParam().name, took,
                  commit_limits() + 4 * sync_step());
    expect_clean_record(home);
    EXPECT_EQ(home.remote_head(url, BRANCH), local_head(home));
    EXPECT_EQ(home.read(AGENT, "elsewhere.md"), "from elsewhere\n");
    EXPECT_EQ(home.git_out(served.bare("origin.git"), {"show", BRANCH + ":notes.md"}), "second");
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"log", "--format=%s", "-3"}),
              "second\nelsewhere: elsewhere.md\nfirst");
}

// What the record says when the URL names a repository that is not there, by transport.
TEST_P(RemoteSync, AMissingRepositoryIsRecordedAsItsTransportReportsIt) {
    StoreHome home;
    Served served(home, GetParam().transport);
    const auto url = served.url("missing.git");
    prepare_agent(home, url, "kept\n");

    const auto took = commit_notes("kept locally");
    expect_within("commit_agent_payload + sync, missing repository", GetParam().name, took,
                  commit_limits() + 4 * sync_step());
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"log", "-1", "--format=%s"}), "kept locally");

    const auto record = home.record();
    ASSERT_TRUE(record.last_failure_reason.has_value());
    std::cout << "classification: " << GetParam().name << " | state "
              << vellery::sync_state_text(record.state) << " | reason "
              << git::quoted_form(*record.last_failure_reason) << "\n";
    // Every transport names it in its own words (a path: "does not appear to be a git
    // repository", the daemon: "repository not exported", HTTP: 404): retrying cannot help, and
    // sync stops until the user acts, the transport's words kept in the detail.
    EXPECT_EQ(record.state, SyncState::Failing);
    EXPECT_EQ(*record.last_failure_reason, "remote-404");
    EXPECT_EQ(record.consecutive_failures, 0u);
    ASSERT_TRUE(record.last_failure_detail.has_value());
    const std::string words = GetParam().transport == Transport::GitDaemon ? "not exported"
                              : GetParam().transport == Transport::SmartHttp
                                  ? "not found"
                                  : "does not appear to be a git repository";
    EXPECT_NE(record.last_failure_detail->find(words), std::string::npos)
        << *record.last_failure_detail;
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteSync, testing::ValuesIn(TRANSPORTS), case_name);

// With nothing listening on the port, every network transport fails at once, as an ordinary
// failure with a retry window.
TEST(RemoteSyncNetwork, NothingListeningFailsAtOnceAndIsRetriedLater) {
    const struct {
        const char* name;
        std::string scheme;
        const char* says;
    } cases[] = {
        {"GitDaemon", "git://", "Connection refused"},
        {"SmartHttp", "http://", "Failed to connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome home;
        const auto url = c.scheme + "127.0.0.1:" + std::to_string(free_loopback_port()) + "/x.git";
        prepare_agent(home, url, "kept\n");
        const auto took = commit_notes("kept locally");
        expect_within("commit_agent_payload + sync, nothing listening", c.name, took,
                      commit_limits() + 4 * sync_step());
        const auto record = home.record();
        EXPECT_EQ(record.state, SyncState::Enabled);
        EXPECT_EQ(record.consecutive_failures, 1u);
        ASSERT_TRUE(record.last_failure_reason.has_value());
        EXPECT_NE(record.last_failure_reason->find(c.says), std::string::npos)
            << *record.last_failure_reason;
        EXPECT_EQ(seconds_between(record.last_failure_ts, record.next_retry_after_ts), 60);
    }
}

// A server that wants a user name and password: with prompts disabled git gives up at once,
// and the record says why instead of a time-out.
TEST(RemoteSyncHttp, ARemoteAskingForCredentialsFailsAtOnceWithoutAPrompt) {
    StoreHome home;
    LoopbackHttpServer server(LoopbackHttpServer::Mode::AskForCredentials);
    const auto url = server.url("origin.git");
    prepare_agent(home, url, "kept\n");

    const auto took = commit_notes("kept locally");
    expect_within("commit_agent_payload + sync, HTTP 401", "SmartHttp", took,
                  commit_limits() + 4 * sync_step());
    EXPECT_GE(server.connections(), 2);  // the fetch and the push both asked
    const auto record = home.record();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 1u);
    EXPECT_EQ(record.last_failure_reason,
              "nonzero: fatal: could not read Username for 'http://127.0.0.1:" +
                  std::to_string(server.port()) + "': terminal prompts disabled");
}

// A person runs the tool on a terminal, without a GIT_TERMINAL_PROMPT of their own. git runs in a
// process group of its own there, so a prompt could never be answered: it would sit stopped until
// each step's limit (a minute for the fetch and the push) and be recorded as a time-out.
TEST(RemoteSyncHttp, OnATerminalACredentialPromptNeitherStallsNorHidesTheCause) {
    StoreHome home;
    const EnvGuard users_default("GIT_TERMINAL_PROMPT", std::nullopt);
    LoopbackHttpServer server(LoopbackHttpServer::Mode::AskForCredentials);
    prepare_agent(home, server.url("origin.git"), "kept\n");

    const auto on_terminal = vell_commit_on_a_terminal(AGENT, "kept", "notes.md");
    auto [ran, took] = timed([&] { return platform::run_process(on_terminal); });
    if (!ran) GTEST_SKIP() << "no \"script\" to give the tool a terminal";
    EXPECT_TRUE(ran->succeeded()) << ran->out;
    expect_within("vell commit on a terminal, HTTP 401", "SmartHttp", took,
                  commit_limits(in_a_spawned_vell) + 4 * in_a_spawned_vell(git::LIMIT_SYNC_STEP));
    EXPECT_LT(took, in_a_spawned_vell(git::LIMIT_SYNC_STEP))
        << "git waited at a prompt until its limit";
    EXPECT_EQ(home.record().last_failure_reason,
              "nonzero: fatal: could not read Username for 'http://127.0.0.1:" +
                  std::to_string(server.port()) + "': terminal prompts disabled");
}

// ---- a server that accepts the connection and never answers ----

struct SilentCase {
    Transport transport;
    const char* name;
};

constexpr SilentCase SILENT[] = {
    {Transport::GitDaemon, "GitDaemon"},
    {Transport::SmartHttp, "SmartHttp"},
};

std::string silent_name(const testing::TestParamInfo<SilentCase>& info) {
    return info.param.name;
}

void PrintTo(const SilentCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentServer : public testing::TestWithParam<SilentCase> {
  protected:
    // One commit against the silent server, with each sync step cut at `step`; then the real
    // server takes over the same port and the next cycle after the retry window recovers.
    void run(milliseconds step, const std::string& limit_note) {
        StoreHome home;
        const auto base = home.root() / "served";
        std::filesystem::create_directories(base);
        home.git_out(base, {"init", "-q", "--bare", "origin.git"});
        std::optional<LoopbackHttpServer> silent(std::in_place, LoopbackHttpServer::Mode::Silent);
        const bool daemon = GetParam().transport == Transport::GitDaemon;
        const auto url = daemon ? silent->git_url("origin.git") : silent->url("origin.git");
        const int port = silent->port();
        prepare_agent(home, url, "kept\n");
        {
            std::optional<ShorterLimit> shorter;
            if (step != git::LIMIT_SYNC_STEP) shorter.emplace(git::LIMIT_SYNC_STEP, step);
            const auto took = commit_notes("kept locally");
            // The fetch waits for the whole step; its time-out ends the cycle.
            expect_within("commit_agent_payload + sync, silent server (" + limit_note + ")",
                          GetParam().name, took, commit_limits() + sync_step());
            EXPECT_GE(took, sync_step());
        }
        EXPECT_GE(silent->connections(), 1);
        auto record = home.record();
        EXPECT_EQ(record.state, SyncState::Enabled);
        EXPECT_EQ(record.consecutive_failures, 1u);
        EXPECT_EQ(record.last_failure_reason, "timeout");
        EXPECT_EQ(seconds_between(record.last_failure_ts, record.next_retry_after_ts), 60);

        silent.reset();
        std::optional<GitDaemon> git_daemon;
        std::optional<LoopbackHttpServer> http;
        if (daemon) {
            git_daemon.emplace(base, port);
        } else {
            http.emplace(LoopbackHttpServer::Mode::GitBackend, base, port);
        }
        home.let_retry_window_pass();
        sync::post_commit_sync(BRANCH, home.worktree(AGENT));
        expect_clean_record(home);
        EXPECT_EQ(home.remote_head(url, BRANCH), local_head(home));
    }
};

TEST_P(SilentServer, TheStepsAreCutAtTheirLimitAndTheNextCycleRecovers) {
    run(2000ms, "steps cut at 2 s");
}

// The product's own 30-second limit, not shortened: a minute per transport.
TEST_P(SilentServer, TheThirtySecondLimitsHold) {
    if (!long_run_enabled()) GTEST_SKIP() << "long part: set VELL_LONG=1";
    run(git::LIMIT_SYNC_STEP, "the product's 30 s steps");
}

INSTANTIATE_TEST_SUITE_P(Transports, SilentServer, testing::ValuesIn(SILENT), silent_name);

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
