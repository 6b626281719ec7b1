#include "platform/interrupt.hpp"

#include <atomic>
#include <utility>

#include "platform/interrupt_wake.hpp"

namespace vell::platform {

namespace {

// Signal numbers as POSIX fixes them; the exit statuses are the same on every system.
constexpr int SIGNAL_HANGUP = 1;
constexpr int SIGNAL_INTERRUPT = 2;
constexpr int SIGNAL_TERMINATE = 15;

// 0 while nothing was recorded, else 1 + the Interruption. Written from a signal handler, so
// only a lock-free atomic will do.
std::atomic<int> recorded{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void record_interruption(Interruption what) noexcept {
    int none = 0;
    recorded.compare_exchange_strong(none, static_cast<int>(what) + 1);
}

std::optional<Interruption> interruption() {
    const int value = recorded.load();
    if (value == 0) return std::nullopt;
    return static_cast<Interruption>(value - 1);
}

int interrupted_exit_status(Interruption what) {
    switch (what) {
        case Interruption::Interrupt:
            return 128 + SIGNAL_INTERRUPT;
        case Interruption::Terminate:
            return 128 + SIGNAL_TERMINATE;
        case Interruption::HangUp:
            return 128 + SIGNAL_HANGUP;
    }
    std::unreachable();
}

}  // namespace vell::platform
