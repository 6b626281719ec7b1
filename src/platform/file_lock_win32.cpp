#include <utility>

#include "platform/file_lock.hpp"
#include "platform/win32_text.hpp"

namespace vell::platform {

namespace {

HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::try_lock(const std::filesystem::path& path) {
    // Every kind of sharing, so that the lock file never stands in anyone's way except through
    // the lock itself; no security attributes, so the handle is not inherited by children.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            return std::unexpected(lock_busy());
        }
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(file));
}

void FileLock::release() {
    // The system drops the lock with the last handle, and at the latest when the process ends.
    if (handle_ != NO_HANDLE) CloseHandle(as_handle(std::exchange(handle_, NO_HANDLE)));
}

}  // namespace vell::platform
