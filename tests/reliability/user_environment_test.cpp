// The store's git calls on a developer's machine rather than a clean one: a global config with
// signing, hooks, a file-system monitor and templates; repository variables of a git hook around
// the call; askpass programs of an editor's terminal; ssh asking on a terminal. None of it may
// redirect, stall or question a store command, while what the user configured for the remote
// still applies.

#ifndef _WIN32  // the user's programs here are POSIX shell scripts; the servers are POSIX

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/git/git_runner.hpp"
#include "common/git/provenance.hpp"
#include "common/git/quoting.hpp"
#include "common/git/store_error.hpp"
#include "common/support/env_guard.hpp"
#include "common/support/store_home.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/url_credentials.hpp"
#include "faults_home.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "remotes_servers.hpp"
#include "vell/sync_report.hpp"

namespace vell::test {
namespace {

using namespace std::chrono_literals;
using vellery::SyncState;

const std::string AGENT = "vintu";
const std::string BRANCH = "a-vintu";

// A program of the user's that notes its name in `log` whenever anything runs it, then does what
// `then` says (by default: fails, as a signer without its key would).
std::filesystem::path user_program(const std::filesystem::path& path,
                                   const std::filesystem::path& log,
                                   const std::string& then = "exit 1\n") {
    std::filesystem::create_directories(path.parent_path());
    auto written = platform::write_file(path, "#!/bin/sh\necho \"" + path.filename().string() +
                                                  " $*\" >> '" + log.string() + "'\n" + then);
    EXPECT_TRUE(written.has_value()) << "cannot write " << path;
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string ran_programs(const std::filesystem::path& log) {
    auto text = platform::read_file(log);
    return text ? *text : std::string();
}

void commit_notes(StoreHome& home, const std::string& content, const std::string& message) {
    home.write(AGENT, "notes.md", content);
    auto committed = tracked::commit_agent_payload(AGENT, {"notes.md"}, message);
    ASSERT_TRUE(committed.has_value()) << committed.error();
}

// ---- the user's global config ----

// Settings meant for the user's own repositories, each of which would stall, fail or change a
// store command, and what the store's commands see instead. A system config the same.
// rebase.updateRefs would move "main" along with a rebase of an agent's branch; core.symlinks
// would check a link that arrives on a branch out as a link.
TEST(UserConfig, SettingsMeantForTheUsersRepositoriesDoNotReachTheStore) {
    StoreHome home;
    const auto log = home.root() / "ran.log";
    const auto hooks = home.root() / "user-hooks";
    user_program(hooks / "pre-commit", log);
    const struct {
        const char* name;
        std::string users_value;
        const char* store_sees;
    } cases[] = {
        {"commit.gpgsign", "true", "false"},
        {"push.gpgsign", "true", "false"},
        {"core.hookspath", hooks.string(), "/dev/null"},
        {"core.fsmonitor", user_program(home.root() / "monitor", log).string(), "false"},
        {"rebase.autostash", "true", "false"},
        {"rebase.updaterefs", "true", "false"},
        {"core.symlinks", "true", "false"},
        {"core.excludesfile", (home.root() / "users-excludes").string(), "/dev/null"},
        {"core.attributesfile", (home.root() / "users-attributes").string(), "/dev/null"},
    };
    const auto repo = home.make_bare("any.git");
    const auto system_config = home.root() / "system-gitconfig";
    const EnvGuard system_file("GIT_CONFIG_SYSTEM", system_config.string());
    const EnvGuard system_read("GIT_CONFIG_NOSYSTEM", std::nullopt);
    for (const auto& file : {home.global_config(), system_config}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(file.filename().string() + ": " + c.name);
            home.git_out(home.root(), {"config", "--file", file.string(), c.name, c.users_value});
            auto seen =
                git::run_git({"-C", repo.string(), "config", "--get", c.name}, std::nullopt, 5s);
            ASSERT_TRUE(seen.has_value()) << git::debug_form(seen.error());
            EXPECT_EQ(*seen, c.store_sees);
        }
        std::filesystem::remove(file);
    }
}

// The whole road of a commit and its sync (bootstrap, worktree, commit, fetch, rebase onto a
// remote that moved on, push) under a user config that signs with a signer that fails, runs hooks
// of its own and of the template the seed was made from, a file-system monitor and an automatic
// stash: everything succeeds and none of the user's programs ever runs.
TEST(UserConfig, SigningHooksMonitorAndTemplatesNeverRunOnTheStore) {
    StoreHome home;
    const auto log = home.root() / "ran.log";
    const auto hooks = home.root() / "user-hooks";
    const auto templates = home.root() / "user-template";
    for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                             "post-checkout", "post-rewrite", "pre-rebase", "pre-push",
                             "reference-transaction", "post-index-change", "pre-auto-gc"}) {
        user_program(hooks / hook, log);
        user_program(templates / "hooks" / hook, log);
    }
    // The user's config applies to the store's calls only; the test's own git (the clone that
    // moves the remote on) neither signs nor runs the user's hooks.
    const auto users = home.root() / "users-gitconfig";
    const auto user_setting = [&](const std::string& name, const std::string& value) {
        home.git_out(home.root(), {"config", "--file", users.string(), name, value});
    };
    user_setting("commit.gpgSign", "true");
    user_setting("gpg.program", user_program(home.root() / "signer", log).string());
    user_setting("core.hooksPath", hooks.string());
    user_setting("init.templateDir", templates.string());
    user_setting("core.fsmonitor", user_program(home.root() / "monitor", log).string());
    user_setting("rebase.autoStash", "true");
    std::optional<EnvGuard> as_the_user;

    // Served by a daemon of the test's, so that the remote's side runs none of the user's
    // hooks either: those would be the remote's business, not the store's.
    const auto served = home.root() / "served";
    std::filesystem::create_directories(served);
    home.git_out(served, {"init", "-q", "--bare", "origin.git"});
    const GitDaemon daemon(served);
    const auto url = daemon.url("origin.git");
    home.enable_sync(url);
    as_the_user.emplace("GIT_CONFIG_GLOBAL", users.string());
    auto worktree = tracked::ensure_worktree(AGENT);
    ASSERT_TRUE(worktree.has_value()) << worktree.error();
    commit_notes(home, "first\n", "first");
    as_the_user.reset();
    home.push_from_elsewhere(url, BRANCH, "elsewhere.md", "from elsewhere\n");
    as_the_user.emplace("GIT_CONFIG_GLOBAL", users.string());
    commit_notes(home, "second\n", "second");
    as_the_user.reset();

    EXPECT_EQ(ran_programs(log), "");
    EXPECT_EQ(home.record().consecutive_failures, 0u) << *home.record().last_failure_reason;
    EXPECT_EQ(home.remote_head(url, BRANCH), home.git_out(*worktree, {"rev-parse", "HEAD"}));
    EXPECT_EQ(home.read(AGENT, "elsewhere.md"), "from elsewhere\n");
    // Nothing of the store's history carries a signature.
    EXPECT_EQ(home.git_out(*worktree, {"log", "--format=%G?", "main", BRANCH}), "N\nN\nN\nN");
}

// The user's config for the remote is the user's to keep: a URL rewrite still leads the sync to
// the repository it names.
TEST(UserConfig, SettingsMeantForTheRemoteStillApply) {
    StoreHome home;
    const auto remote = home.make_bare("origin.git");
    home.set_user_config("url." + home.root().string() + "/.insteadOf", "team:");
    home.enable_sync("team:origin.git");
    auto worktree = tracked::ensure_worktree(AGENT);
    ASSERT_TRUE(worktree.has_value()) << worktree.error();
    commit_notes(home, "first\n", "first");

    EXPECT_EQ(home.record().consecutive_failures, 0u) << *home.record().last_failure_reason;
    EXPECT_EQ(home.remote_head(remote.string(), BRANCH),
              home.git_out(*worktree, {"rev-parse", "HEAD"}));
}

// ---- the caller's repository ----

// Inside a git hook (or "git rebase -x", "git submodule foreach", "git bisect run") the variables
// name the user's repository. The agent's file goes to the store all the same; the stamp, which
// describes the caller's project, describes that repository.
TEST(CallersRepository, ItsVariablesNeitherRedirectTheStoreNorHideTheProject) {
    StoreHome home;
    const auto project = home.root() / "users-project";
    std::filesystem::create_directories(project);
    home.git_out(project, {"init", "-q", "-b", "work"});
    home.git_out(project, {"commit", "-q", "--allow-empty", "-m", "the user's own work"});
    const auto users_head = home.git_out(project, {"rev-parse", "HEAD"});
    auto worktree = tracked::ensure_worktree(AGENT);
    ASSERT_TRUE(worktree.has_value()) << worktree.error();
    home.write(AGENT, "notes.md", "the agent's\n");
    {
        const EnvGuard dir("GIT_DIR", (project / ".git").string());
        const EnvGuard work_tree("GIT_WORK_TREE", project.string());
        const EnvGuard index("GIT_INDEX_FILE", (project / ".git" / "index").string());
        const EnvGuard prefix("GIT_PREFIX", "");
        auto committed = tracked::commit_agent_payload(AGENT, {"notes.md"}, "agent note");
        ASSERT_TRUE(committed.has_value()) << committed.error();
    }
    EXPECT_EQ(home.git_out(project, {"rev-parse", "HEAD"}), users_head);
    EXPECT_EQ(home.git_out(project, {"status", "--porcelain"}), "");
    EXPECT_EQ(home.git_out(*worktree, {"log", "-1", "--format=%s", BRANCH}), "agent note");
    EXPECT_EQ(home.git_out(*worktree, {"show", BRANCH + ":notes.md"}), "the agent's");
    const auto message = home.git_out(*worktree, {"log", "-1", "--format=%b", BRANCH});
    EXPECT_NE(message.find("Project: users-project\nBranch: work\nHead-SHA: " + users_head),
              std::string::npos)
        << message;
}

// ---- nobody is asked ----

// An editor's terminal sets GIT_ASKPASS; a config may name core.askPass; a desktop session sets
// SSH_ASKPASS, which git falls back on too. A background call runs none of them: a server that
// wants a password is a quick failure, recorded as such.
TEST(NobodyIsAsked, NoAskpassProgramRunsForAServerThatWantsAPassword) {
    const struct {
        const char* name;
        const char* variable;  // set to the program; else core.askPass names it
    } cases[] = {
        {"GIT_ASKPASS", "GIT_ASKPASS"},
        {"core.askPass", nullptr},
        {"SSH_ASKPASS", "SSH_ASKPASS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome home;
        const auto log = home.root() / "ran.log";
        const auto askpass = user_program(home.root() / "askpass", log, "echo typed-by-nobody\n");
        const EnvGuard display("DISPLAY", ":0");
        std::optional<EnvGuard> variable;
        if (c.variable != nullptr) {
            variable.emplace(c.variable, askpass.string());
        } else {
            home.set_user_config("core.askPass", askpass.string());
        }
        LoopbackHttpServer server(LoopbackHttpServer::Mode::AskForCredentials);
        home.enable_sync(server.url("origin.git"));
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());

        auto [done, took] = timed([&] {
            home.write(AGENT, "notes.md", "kept\n");
            return tracked::commit_agent_payload(AGENT, {"notes.md"}, "kept locally");
        });
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(ran_programs(log), "");
        EXPECT_LT(took, git::in_force(git::LIMIT_SYNC_STEP));
        const auto record = home.record();
        EXPECT_EQ(record.consecutive_failures, 1u);
        EXPECT_EQ(record.last_failure_reason,
                  "nonzero: fatal: could not read Username for 'http://127.0.0.1:" +
                      std::to_string(server.port()) + "': terminal prompts disabled");
    }
}

// A person commits on a terminal from their project, and ssh has a question: a host key it has
// never seen, or a key's passphrase with no agent to unlock it (with a display set and an askpass
// program of the desktop's at hand). Nothing may ask: the question would go to the terminal,
// where git's own process group could never answer it, and sit there until each step's limit.
// The sync fails at once instead, recorded like any other failure, and nothing but the tool's
// line appears on the terminal. From within a project, as a person stands: elsewhere the stamp's
// own warning, which this test is not about, would be on the terminal too.
TEST(NobodyIsAsked, SshWithAQuestionFailsAtOnceOnATerminalAndPrintsNoQuestion) {
    using Ssh = LoopbackSshServer;
    const struct {
        const char* name;
        Ssh::HostKey host_key;
        Ssh::ClientKey client_key;
        const char* reason;
    } cases[] = {
        {"unknown host key", Ssh::HostKey::Unknown, Ssh::ClientKey::Plain,
         "Host key verification failed."},
        {"key behind a passphrase", Ssh::HostKey::Known, Ssh::ClientKey::Locked,
         "Permission denied (publickey)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome home;
        Ssh server(home.root() / "sshd");
        const auto log = home.root() / "ran.log";
        const EnvGuard display("DISPLAY", ":0");
        const EnvGuard askpass("SSH_ASKPASS",
                               user_program(home.root() / "ssh-askpass", log, "echo x\n").string());
        const EnvGuard no_agent("SSH_AUTH_SOCK", std::nullopt);
        const EnvGuard users_default("GIT_TERMINAL_PROMPT", std::nullopt);
        home.set_user_config("core.sshCommand", server.ssh_command(c.host_key, c.client_key));
        const auto remote = home.make_bare("origin.git");
        home.enable_sync(server.url(remote));
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        home.write(AGENT, "notes.md", "kept\n");
        const auto project = home.root() / "users-project";
        std::filesystem::create_directories(project);
        home.git_out(project, {"init", "-q", "-b", "work"});
        home.git_out(project, {"commit", "-q", "--allow-empty", "-m", "the user's own work"});

        const auto on_terminal = vell_commit_on_a_terminal(AGENT, "kept", "notes.md", project);
        auto [ran, took] = timed([&] { return platform::run_process(on_terminal); });
        ASSERT_TRUE(ran.has_value()) << "\"script\" (bsdutils) gives the tool its terminal";
        EXPECT_TRUE(ran->succeeded()) << ran->out;
        // Well short of the fetch's step limit, where a question left to wait would end; the
        // spawned vell is as slow as this process, so the bound stretches as its limits do.
        expect_within("vell commit on a terminal, ssh with a question", c.name, took,
                      9s * limit_stretch());
        EXPECT_EQ(ran_programs(log), "");
        const auto record = home.record();
        EXPECT_EQ(record.state, SyncState::Enabled);
        EXPECT_EQ(record.consecutive_failures, 1u);
        ASSERT_TRUE(record.last_failure_reason.has_value());
        EXPECT_NE(record.last_failure_reason->find(c.reason), std::string::npos)
            << *record.last_failure_reason;
        // The terminal shows the commit's line as git's, the tool's one line on the failed sync,
        // and no question: before them at most the progress line of a commit that ran longer
        // than 2 s, rewritten in place and erased.
        std::string shown = ran->out;
        const std::string commit_start = "[a-" + std::string(AGENT) + " ";
        const std::string commit_end = "] kept\r\n";
        const auto commit_at = shown.find(commit_start);
        ASSERT_NE(commit_at, std::string::npos) << "on the terminal: " << shown;
        const auto commit_line_end = shown.find(commit_end, commit_at);
        ASSERT_NE(commit_line_end, std::string::npos) << "on the terminal: " << shown;
        shown.erase(commit_at, commit_line_end + commit_end.size() - commit_at);
        const auto line_at = shown.rfind("vell: " + std::string(cli::SYNC_FAILED_TEXT));
        if (line_at != std::string::npos) {
            std::istringstream before(shown.substr(0, line_at));
            for (std::string piece; std::getline(before, piece, '\r');) {
                EXPECT_TRUE(piece.find_first_not_of(' ') == std::string::npos ||
                            piece.starts_with("vell: agent " + std::string(AGENT) + ": "))
                    << "on the terminal: " << shown;
            }
            shown.erase(0, line_at);
        }
        std::erase(shown, '\r');
        EXPECT_EQ(shown,
                  "vell: " + std::string(cli::SYNC_FAILED_TEXT) +
                      git::one_line(vellery::hide_url_credentials(
                          record.last_failure_detail.value_or(*record.last_failure_reason))) +
                      "\n")
            << "on the terminal";
        EXPECT_EQ(home.git_out(home.worktree(AGENT), {"log", "-1", "--format=%s"}), "kept");
    }
}

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
