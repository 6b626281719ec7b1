// What a person does by following the README alone: the assistant's hooks from its settings
// example, fed a hook event as the assistant would, and the walk-through of one agent on two
// machines, the commands read from the README itself so that the two cannot drift apart.

#ifndef _WIN32  // the README's commands are for a POSIX shell

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "sync_noop/fixtures.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;

// The body of the README's fenced block whose info string is `info` ("```sh first-machine").
std::string readme_block(const std::string& info) {
    const auto readme = platform::read_file(fs::path(README_PATH).make_preferred());
    if (!readme) {
        ADD_FAILURE() << "cannot read " << README_PATH;
        return {};
    }
    const std::string open = "```" + info + "\n";
    const auto start = readme->find(open);
    if (start == std::string::npos) {
        ADD_FAILURE() << "the README has no block \"" << open << "\"";
        return {};
    }
    const auto body = start + open.size();
    const auto end = readme->find("\n```", body);
    return readme->substr(body, end == std::string::npos ? std::string::npos : end - body + 1);
}

// One machine: a home of its own, and a shell that finds the vell under test on PATH.
struct Machine {
    explicit Machine(const fs::path& root) : home(root) { fs::create_directories(home); }

    platform::ProcessResult shell(
        const std::string& script, const std::string& input = {},
        const std::vector<std::pair<std::string, std::string>>& vars = {}) {
        auto request = tool_command(home);
        const auto tool_dir = platform::path_text_lossy(tool_path_native().parent_path());
        request.program = "/bin/sh";
        request.args = {"-c", "set -e\n" + script};
        request.env.push_back({"PATH", tool_dir + ":" + platform::env_var("PATH").value_or("")});
        request.env.push_back({"GIT_TERMINAL_PROMPT", "0"});
        for (const auto& [name, value] : vars) request.env.push_back({name, value});
        request.working_dir = home;
        request.stdin_mode = platform::StdinMode::Bytes;
        request.stdin_bytes = input;
        request.limit = std::chrono::seconds(120);
        auto result = platform::run_process(request);
        if (!result) {
            ADD_FAILURE() << "cannot run the shell";
            return {};
        }
        return *result;
    }

    fs::path home;
};

// The settings example's hook commands, as the assistant runs them: each in a shell, the event
// on standard input. The Stop hook commits the agent's file once the agent wrote it.
TEST(Readme, TheHookSettingsExampleRunsAsTheAssistantRunsIt) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const auto settings = nlohmann::json::parse(readme_block("json hooks"), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << "the README's hook settings are no JSON object";
    const TempDir dir;
    Machine machine(dir / "machine");
    const std::string event = R"({"session_id":"s1","hook_event_name":"X","prompt":"hello"})";

    const auto run_hooks = [&](const std::string& name) {
        const auto& groups = settings.at("hooks").at(name);
        for (const auto& group : groups) {
            for (const auto& hook : group.at("hooks")) {
                const auto command = hook.at("command").get<std::string>();
                const auto ran = machine.shell(command, event);
                EXPECT_EQ(ran.exit_code, 0) << name << ": " << command << "\n" << ran.err;
            }
        }
    };
    run_hooks("SessionStart");
    run_hooks("UserPromptSubmit");
    const auto worktree =
        machine.home / TOOL_HOME_NAME / "psyches" / "tracked" / "agents" / "notes";
    ASSERT_TRUE(fs::exists(worktree)) << "the session's start made no directory for the agent";
    ASSERT_TRUE(platform::write_file(worktree / "MEMORY.md", "remember this\n").has_value());
    run_hooks("Stop");
    const auto log = git_in(worktree, {"log", "-1", "--format=%s", "--", "MEMORY.md"});
    EXPECT_EQ(platform::trim_unicode_whitespace(log.out), "notes of the session") << log.err;
}

// One agent on two machines, exactly as the README says, through one remote.
TEST(Readme, TheTwoMachineWalkThroughGivesTheSecondMachineTheFirstOnesWork) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const TempDir dir;
    const auto remote = dir / "remote.git";
    ASSERT_EQ(
        git_in(dir.path(), {"init", "--bare", "-q", platform::path_text_lossy(remote)}).exit_code,
        0);
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"REMOTE", platform::path_text_lossy(remote)}};

    Machine first(dir / "first");
    const auto on_first = first.shell(readme_block("sh first-machine"), {}, vars);
    ASSERT_EQ(on_first.exit_code, 0) << on_first.out << on_first.err;
    EXPECT_NE(on_first.out.find("Sync is on"), std::string::npos) << on_first.out;

    Machine second(dir / "second");
    const auto on_second = second.shell(readme_block("sh second-machine"), {}, vars);
    ASSERT_EQ(on_second.exit_code, 0) << on_second.out << on_second.err;
    // `cat MEMORY.md` on the second machine shows the first one's line.
    EXPECT_NE(on_second.out.find("met the team on Monday"), std::string::npos) << on_second.out;

    // And the first machine's next session start brings the second one's line in.
    const auto back = first.shell(
        "vell sync-pull --agent notes >/dev/null\n"
        "cat \"$(vell worktree notes)/MEMORY.md\"",
        {}, vars);
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out.substr(back.out.find("met the team")),
              "met the team on Monday\nthe second machine was here\n")
        << back.out;
}

}  // namespace
}  // namespace vell::test

#endif
