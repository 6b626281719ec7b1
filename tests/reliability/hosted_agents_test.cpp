// Many agents of one home against gitolite behind OpenSSH, through vell itself: sshd dropping
// connections past its MaxStartups while twelve agents commit at once, and a branch the server
// refuses for good. What one agent meets must not stop the others, what the server dropped must
// reach it with the next cycle that gets through, and status must say who is behind and why.

#ifndef _WIN32  // the servers are POSIX processes

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plain_git.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "remotes_servers.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far above what one command needs on a loaded machine; reaching it means a hang.
constexpr auto PROCESS_LIMIT = std::chrono::seconds(120);

class HostedAgents : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = LoopbackGitolite::missing_programs(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        root_ = fs::current_path() / "hosted-agents";
        fs::create_directories(root_ / "home");
    }

    void start(LoopbackGitolite::Options options = {}) {
        server_.emplace(root_ / "gitolite", options);
        ASSERT_TRUE(server_->ready());
        // The user's own ssh set-up, as vell's git finds it in the user's global config.
        PlainGit(root_ / "config-home")
            .out(root_, {"config", "--file", (root_ / ".gitconfig").string(), "core.sshCommand",
                         server_->ssh_command(LoopbackGitolite::Key::User)});
        const auto enabled = vell({"sync", "enable", server_->url(LoopbackGitolite::REPO)});
        ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    }

    platform::ProcessResult vell(const std::vector<std::string>& args) const {
        platform::ProcessRequest request;
        request.program = fs::path(VELL_TOOL_PATH_FWD).make_preferred().string();
        request.args = args;
        const std::string root = root_.string();
        request.env = {{"HOME", root},
                       {"USERPROFILE", root},
                       {"KIV_HOME", (root_ / "home").string()},
                       {"KIV_TRACE", std::nullopt},
                       {"GIT_CONFIG_GLOBAL", std::nullopt},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_TERMINAL_PROMPT", "0"}};
        request.working_dir = root_;
        request.limit = PROCESS_LIMIT;
        auto result = platform::run_process(request);
        if (!result) {
            ADD_FAILURE() << "vell could not be run";
            return {};
        }
        EXPECT_FALSE(result->timed_out) << "vell ran past " << PROCESS_LIMIT.count() << " s";
        return *result;
    }

    fs::path worktree(const std::string& id) const {
        return root_ / "home" / "psyches" / "tracked" / "agents" / id;
    }

    // The agent writes a file of its own and commits it, as its hook would.
    platform::ProcessResult commit(const std::string& id, const std::string& text) const {
        const auto written = platform::write_file(worktree(id) / "notes.md", text);
        EXPECT_TRUE(written.has_value());
        return vell({"commit", id, "-m", "notes of " + id, "notes.md"});
    }

    std::string local_head(const std::string& id) const {
        return PlainGit(root_ / "reader").out(worktree(id), {"rev-parse", "refs/heads/a-" + id});
    }
    std::string served_head(const std::string& id) const {
        return PlainGit(root_ / "reader")
            .out(server_->bare(LoopbackGitolite::REPO),
                 {"for-each-ref", "--format=%(objectname)", "refs/heads/a-" + id});
    }

    nlohmann::json status_json() const {
        const auto status = vell({"sync", "status", "--json"});
        auto json = nlohmann::json::parse(status.out, nullptr, false);
        EXPECT_TRUE(json.is_object()) << status.out;
        return json;
    }

    fs::path root_;
    std::optional<LoopbackGitolite> server_;
};

std::string agent_id(int i) {
    return std::string(i < 10 ? "p0" : "p") + std::to_string(i);
}

// Twelve agents commit at once while sshd lets one unauthenticated connection through at a time.
// Some cycles are dropped; status names each agent whose commits are not on the server; one more
// cycle of any one agent takes every agent's commits there.
TEST_F(HostedAgents, WhatADroppingServerKeptBackReachesItWithTheNextCycle) {
    start({.max_startups = "1:100:1"});
    constexpr int AGENTS = 12;
    for (int i = 0; i < AGENTS; ++i) {
        ASSERT_EQ(vell({"worktree", agent_id(i)}).exit_code, 0);
    }
    std::vector<std::thread> agents;
    std::vector<platform::ProcessResult> results(AGENTS);
    for (int i = 0; i < AGENTS; ++i) {
        agents.emplace_back([&, i] { results[i] = commit(agent_id(i), agent_id(i) + "\n"); });
    }
    for (auto& agent : agents) agent.join();
    for (int i = 0; i < AGENTS; ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << agent_id(i) << ": " << results[i].err;
    }
    ASSERT_GT(server_->dropped_connections(), 0) << "sshd dropped nothing: the test saw no drop";

    // Cycles that got through took the branches of those dropped before them along; whatever
    // is still behind, status says so.
    const auto behind_now = [&] {
        std::vector<std::string> behind;
        for (int i = 0; i < AGENTS; ++i) {
            if (served_head(agent_id(i)) != local_head(agent_id(i))) behind.push_back(agent_id(i));
        }
        return behind;
    };
    const auto expect_listed = [&](const std::vector<std::string>& behind) {
        const auto during = status_json();
        const auto listed = during.value("agents", nlohmann::json::object());
        for (const auto& id : behind) {
            EXPECT_TRUE(listed.contains(id) && listed.at(id).value("unpushed_commits", 0) > 0)
                << id << " is behind and status does not say so: " << during.dump();
        }
    };
    const auto storm = behind_now();
    expect_listed(storm);
    std::cout << "dropped: " << server_->dropped_connections() << " connections; behind after "
              << "the storm: " << storm.size() << " of " << AGENTS << " agents\n";

    // A server that drops every connection for a while: each agent commits once more and every
    // commit stays here, each agent said to be behind.
    {
        const SilentConnection hold(server_->port());
        ASSERT_TRUE(hold.greeted());
        ASSERT_EQ(vell({"sync", "resume"}).exit_code, 0);
        for (int i = 0; i < AGENTS; ++i) {
            const auto committed = commit(agent_id(i), agent_id(i) + " again\n");
            EXPECT_EQ(committed.exit_code, 0) << agent_id(i) << ": " << committed.err;
        }
        const auto all = behind_now();
        EXPECT_EQ(all.size(), static_cast<std::size_t>(AGENTS));
        expect_listed(all);
    }

    // The user resumes (a dropped connection opens the home's window) and one agent syncs.
    ASSERT_EQ(vell({"sync", "resume"}).exit_code, 0);
    const auto one_more = vell({"sync-pull", "--agent", agent_id(0)});
    EXPECT_EQ(one_more.exit_code, 0) << one_more.err;
    for (int i = 0; i < AGENTS; ++i) {
        EXPECT_EQ(served_head(agent_id(i)), local_head(agent_id(i))) << agent_id(i);
    }
    // Every agent is listed, none with commits behind or a failure of its own.
    const auto after = status_json();
    for (int i = 0; i < AGENTS; ++i) {
        const auto own = after.at("agents").at(agent_id(i));
        EXPECT_EQ(own.value("unpushed_commits", -1), 0) << after.dump();
        EXPECT_EQ(own.value("consecutive_failures", -1), 0) << after.dump();
    }
}

// A branch the server refuses for good holds back its agent alone, and status says which agent
// and why, in the server's words; the home's other agents go on syncing.
TEST_F(HostedAgents, ABranchTheServerRefusesHoldsBackItsAgentAlone) {
    start();
    const std::string locked = std::string(LoopbackGitolite::LOCKED_BRANCH).substr(2);
    for (const auto& id : {locked, std::string("p01")}) {
        ASSERT_EQ(vell({"worktree", id}).exit_code, 0);
    }
    const auto refused = commit(locked, "mine\n");
    EXPECT_EQ(refused.exit_code, 0) << "a refused sync failed the commit: " << refused.err;
    EXPECT_EQ(served_head(locked), "");

    const auto other = commit("p01", "theirs\n");
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(served_head("p01"), local_head("p01")) << "the other agent was held back too";

    const auto json = status_json();
    EXPECT_EQ(json.value("consecutive_failures", -1), 0) << json.dump();
    EXPECT_TRUE(json.value("next_retry_after_ts", nlohmann::json()).is_null()) << json.dump();
    const auto own = json.at("agents").at(locked);
    EXPECT_EQ(own.value("consecutive_failures", 0), 1) << json.dump();
    const std::string words =
        "DENIED by refs/heads/" + std::string(LoopbackGitolite::LOCKED_BRANCH);
    EXPECT_NE(own.value("last_failure_detail", "").find(words), std::string::npos) << json.dump();

    const auto text = vell({"sync", "status"});
    const std::string line =
        "agent " + locked + ": 1 commit not yet on the remote; its last failure";
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(words), std::string::npos) << text.out;
}

}  // namespace
}  // namespace vell::test

#endif
