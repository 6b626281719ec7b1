#pragma once
// An exclusive lock on a file that the operating system releases when its holder goes away: on
// close, and when the process dies however it dies. Nothing is left behind to clean up, and a
// lock found held is held by a live process. Locks exclude each other between processes and
// between separate FileLock objects of one process alike.
//
// The file is created when missing and never removed (removing it would let a second holder lock
// a new file of the same name). Its contents are not used.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace vell::platform {

class FileLock {
  public:
    // Takes the lock if nobody holds it, without waiting. Held by someone else: the error
    // lock_busy(). Any other error: the file could not be created or opened.
    static std::expected<FileLock, std::error_code> try_lock(const std::filesystem::path& path);

    // Takes the lock, waiting for its holder at most `limit`. Still held then: lock_busy(). The
    // wait also ends early, with lock_busy(), once the process is interrupted
    // (platform/interrupt.hpp): it is on its way out and will not use the lock.
    static std::expected<FileLock, std::error_code> lock_within(const std::filesystem::path& path,
                                                                std::chrono::milliseconds limit);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Lets go before the object ends; nothing when not held.
    void release();

  private:
    // Neither a descriptor nor a HANDLE that a FileLock ever holds.
    static constexpr std::intptr_t NO_HANDLE = -1;
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // a descriptor or a HANDLE, by platform; NO_HANDLE when not held
};

// The error both calls give for a lock that another holder has.
std::error_code lock_busy();

}  // namespace vell::platform
