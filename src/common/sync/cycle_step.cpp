#include "common/sync/cycle_step.hpp"

#include <mutex>

namespace vell::sync {

namespace {

// Read from another thread (a progress line), so both sides go through the mutex.
std::mutex step_mutex;
StepNow step_entered;

}  // namespace

void enter_step(std::string_view step, std::optional<std::chrono::milliseconds> limit) {
    const std::lock_guard lock(step_mutex);
    step_entered = {std::string(step), limit, std::chrono::steady_clock::now()};
}

void leave_steps() {
    const std::lock_guard lock(step_mutex);
    step_entered = {};
}

std::string current_step() {
    const std::lock_guard lock(step_mutex);
    return step_entered.name;
}

StepNow step_now() {
    const std::lock_guard lock(step_mutex);
    return step_entered;
}

}  // namespace vell::sync
