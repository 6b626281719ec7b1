#include "platform/file_lock.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/interrupt.hpp"

namespace vell::platform {

std::error_code lock_busy() {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// Moving and ending a lock are the same on every platform; only taking it and letting it go
// (try_lock, release) are the system's.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, NO_HANDLE);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

std::expected<FileLock, std::error_code> FileLock::lock_within(const std::filesystem::path& path,
                                                               std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    // Polling instead of a blocking wait: neither system offers a blocking lock with a time-out,
    // and a holder only ever runs a few git steps, so a short pause costs nothing.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = 10ms;
    for (;;) {
        auto taken = try_lock(path);
        if (taken || taken.error() != lock_busy()) return taken;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || interruption()) return taken;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace vell::platform
