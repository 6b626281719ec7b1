// Captures anew what real git prints to standard error against real servers, for the fixtures in
// tests/sync/fixtures/remote_texts that tell the kinds of remote failure apart. Runs only when
// VELL_CAPTURE_REMOTE_TEXTS names the folder to write, e.g.
//   VELL_CAPTURE_REMOTE_TEXTS=$PWD/tests/sync/fixtures/remote_texts
//     build/dev/tests/test_reliability --gtest_filter='RemoteTextCapture.*'
// (both on one line, in the worktree's root).
// What belongs to this machine (the test's directory, ports, the account) becomes a placeholder.
// cases.json keeps the cases documented from hosting services and gets the captured ones anew.

#ifndef _WIN32  // the servers are POSIX processes

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "plain_git.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "remotes_servers.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const CAPTURE_SWITCH = "VELL_CAPTURE_REMOTE_TEXTS";

const std::vector<std::pair<std::string, std::string>> PLACEHOLDERS = {
    {"<root>", "the capturing test's own temporary directory (absolute path)"},
    {"<port>", "the loopback port of the server (or of the port nothing listened on)"},
    {"<user>", "the account the ssh client logged in as (the server's own account)"},
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The first line a program prints about its version, on either stream.
std::string version_line(const std::string& program, std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = program;
    request.args = std::move(args);
    request.limit = std::chrono::seconds(10);
    const auto ran = platform::run_process(request);
    if (!ran) return "unknown";
    const auto& text = ran->out.empty() ? ran->err : ran->out;
    return text.substr(0, text.find('\n'));
}

std::string after(const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    return at == std::string::npos ? line : line.substr(at + marker.size());
}

struct Versions {
    std::string git = after(version_line("git", {"--version"}), "git version ");
    std::string ssh = [] {
        const auto line = version_line("ssh", {"-V"});
        return line.substr(0, line.find(','));
    }();
    std::string nginx = after(version_line("nginx", {"-v"}), "nginx version: ");
    std::string fcgiwrap = [] {
        platform::ProcessRequest request;
        request.program = "fcgiwrap";
        request.args = {"-h"};
        request.limit = std::chrono::seconds(10);
        const auto ran = platform::run_process(request);
        if (!ran) return std::string("unknown");
        const auto text = ran->out + ran->err;
        const auto at = text.find("fcgiwrap version ");
        return at == std::string::npos ? std::string("unknown")
                                       : text.substr(at + 17, text.find('\n', at) - at - 17);
    }();
};

class Capture {
  public:
    Capture(fs::path root, std::string account) : root_(std::move(root)), account_(account) {}

    void add(const std::string& file, const std::string& server, const std::string& operation,
             const std::string& situation, const std::string& source,
             const platform::ProcessResult& ran, const std::vector<int>& ports) {
        EXPECT_FALSE(ran.succeeded()) << file << " did not fail:\n" << ran.err;
        auto text = ran.err;
        replace_all(text, root_.string(), "<root>");
        for (int port : ports) {
            const auto number = std::to_string(port);
            replace_all(text, ":" + number, ":<port>");
            replace_all(text, "port " + number, "port <port>");
        }
        if (!account_.empty()) replace_all(text, account_ + "@127.0.0.1", "<user>@127.0.0.1");
        json placeholders = json::array();
        for (const auto& [name, meaning] : PLACEHOLDERS) {
            if (text.find(name) != std::string::npos) placeholders.push_back(name);
        }
        texts_.emplace_back(file, text);
        cases_.push_back({{"file", file},
                          {"server", server},
                          {"operation", operation},
                          {"situation", situation},
                          {"source", source},
                          {"kind", "captured"},
                          {"exit_code", ran.exit_code},
                          {"placeholders", placeholders}});
    }

    void write(const fs::path& dir) const {
        fs::create_directories(dir);
        for (const auto& [file, text] : texts_) {
            ASSERT_TRUE(platform::write_file(dir / file, text).has_value()) << file;
        }
        json index = json::object();
        if (auto old = platform::read_file(dir / "cases.json")) index = json::parse(*old);
        json cases = json::array();
        std::set<std::string> written;
        for (const auto& c : cases_) {
            cases.push_back(c);
            written.insert(c["file"].get<std::string>());
        }
        // The documented cases are written by hand; they stay as they are. So does a captured
        // wording this run did not meet again (one of the two ways a dropped connection ends),
        // as long as its file is there.
        if (index.contains("cases")) {
            for (const auto& c : index["cases"]) {
                const auto file = c.value("file", "");
                if (written.contains(file)) continue;
                if (c.value("kind", "") == "captured") {
                    if (!fs::exists(dir / file)) continue;
                    std::cout << "kept from an earlier capture: " << file << "\n";
                }
                cases.push_back(c);
            }
        }
        // In the order of their files, so that a capture anew changes only what changed.
        std::sort(cases.begin(), cases.end(), [](const json& a, const json& b) {
            return a["file"].get<std::string>() < b["file"].get<std::string>();
        });
        index["cases"] = cases;
        json placeholders = json::object();
        for (const auto& [name, meaning] : PLACEHOLDERS) placeholders[name] = meaning;
        index["placeholders"] = placeholders;
        ASSERT_TRUE(platform::write_file(dir / "cases.json", index.dump(2) + "\n").has_value());
    }

  private:
    fs::path root_;
    std::string account_;
    std::vector<std::pair<std::string, std::string>> texts_;
    json cases_ = json::array();
};

void write_hook(const fs::path& bare, const std::string& name, const std::string& message) {
    const auto hook = bare / "hooks" / name;
    ASSERT_TRUE(platform::write_file(hook, "#!/bin/sh\necho '" + message + "' >&2\nexit 1\n"));
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
}

std::string account_name() {
    const auto* user = ::getpwuid(::getuid());
    return user ? user->pw_name : "";
}

TEST(RemoteTextCapture, FromRealServers) {
    const char* destination = std::getenv(CAPTURE_SWITCH);
    if (destination == nullptr || *destination == '\0') {
        GTEST_SKIP() << "captures only when " << CAPTURE_SWITCH << " names the folder to write";
    }
    for (const auto& missing :
         {LoopbackGitolite::missing_programs(), LoopbackNginx::missing_programs()}) {
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    const fs::path root = fs::current_path();
    const Versions versions;
    const PlainGit git(root / "user-home");
    Capture capture(root, account_name());
    const std::string by_git = "with git " + versions.git;

    // ---- a repository by its path ----
    {
        const auto local = root / "local";
        fs::create_directories(local);
        git.out(local, {"init", "-q", "--bare", "origin.git"});
        git.out(local, {"init", "-q", "--bare", "hooked.git"});
        write_hook(local / "hooked.git", "pre-receive", "pushes to this repository are closed");
        const auto clone = local / "clone";
        git.out(local, {"clone", "-q", (local / "origin.git").string(), clone.string()});
        git.out(clone, {"checkout", "-q", "-b", "main"});
        git.commit(clone, "first");
        git.out(clone, {"push", "-q", "origin", "main", "main:a-issue-404"});
        const auto other = local / "other";
        git.out(local,
                {"clone", "-q", "-b", "main", (local / "origin.git").string(), other.string()});
        git.out(other, {"push", "-q", "origin", git.commit(other, "theirs") + ":a-issue-404"});
        git.commit(clone, "ours");

        const auto source = "captured from git " + versions.git + " on a local path";
        const auto missing = (local / "missing.git").string();
        capture.add("local_fetch_missing_repository_path.txt", "local", "fetch",
                    "repository missing, named by its plain path", source,
                    git.run(clone, {"fetch", missing}), {});
        capture.add("local_fetch_missing_repository_file_url.txt", "local", "fetch",
                    "repository missing, named by a file:// URL", source,
                    git.run(clone, {"fetch", "file://" + missing}), {});
        capture.add("local_push_missing_repository_path.txt", "local", "push",
                    "repository missing, named by its plain path", source,
                    git.run(clone, {"push", missing, "HEAD:main"}), {});
        capture.add("local_push_hook_refused.txt", "local", "push",
                    "push refused by the remote's pre-receive hook", source,
                    git.run(clone, {"push", (local / "hooked.git").string(), "HEAD:a-agent"}), {});
        capture.add("local_push_fetch_first.txt", "local", "push",
                    "push of branch a-issue-404 rejected: the remote holds a commit the pusher "
                    "never fetched (fetch first)",
                    source, git.run(clone, {"push", "origin", "HEAD:a-issue-404"}), {});
        git.out(clone, {"fetch", "-q", "origin"});
        capture.add("local_push_non_fast_forward.txt", "local", "push",
                    "non-fast-forward push of branch a-issue-404 rejected (the remote's commit "
                    "fetched, not merged)",
                    source, git.run(clone, {"push", "origin", "HEAD:a-issue-404"}), {});

        // A lock left by another writer on the ref the push updates, and on the remote-tracking
        // ref a fetch updates.
        const auto remote_lock = local / "origin.git" / "refs" / "heads" / "main.lock";
        ASSERT_TRUE(platform::write_file(remote_lock, "").has_value());
        capture.add("local_push_ref_lock_held.txt", "local", "push",
                    "the remote's ref is locked by another writer (cannot lock ref)", source,
                    git.run(clone, {"push", "origin", "HEAD:main"}), {});
        fs::remove(remote_lock);
        git.out(other, {"push", "-q", "origin", git.commit(other, "moved on") + ":main"});
        const auto local_lock = clone / ".git" / "refs" / "remotes" / "origin" / "main.lock";
        ASSERT_TRUE(platform::write_file(local_lock, "").has_value());
        capture.add("local_fetch_ref_lock_held.txt", "local", "fetch",
                    "the local remote-tracking ref is locked by another writer (cannot lock ref)",
                    source, git.run(clone, {"fetch", "origin"}), {});
        fs::remove(local_lock);
    }

    // ---- git daemon ----
    {
        const auto base = root / "daemon" / "repos";
        fs::create_directories(base);
        git.out(base, {"init", "-q", "--bare", "agents.git"});
        const GitDaemon daemon(base);
        const auto source = "captured from git daemon " + versions.git + " on loopback";
        capture.add("daemon_fetch_missing_repository.txt", "git daemon", "fetch",
                    "repository missing (access denied or repository not exported)", source,
                    git.run(root, {"ls-remote", daemon.url("missing.git")}), {daemon.port()});
        capture.add(
            "daemon_push_missing_repository.txt", "git daemon", "push",
            "repository missing (access denied or repository not exported)", source,
            git.run(root / "local" / "clone", {"push", daemon.url("missing.git"), "HEAD:main"}),
            {daemon.port()});
    }

    // ---- OpenSSH without gitolite ----
    {
        const LoopbackSshServer ssh(root / "sshd");
        const auto repo = root / "local" / "origin.git";
        const PlainGit stranger(root / "stranger-home",
                                ssh.ssh_command(LoopbackSshServer::HostKey::Known,
                                                LoopbackSshServer::ClientKey::Unknown));
        const auto source = "captured from " + versions.ssh + " (sshd on loopback) " + by_git;
        capture.add("ssh_fetch_unknown_key.txt", "OpenSSH", "fetch",
                    "the server does not know the client's key (Permission denied (publickey))",
                    source, stranger.run(root / "local" / "clone", {"fetch", ssh.url(repo)}),
                    {ssh.port()});
        capture.add("ssh_push_unknown_key.txt", "OpenSSH", "push",
                    "the server does not know the client's key (Permission denied (publickey))",
                    source,
                    stranger.run(root / "local" / "clone", {"push", ssh.url(repo), "HEAD:a-x"}),
                    {ssh.port()});
        const int nobody = free_loopback_port();
        const PlainGit user(root / "user-ssh-home",
                            ssh.ssh_command(LoopbackSshServer::HostKey::Known,
                                            LoopbackSshServer::ClientKey::Plain));
        const auto refused_url =
            "ssh://" + account_name() + "@127.0.0.1:" + std::to_string(nobody) + repo.string();
        capture.add("ssh_fetch_connection_refused.txt", "OpenSSH", "fetch",
                    "no server listens on the port (connection refused)", source,
                    user.run(root / "local" / "clone", {"fetch", refused_url}), {nobody});
        capture.add("ssh_push_connection_refused.txt", "OpenSSH", "push",
                    "no server listens on the port (connection refused)", source,
                    user.run(root / "local" / "clone", {"push", refused_url, "HEAD:a-x"}),
                    {nobody});
    }

    // ---- gitolite over OpenSSH ----
    {
        const LoopbackGitolite gitolite(root / "gitolite");
        ASSERT_TRUE(gitolite.ready());
        const auto source = "captured from gitolite3 " + gitolite.version() + " over " +
                            versions.ssh + " on loopback " + by_git;
        const PlainGit alice(root / "alice-home",
                             gitolite.ssh_command(LoopbackGitolite::Key::User));
        const auto clone = root / "gitolite-clone";
        alice.out(root, {"clone", "-q", gitolite.url(LoopbackGitolite::REPO), clone.string()});
        alice.out(clone, {"checkout", "-q", "-b", "main"});
        alice.commit(clone, "first");
        alice.out(clone, {"push", "-q", "origin", "main"});
        const std::vector<int> port = {gitolite.port()};
        capture.add("gitolite_fetch_missing_repository.txt", "gitolite", "fetch",
                    "repository missing, on read (R any ... DENIED by fallthru)", source,
                    alice.run(clone, {"fetch", gitolite.url("missing")}), port);
        capture.add("gitolite_push_missing_repository.txt", "gitolite", "push",
                    "repository missing, on write (W any ... DENIED by fallthru)", source,
                    alice.run(clone, {"push", gitolite.url("missing"), "HEAD:main"}), port);
        capture.add("gitolite_push_ref_rule_denied.txt", "gitolite", "push",
                    "write to refs/heads/a-locked denied by a ref rule (hook declined)", source,
                    alice.run(clone, {"push", "origin", "HEAD:a-locked"}), port);
        const PlainGit stranger(root / "stranger-gitolite-home",
                                gitolite.ssh_command(LoopbackGitolite::Key::Stranger));
        capture.add("gitolite_fetch_key_not_authorized.txt", "gitolite", "fetch",
                    "key not authorized at all (Permission denied (publickey))", source,
                    stranger.run(clone, {"fetch", "origin"}), port);
        capture.add("gitolite_push_key_not_authorized.txt", "gitolite", "push",
                    "key not authorized at all (Permission denied (publickey))", source,
                    stranger.run(clone, {"push", "origin", "HEAD:a-x"}), port);
    }
    {
        const LoopbackGitolite gitolite(root / "gitolite-throttled", {.max_startups = "1:100:1"});
        ASSERT_TRUE(gitolite.ready());
        const auto source = "captured from gitolite3 " + gitolite.version() + " over " +
                            versions.ssh +
                            " on loopback (sshd MaxStartups 1:100:1, one client "
                            "holding the unauthenticated slot) " +
                            by_git;
        const PlainGit alice(root / "alice-throttled-home",
                             gitolite.ssh_command(LoopbackGitolite::Key::User));
        const auto clone = root / "gitolite-clone";
        alice.out(clone, {"remote", "add", "throttled", gitolite.url(LoopbackGitolite::REPO)});
        const SilentConnection held(gitolite.port());
        ASSERT_TRUE(held.greeted());
        const std::vector<int> port = {gitolite.port()};
        // The client reads either a reset or an orderly close, as the server's close meets
        // what the client already sent: each wording is kept once, for fetch and for push.
        struct Variant {
            const char* name;
            const char* says;
        } const variants[] = {
            {"reset", "kex_exchange_identification: read: Connection reset by peer"},
            {"closed", "kex_exchange_identification: Connection closed by remote host"},
        };
        for (const char* operation : {"fetch", "push"}) {
            const bool push = std::string(operation) == "push";
            std::set<std::string> seen;
            for (int attempt = 0; attempt < 40 && seen.size() < std::size(variants); ++attempt) {
                const auto ran = alice.run(
                    clone, push ? std::vector<std::string>{"push", "throttled", "HEAD:a-x"}
                                : std::vector<std::string>{"fetch", "throttled"});
                for (const auto& variant : variants) {
                    if (ran.err.find(variant.says) == std::string::npos ||
                        !seen.insert(variant.name).second) {
                        continue;
                    }
                    capture.add(std::string("gitolite_") + operation + "_maxstartups_dropped_" +
                                    variant.name + ".txt",
                                "gitolite", operation,
                                std::string("connection dropped by sshd past MaxStartups (the "
                                            "client saw the connection ") +
                                    (std::string(variant.name) == "reset" ? "reset" : "closed") +
                                    ")",
                                source, ran, port);
                }
            }
            EXPECT_FALSE(seen.empty()) << operation << ": no drop was seen";
        }
        EXPECT_GT(gitolite.dropped_connections(), 0);
    }

    // ---- nginx, fcgiwrap and git http-backend ----
    {
        const auto repos = root / "nginx-repos";
        fs::create_directories(repos);
        git.out(repos, {"init", "-q", "--bare", "agents.git"});
        git.out(repos, {"init", "-q", "--bare", "frozen.git"});
        write_hook(repos / "frozen.git", "pre-receive",
                   "error: Repository is read-only: frozen until ticket 404 is closed");
        const LoopbackHttpServer::BasicAuth alice{"alice", "pw-7Hq2"};
        const LoopbackNginx nginx(root / "nginx", repos, alice, {{"broken", 500}, {"busy", 503}});
        ASSERT_TRUE(nginx.ready());
        const auto source = "captured from " + versions.nginx + " with fcgiwrap " +
                            versions.fcgiwrap + " and git http-backend " + versions.git +
                            " on loopback " + by_git;
        const auto clone = root / "local" / "clone";
        const std::vector<int> port = {nginx.port()};
        struct Case {
            const char* file;
            const char* operation;
            const char* situation;
            std::string url;
        } const cases[] = {
            {"nginx_fetch_401_no_credentials.txt", "fetch",
             "401 without credentials, no terminal and no credential helper to ask",
             nginx.url("agents.git")},
            {"nginx_push_401_no_credentials.txt", "push",
             "401 without credentials, no terminal and no credential helper to ask",
             nginx.url("agents.git")},
            {"nginx_fetch_401_wrong_credentials.txt", "fetch", "401 with wrong credentials",
             nginx.url_with({"alice", "wrong"}, "agents.git")},
            {"nginx_push_401_wrong_credentials.txt", "push", "401 with wrong credentials",
             nginx.url_with({"alice", "wrong"}, "agents.git")},
            {"nginx_fetch_404_missing_repository.txt", "fetch", "404: repository missing",
             nginx.url_with(alice, "missing.git")},
            {"nginx_push_404_missing_repository.txt", "push", "404: repository missing",
             nginx.url_with(alice, "missing.git")},
            {"nginx_fetch_500.txt", "fetch", "500 from the server",
             nginx.url_with(alice, "broken/agents.git")},
            {"nginx_push_500.txt", "push", "500 from the server",
             nginx.url_with(alice, "broken/agents.git")},
            {"nginx_fetch_503.txt", "fetch", "503 from the server",
             nginx.url_with(alice, "busy/agents.git")},
            {"nginx_push_503.txt", "push", "503 from the server",
             nginx.url_with(alice, "busy/agents.git")},
            {"nginx_push_hook_read_only_404.txt", "push",
             "pre-receive hook refuses: the repository is read-only (its message holds 404)",
             nginx.url_with(alice, "frozen.git")},
        };
        for (const auto& c : cases) {
            const bool push = std::string(c.operation) == "push";
            capture.add(c.file, "nginx + git http-backend", c.operation, c.situation, source,
                        git.run(clone, push ? std::vector<std::string>{"push", c.url, "HEAD:a-x"}
                                            : std::vector<std::string>{"fetch", c.url}),
                        port);
        }
    }

    capture.write(destination);
}

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
