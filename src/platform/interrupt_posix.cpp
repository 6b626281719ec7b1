#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "platform/interrupt.hpp"
#include "platform/interrupt_wake.hpp"

namespace vell::platform {

namespace {

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP};

// The self-pipe: the handler writes a byte, the runner's poll watches the read end. Both ends
// close-on-exec, so that no child holds them.
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

Interruption interruption_of(int signal) {
    if (signal == SIGINT) return Interruption::Interrupt;
    if (signal == SIGTERM) return Interruption::Terminate;
    return Interruption::HangUp;
}

// Only what is safe in a signal handler: an atomic, write(2), errno kept for the code it cut
// into.
extern "C" void on_interrupt(int signal) {
    const int saved_errno = errno;
    record_interruption(interruption_of(signal));
    const char byte = 1;
    // A full pipe (many signals) already wakes every waiter: a byte that does not fit is not
    // missed. The write end is non-blocking, so the handler never waits.
    [[maybe_unused]] const auto written = ::write(wake_write.load(), &byte, 1);
    errno = saved_errno;
}

std::error_code errno_code(int error = errno) {
    return std::error_code(error, std::system_category());
}

bool make_wake_pipe(int fds[2]) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
#endif
}

std::mutex install_mutex;

}  // namespace

std::expected<void, std::error_code> install_interrupt_handlers() {
    std::lock_guard lock(install_mutex);
    if (wake_read.load() >= 0) return {};
    int fds[2];
    if (!make_wake_pipe(fds)) return std::unexpected(errno_code());
    // The handler may run as soon as the first sigaction is done: the pipe is there before.
    wake_write.store(fds[1]);

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : HANDLED) sigaddset(&action.sa_mask, signal);
    // No SA_RESTART: a read blocked on a pipe or a terminal (a hook's standard input) returns
    // with EINTR instead of waiting on, so the program gets to see the interruption.
    action.sa_flags = 0;
    struct sigaction previous[std::size(HANDLED)]{};
    for (std::size_t i = 0; i < std::size(HANDLED); ++i) {
        const bool read = ::sigaction(HANDLED[i], nullptr, &previous[i]) == 0;
        // Ignored by whoever started us (nohup, a background job of a shell): left so.
        if (read && previous[i].sa_handler == SIG_IGN) continue;
        if (!read || ::sigaction(HANDLED[i], &action, nullptr) != 0) {
            const auto error = errno_code();
            for (std::size_t j = 0; j < i; ++j) ::sigaction(HANDLED[j], &previous[j], nullptr);
            wake_write.store(-1);
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(error);
        }
    }
    wake_read.store(fds[0]);
    return {};
}

std::size_t read_standard_input(char* buffer, std::size_t size) {
    for (;;) {
        // The handler records first and wakes second: an interruption either is seen here or
        // wakes the poll below.
        if (interruption()) return 0;
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read.load(), POLLIN, 0}};
        const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
        if (::poll(watched, count, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (count == 2 && watched[1].revents != 0) continue;  // seen at the top
        const auto got = ::read(STDIN_FILENO, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }
}

std::intptr_t interrupt_wake_handle() {
    const int fd = wake_read.load();
    return fd < 0 ? NO_INTERRUPT_WAKE : fd;
}

}  // namespace vell::platform
