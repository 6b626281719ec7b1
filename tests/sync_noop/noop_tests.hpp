#pragma once
// The bodies of the regression tests. The program entry registers each under its own name, so
// the names the harness reports are exactly these.

namespace vell::test {

void sync_noop_async_pull_subcommand_is_silent();
void sync_noop_hook_prompt_subcommand_is_silent();
void sync_noop_post_commit_does_not_wire_origin();

}  // namespace vell::test
