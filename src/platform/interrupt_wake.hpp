#pragma once
// Internal to the platform layer: what the system's handlers (interrupt_posix.cpp,
// interrupt_win32.cpp) share with the portable part (interrupt.cpp) and with the runner.

#include <cstdint>

#include "platform/interrupt.hpp"

namespace vell::platform {

// What interrupt_wake_handle() gives while the handlers are not installed.
inline constexpr std::intptr_t NO_INTERRUPT_WAKE = -1;

// Records `what` unless an interruption was recorded before: the first one is the cause. Safe in
// a signal handler (one lock-free atomic operation).
void record_interruption(Interruption what) noexcept;

// What a runner adds to its wait so that an interruption ends the wait at once. POSIX: the read
// end of a pipe that becomes readable at the first interruption and stays readable; Windows: a
// manual-reset event that is set then and stays set. Nobody drains or resets it: every wait of
// every thread from then on returns at once, which is what a process on its way out wants.
// NO_INTERRUPT_WAKE while the handlers are not installed.
std::intptr_t interrupt_wake_handle();

}  // namespace vell::platform
