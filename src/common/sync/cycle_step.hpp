#pragma once
// The step the sync cycle of this process is at, kept where a person's command can look at it
// while the cycle runs (to show how far it is and how long it may still take) and where the cycle
// finds it when a step fails (to record which step it was). One cycle runs per process at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vell::sync {

inline constexpr std::string_view STEP_SETTLE = "settle";
inline constexpr std::string_view STEP_FETCH = "fetch";
inline constexpr std::string_view STEP_REPLAY = "replay";
inline constexpr std::string_view STEP_PUSH = "push";
inline constexpr std::string_view STEP_UPDATE = "update worktree";

// The cycle is at `step` from now on. `limit`: the most the step's one git call may run (a fetch,
// a push), where the step is one call; nothing for a step of many calls.
void enter_step(std::string_view step,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);
// No cycle runs any more.
void leave_steps();
// The step entered last, empty when no cycle runs. Safe to call from any thread.
std::string current_step();

struct StepNow {
    std::string name;  // empty when no cycle runs
    std::optional<std::chrono::milliseconds> limit;
    std::chrono::steady_clock::time_point since;  // when the step was entered
};
// The step entered last with its limit and start. Safe to call from any thread.
StepNow step_now();

}  // namespace vell::sync
