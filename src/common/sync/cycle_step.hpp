#pragma once
// The step the sync cycle of this process is at, kept where a person's command can look at it
// while the cycle runs (to show how far it is) and where the cycle finds it when a step fails
// (to record which step it was). One cycle runs per process at a time.

#include <string>
#include <string_view>

namespace vell::sync {

inline constexpr std::string_view STEP_SETTLE = "settle";
inline constexpr std::string_view STEP_FETCH = "fetch";
inline constexpr std::string_view STEP_REPLAY = "replay";
inline constexpr std::string_view STEP_PUSH = "push";
inline constexpr std::string_view STEP_UPDATE = "update worktree";

// The cycle is at `step` from now on.
void enter_step(std::string_view step);
// No cycle runs any more.
void leave_steps();
// The step entered last, empty when no cycle runs. Safe to call from any thread.
std::string current_step();

}  // namespace vell::sync
