/*
 * Commits a file to an agent worktree by calling the tracked functions in this process, with no
 * child tool, and checks that the commit neither adds a remote nor records a sync failure nor
 * leaves a rebase under way. KIV_HOME stays set for the whole body because the worktree, the
 * commit and the settings are all handled here.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "sync_noop/fixtures.hpp"
#include "sync_noop/noop_tests.hpp"

namespace vell::test {

namespace {
constexpr std::string_view PAYLOAD_NAME = "test.md";
constexpr std::string_view PAYLOAD_TEXT = "phase 35 noop\n";
constexpr std::string_view COMMIT_MESSAGE = "test commit";
}  // namespace

void sync_noop_post_commit_does_not_wire_origin() {
    const auto lock = serial_lock("");
    // The early return counts as a pass for the harness, so the message is the only sign that
    // nothing was tested.
    if (!git_available()) {
        std::cerr << "skip sync_noop_post_commit_does_not_wire_origin: git not on PATH\n";
        return;
    }

    // Declared after the home so that it is dropped first: KIV_HOME is restored before the
    // directory it names goes away.
    const TempDir home;
    const auto guard = HomeEnvGuard::set(home.path());

    const auto worktree = tracked::ensure_worktree(AGENT_ID);
    ASSERT_TRUE(worktree.has_value()) << "ensure worktree: " << worktree.error();
    const auto& w = *worktree;

    // Establishes the baseline: with no remote before the commit, one found afterwards must have
    // come from it.
    ASSERT_EQ(list_remotes(w), "") << "fresh worktree must have no remote";

    const auto written = platform::write_file(w / PAYLOAD_NAME, PAYLOAD_TEXT);
    ASSERT_TRUE(written.has_value())
        << "cannot write " << PAYLOAD_NAME << ": " << written.error().message();

    // The file has to be written before this call, which names it relative to the worktree.
    const auto committed = tracked::commit_agent_payload(
        std::string(AGENT_ID), {std::string(PAYLOAD_NAME)}, std::string(COMMIT_MESSAGE));
    ASSERT_TRUE(committed.has_value())
        << "commit_agent_payload must succeed: " << committed.error();

    ASSERT_EQ(list_remotes(w), "")
        << "state=Unset must NOT wire an origin remote on the agent worktree";

    const auto settings = vellery::load_sync_settings();
    ASSERT_EQ(settings.consecutive_failures, 0u) << "no failures expected on no-op path";
    ASSERT_FALSE(settings.last_failure_ts.has_value()) << "last_failure_ts must stay None";
    ASSERT_FALSE(settings.last_failure_reason.has_value()) << "last_failure_reason must stay None";
    ASSERT_FALSE(settings.next_retry_after_ts.has_value()) << "next_retry_after_ts must stay None";

    // Nothing can exist beneath .git when it is a file, so this check matters only for a .git
    // directory.
    ASSERT_FALSE(entry_exists(w / ".git" / "rebase-merge")) << "no rebase-merge state expected";
    // In a linked worktree .git is a file: the rebase state lies in the git directory it names.
    const auto own = own_git_dir(w);
    // A missing git directory is fatal here, which also makes the dereference on the next line
    // valid.
    ASSERT_TRUE(own.has_value()) << "the worktree's .git file names no git directory";
    ASSERT_FALSE(entry_exists(*own / "rebase-merge")) << "no rebase-merge state expected";
}

}  // namespace vell::test
