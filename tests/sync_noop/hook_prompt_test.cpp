/*
 * Feeds one prompt event to the tool's hook-prompt command in a throw-away home and checks that no
 * sync work follows. The evidence comes from two sides: the child's exit code and error text, then
 * the sync settings loaded in this process from the child's home.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "sync_noop/fixtures.hpp"
#include "sync_noop/noop_tests.hpp"

namespace vell::test {

namespace {
// One prompt event exactly as the assistant sends it.
constexpr std::string_view HOOK_EVENT =
    R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
// Pins the exact byte count, with no trailing newline, so an edit to the event fails to compile
// until the number is updated too.
static_assert(HOOK_EVENT.size() == 65);
}  // namespace

void sync_noop_hook_prompt_subcommand_is_silent() {
    // Declared first and therefore released last, after the environment guard further down has
    // ended.
    const auto lock = serial_lock("");
    const TempDir home;
    ASSERT_NO_FATAL_FAILURE(write_assistant_settings(home.path()));

    auto command = tool_command(home.path());
    command.args = {"hook-prompt"};
    command.stdin_mode = platform::StdinMode::Bytes;
    command.stdin_bytes = std::string(HOOK_EVENT);
    command.limit = TOOL_LIMIT;
    const auto result = platform::run_process(command);
    ASSERT_TRUE(result.has_value()) << "failed to run vell hook-prompt";

    ASSERT_EQ(result->exit_code, 0) << "hook-prompt must exit 0 on the no-op path";

    const auto err = platform::decode_utf8_lossy(result->err);
    if (stderr_has_sync_marker(err)) {
        FAIL() << "no-op hook-prompt must fire NO sync subprocess; got stderr: " << err;
    }

    // KIV_HOME points at the tool's home only while the record is read, so a failing assertion
    // below leaves the environment as it was.
    vellery::SyncSettings settings;
    {
        // The child got KIV_HOME through its own environment, which does not affect this process.
        // The directory must match the one tool_command sets, or the checks below would look at
        // some other record.
        const auto guard = HomeEnvGuard::set(home.path() / TOOL_HOME_NAME);
        settings = vellery::load_sync_settings();
    }

    ASSERT_EQ(settings.consecutive_failures, 0u)
        << "hook-prompt no-op must not record any sync failure";
    ASSERT_FALSE(settings.last_failure_reason.has_value())
        << "no sync failure reason expected on no-op hook-prompt";
}

}  // namespace vell::test
