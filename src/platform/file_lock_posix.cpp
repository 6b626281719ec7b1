#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_lock.hpp"

namespace vell::platform {

std::expected<FileLock, std::error_code> FileLock::try_lock(const std::filesystem::path& path) {
    // Close-on-exec: a git child or a detached vell that inherited the descriptor would hold
    // the lock for as long as it lives.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // flock, not fcntl: its lock belongs to this open file, so two FileLocks of one process
    // exclude each other, and closing some other descriptor of the file does not drop it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::unexpected(lock_busy());
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    return FileLock(fd);
}

void FileLock::release() {
    // Closing the only descriptor of the open file drops the lock.
    if (handle_ != NO_HANDLE) ::close(static_cast<int>(std::exchange(handle_, NO_HANDLE)));
}

}  // namespace vell::platform
