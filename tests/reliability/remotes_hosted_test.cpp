// The hosted kinds of remote the suite serves besides its own: gitolite behind OpenSSH, and nginx
// handing "git http-backend" to fcgiwrap. Plain git clones, pushes and fetches through each, and
// each refuses what it is set up to refuse, with its own status or text: a ref rule, a
// repository that does not exist, a key it does not know, credentials, a status of the server's
// own, connections past sshd's MaxStartups.

#ifndef _WIN32  // the servers are POSIX processes

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plain_git.hpp"
#include "platform/fs.hpp"
#include "remotes_servers.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string file_text(const fs::path& path) {
    auto read = platform::read_file(path);
    return read ? *read : std::string();
}

// ---- gitolite ----

class HostedGitolite : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = LoopbackGitolite::missing_programs(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }

    // A server with `options`, and git for its user.
    void start(LoopbackGitolite::Options options = {}) {
        server_.emplace(root_ / "gitolite", options);
        ASSERT_TRUE(server_->ready());
        git_.emplace(root_ / "user-home", server_->ssh_command(LoopbackGitolite::Key::User));
    }

    // A clone of REPO holding a first commit of the user's, pushed as its `main`.
    fs::path clone_with_main() {
        const auto clone = root_ / "clone";
        git_->out(root_, {"clone", "-q", server_->url(LoopbackGitolite::REPO), clone.string()});
        git_->out(clone, {"checkout", "-q", "-b", "main"});
        git_->commit(clone, "first");
        git_->out(clone, {"push", "-q", "origin", "main"});
        return clone;
    }

    std::string served_head(const std::string& branch) const {
        return PlainGit(root_ / "server-side")
            .out(server_->bare(LoopbackGitolite::REPO),
                 {"for-each-ref", "--format=%(objectname)", "refs/heads/" + branch});
    }

    fs::path root_ = fs::current_path();
    std::optional<LoopbackGitolite> server_;
    std::optional<PlainGit> git_;
};

TEST_F(HostedGitolite, ClonesPushesAndFetchesAsItsUser) {
    start();
    const auto clone = clone_with_main();
    const auto pushed = git_->commit(clone, "second");
    git_->out(clone, {"push", "-q", "origin", "HEAD:a-alice"});
    EXPECT_EQ(served_head("a-alice"), pushed);

    const auto other = root_ / "other";
    git_->out(root_, {"clone", "-q", server_->url(LoopbackGitolite::REPO), other.string()});
    git_->out(other, {"fetch", "-q", "origin"});
    EXPECT_EQ(git_->out(other, {"rev-parse", "origin/a-alice"}), pushed);
}

TEST_F(HostedGitolite, RefusesAPushOfTheLockedBranchByItsRule) {
    start();
    const auto clone = clone_with_main();
    const auto ran = git_->run(
        clone, {"push", "origin", std::string("HEAD:") + LoopbackGitolite::LOCKED_BRANCH});
    EXPECT_FALSE(ran.succeeded());
    EXPECT_TRUE(holds(ran.err,
                      "remote: FATAL: W refs/heads/a-locked agents alice DENIED by "
                      "refs/heads/a-locked"))
        << ran.err;
    EXPECT_TRUE(holds(ran.err, "[remote rejected] HEAD -> a-locked (hook declined)")) << ran.err;
    EXPECT_EQ(served_head(LoopbackGitolite::LOCKED_BRANCH), "");
    // The same user may still push any other branch.
    EXPECT_TRUE(git_->run(clone, {"push", "origin", "HEAD:a-open"}).succeeded());
}

TEST_F(HostedGitolite, RefusesARepositoryThatDoesNotExistForReadAndWrite) {
    start();
    const auto clone = clone_with_main();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* refusal;
    } const cases[] = {
        {"fetch",
         {"fetch", server_->url("nowhere")},
         "FATAL: R any nowhere alice DENIED by fallthru"},
        {"push",
         {"push", server_->url("nowhere"), "HEAD:main"},
         "FATAL: W any nowhere alice DENIED by fallthru"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = git_->run(clone, c.args);
        EXPECT_EQ(ran.exit_code, 128);
        EXPECT_TRUE(holds(ran.err, c.refusal)) << ran.err;
        EXPECT_TRUE(holds(ran.err, "fatal: Could not read from remote repository.")) << ran.err;
    }
    // A refused name is not created on the way.
    EXPECT_FALSE(fs::exists(server_->bare("nowhere")));
}

TEST_F(HostedGitolite, RefusesAKeyItDoesNotKnow) {
    start();
    const PlainGit stranger(root_ / "stranger-home",
                            server_->ssh_command(LoopbackGitolite::Key::Stranger));
    const auto ran = stranger.run(root_, {"ls-remote", server_->url(LoopbackGitolite::REPO)});
    EXPECT_EQ(ran.exit_code, 128);
    EXPECT_TRUE(holds(ran.err, "@127.0.0.1: Permission denied (publickey).")) << ran.err;
}

// sshd drops a connection that arrives while `full` others are still unauthenticated. Clients
// started together race each other; rounds are repeated until one of them lost (the first in
// every round has no one to race and gets through).
TEST_F(HostedGitolite, LowMaxStartupsDropsConcurrentConnections) {
    start({.max_startups = "1:100:1"});
    constexpr int CLIENTS = 8;
    int failures = 0;
    for (int round = 0; round < 5 && failures == 0; ++round) {
        std::vector<platform::ProcessResult> results(CLIENTS);
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] =
                    git_->run(root_, {"ls-remote", server_->url(LoopbackGitolite::REPO)});
            });
        }
        for (auto& client : clients) client.join();
        int successes = 0;
        for (const auto& ran : results) {
            if (ran.succeeded()) {
                ++successes;
                continue;
            }
            ++failures;
            // Dropped before the key exchange, and by nothing else.
            EXPECT_TRUE(holds(ran.err, "kex_exchange_identification: ")) << ran.err;
        }
        EXPECT_GE(successes, 1) << "round " << round;
    }
    ASSERT_GT(failures, 0) << "no connection was dropped in five rounds";
    EXPECT_EQ(server_->dropped_connections(), failures) << file_text(server_->sshd_log());
    EXPECT_TRUE(holds(file_text(server_->sshd_log()), "beginning MaxStartups throttling"));
}

// A client that never finishes its handshake holds the one unauthenticated slot that MaxStartups
// "1:100:1" leaves: every connection after it is dropped, a fetch's and a push's alike.
TEST_F(HostedGitolite, AnUnfinishedHandshakeMakesLowMaxStartupsDropTheNextConnections) {
    start({.max_startups = "1:100:1"});
    const auto clone = clone_with_main();
    const SilentConnection held(server_->port());
    ASSERT_TRUE(held.greeted());
    const std::vector<std::string> operations[] = {
        {"fetch", "origin"},
        {"push", "origin", "HEAD:a-dropped"},
        {"ls-remote", server_->url(LoopbackGitolite::REPO)},
    };
    for (const auto& args : operations) {
        SCOPED_TRACE(args.front());
        const auto ran = git_->run(clone, args);
        EXPECT_EQ(ran.exit_code, 128);
        EXPECT_TRUE(holds(ran.err, "kex_exchange_identification: ")) << ran.err;
        EXPECT_TRUE(holds(ran.err, "fatal: Could not read from remote repository.")) << ran.err;
    }
    EXPECT_EQ(server_->dropped_connections(), 3) << file_text(server_->sshd_log());
    EXPECT_EQ(served_head("a-dropped"), "");
}

// ---- nginx ----

const LoopbackHttpServer::BasicAuth ALICE{"alice", "pw-7Hq2"};

class HostedNginx : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = LoopbackNginx::missing_programs(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        fs::create_directories(repos_);
        git_.out(repos_, {"init", "-q", "--bare", "agents.git"});
        server_.emplace(root_ / "nginx", repos_, ALICE,
                        std::vector<LoopbackNginx::FixedStatus>{{"broken", 500}, {"busy", 503}});
        ASSERT_TRUE(server_->ready());
    }

    fs::path root_ = fs::current_path();
    fs::path repos_ = root_ / "repos";
    PlainGit git_{root_ / "user-home"};
    std::optional<LoopbackNginx> server_;
};

TEST_F(HostedNginx, ClonesPushesAndFetchesWithCredentials) {
    const auto url = server_->url_with(ALICE, "agents.git");
    const auto clone = root_ / "clone";
    git_.out(root_, {"clone", "-q", url, clone.string()});
    git_.out(clone, {"checkout", "-q", "-b", "main"});
    const auto pushed = git_.commit(clone, "first");
    git_.out(clone, {"push", "-q", "origin", "main"});
    EXPECT_EQ(git_.out(repos_ / "agents.git", {"rev-parse", "main"}), pushed);

    const auto other = root_ / "other";
    git_.out(root_, {"clone", "-q", "-b", "main", url, other.string()});
    EXPECT_EQ(git_.out(other, {"rev-parse", "HEAD"}), pushed);
    git_.out(other, {"fetch", "-q", "origin"});
}

TEST_F(HostedNginx, AnswersEachRefusalWithItsStatus) {
    struct Case {
        const char* name;
        std::string url;
        const char* status;  // as nginx's access log records the answer to git's first request
        const char* git_says;
    } const cases[] = {
        {"no credentials", server_->url("agents.git"), "401",
         "fatal: could not read Username for 'http://127.0.0.1:"},
        {"wrong credentials", server_->url_with({"alice", "wrong"}, "agents.git"), "401",
         "fatal: Authentication failed for 'http://127.0.0.1:"},
        {"missing repository", server_->url_with(ALICE, "missing.git"), "404",
         "/missing.git/' not found"},
        {"server error", server_->url_with(ALICE, "broken/agents.git"), "500",
         "The requested URL returned error: 500"},
        {"unavailable", server_->url_with(ALICE, "busy/agents.git"), "503",
         "The requested URL returned error: 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = git_.run(root_, {"ls-remote", c.url});
        EXPECT_EQ(ran.exit_code, 128);
        EXPECT_TRUE(holds(ran.err, c.git_says)) << ran.err;
        const auto access = file_text(server_->error_log().parent_path() / "access.log");
        const auto last_line = access.substr(access.rfind('\n', access.size() - 2) + 1);
        EXPECT_TRUE(holds(last_line, std::string("HTTP/1.1\" ") + c.status + " ")) << last_line;
    }
}

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
