#include "common/sync/cycle_step.hpp"

#include <mutex>

namespace vell::sync {

namespace {

// Read from another thread (a progress line), so both sides go through the mutex.
std::mutex step_mutex;
std::string step_now;

}  // namespace

void enter_step(std::string_view step) {
    const std::lock_guard lock(step_mutex);
    step_now = step;
}

void leave_steps() {
    const std::lock_guard lock(step_mutex);
    step_now.clear();
}

std::string current_step() {
    const std::lock_guard lock(step_mutex);
    return step_now;
}

}  // namespace vell::sync
