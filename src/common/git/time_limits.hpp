#pragma once
// The time limit of every kind of git call, each defined here once, and the one way to learn how
// long a limit lasts in the running executable.

#include <chrono>

namespace vell::git {

using namespace std::chrono_literals;

// Each git invocation gets its own full limit.
inline constexpr std::chrono::milliseconds LIMIT_PRUNE = 500ms;
inline constexpr std::chrono::milliseconds LIMIT_PAYLOAD_COMMIT = 500ms;
inline constexpr std::chrono::milliseconds LIMIT_STAMP_QUERY = 500ms;
inline constexpr std::chrono::milliseconds LIMIT_STORE_CREATE = 2000ms;
inline constexpr std::chrono::milliseconds LIMIT_WORKTREE_ADD = 2000ms;
inline constexpr std::chrono::milliseconds LIMIT_MIGRATION_COMMIT = 2000ms;
inline constexpr std::chrono::milliseconds LIMIT_STORE_QUERY = 2000ms;
inline constexpr std::chrono::milliseconds LIMIT_REMOTE_WIRING = 5000ms;
inline constexpr std::chrono::milliseconds LIMIT_REBASE_ABORT = 5000ms;
// The one look at a remote that `sync enable` takes, while the user waits for its answer.
inline constexpr std::chrono::milliseconds LIMIT_REMOTE_CHECK = 10000ms;
inline constexpr std::chrono::milliseconds LIMIT_SYNC_STEP = 30000ms;
inline constexpr std::chrono::milliseconds LIMIT_MAINTENANCE = 60000ms;
// A person reading an agent's history, its diffs included ("vell log -p"): git writes the whole
// of it before a line is shown, and a branch of years, with a large file changed at every
// commit, runs for tens of seconds on a cold disk. It only reads, so a generous limit holds up
// nothing else; it still ends a git that hangs.
inline constexpr std::chrono::milliseconds LIMIT_HISTORY = 120000ms;
// The most a fetch's limit grows to, cycle by cycle, after fetches that ran into theirs (a first
// fetch of a long history over a slow link).
inline constexpr std::chrono::milliseconds LIMIT_FETCH_MAX = 600000ms;

// How long `limit`, one of the constants above, lasts in this executable. Every place that
// bounds a git call or a wait by one of them asks here, and budgets derived from a limit start
// from the answer, so nothing is adjusted twice.
//
// Each executable links exactly one definition. vell and the benchmarks link
// `vell_fixed_time_limits`: there every limit is its constant, and nothing (no setting, no
// environment variable) can change that. The test executables link the test build's own
// (tests/common/support/time_limits.hpp), through which a test shortens a limit or a slow
// configuration stretches them all, for the calls made in that test process.
std::chrono::milliseconds in_force(std::chrono::milliseconds limit);

}  // namespace vell::git
