#include <gtest/gtest.h>

#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "sync_noop/fixtures.hpp"
#include "sync_noop/noop_tests.hpp"

namespace vell::test {

void sync_noop_async_pull_subcommand_is_silent() {
    const auto lock = serial_lock("");
    const TempDir home;
    ASSERT_NO_FATAL_FAILURE(write_assistant_settings(home.path()));

    auto command = tool_command(home.path());
    command.args = {"sync-pull-async", "--agent", std::string(AGENT_ID)};
    // The pipe stays open and silent for as long as the tool runs: a tool that waits for its
    // standard input is held until the limit kills it.
    command.stdin_mode = platform::StdinMode::HeldOpen;
    command.limit = TOOL_LIMIT;
    const auto result = platform::run_process(command);
    ASSERT_TRUE(result.has_value()) << "failed to run vell sync-pull-async";

    ASSERT_EQ(result->exit_code, 0) << "sync-pull-async must always exit 0 (D-14 fire-and-forget)";

    const auto err = platform::decode_utf8_lossy(result->err);
    if (stderr_has_sync_marker(err)) {
        FAIL() << "no-op sync-pull-async must fire NO sync subprocess; got stderr: " << err;
    }

    const auto rebase_merge = home.path() / ".kiv" / "psyches" / "tracked" / "agents" /
                              std::string(AGENT_ID) / ".git" / "rebase-merge";
    ASSERT_FALSE(entry_exists(rebase_merge)) << "no rebase state expected after a no-op async pull";
    // A linked worktree keeps its rebase state in the git directory its .git file names.
    if (const auto own = own_git_dir(rebase_merge.parent_path().parent_path())) {
        ASSERT_FALSE(entry_exists(*own / "rebase-merge"))
            << "no rebase state expected after a no-op async pull";
    }
}

}  // namespace vell::test
