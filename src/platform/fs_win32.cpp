#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/fs.hpp"
#include "platform/win32_text.hpp"

namespace vell::platform {

namespace {

using win32::last_error;

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

std::chrono::sys_seconds from_file_time(const FILETIME& time) {
    // FILETIME counts 100 ns steps since 1601-01-01; the difference to 1970 in those steps:
    constexpr long long UNIX_EPOCH = 116444736000000000LL;
    const long long ticks = (static_cast<long long>(time.dwHighDateTime) << 32) |
                            static_cast<long long>(time.dwLowDateTime);
    const std::chrono::duration<long long, std::ratio<1, 10000000>> since_epoch(ticks - UNIX_EPOCH);
    return std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(since_epoch));
}

Metadata from_attributes(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written,
                         bool link) {
    Metadata result;
    if (link) {
        result.kind = FileKind::Symlink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        result.kind = FileKind::Directory;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
        result.kind = FileKind::Other;
    } else {
        result.kind = FileKind::Regular;
        result.size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    }
    result.modified = from_file_time(written);
    return result;
}

// Symbolic links and junctions both redirect a path; other reparse points (for example files
// kept in the cloud) are what they appear to be.
bool is_link(const fs::path& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
           data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

bool is_directory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Windows refuses to replace a file that another process holds open, even one that allows its
// deletion: a program reading settings.json at that moment, say, or a virus scanner. Such holds
// are short, so the replacement is tried again for a while before the refusal counts.
constexpr auto REPLACE_PATIENCE = std::chrono::milliseconds(1000);
constexpr DWORD LONGEST_PAUSE_MS = 50;

bool held_open(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::expected<void, std::error_code> write_all(HANDLE file, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &put, nullptr)) {
            return std::unexpected(last_error());
        }
        written += put;
    }
    return {};
}

}  // namespace

std::expected<Metadata, std::error_code> metadata(const fs::path& path) {
    // Opening the entry follows every link on the way; backup semantics let it open directories.
    Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    return from_attributes(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow,
                           info.ftLastWriteTime, false);
}

std::expected<Metadata, std::error_code> symlink_metadata(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return std::unexpected(last_error());
    }
    return from_attributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                           data.ftLastWriteTime, is_link(path, data.dwFileAttributes));
}

std::expected<void, std::error_code> replace_rename(const fs::path& from, const fs::path& to) {
    // MoveFileExW replaces files only. A directory may replace an empty directory, as rename(2)
    // allows: the empty one is removed first; a non-empty one makes the removal, and so the
    // rename, fail.
    const DWORD from_attributes = GetFileAttributesW(from.c_str());
    if (from_attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    if (is_directory(from_attributes)) {
        const DWORD to_attributes = GetFileAttributesW(to.c_str());
        if (is_directory(to_attributes) && !RemoveDirectoryW(to.c_str())) {
            return std::unexpected(last_error());
        }
        if (to_attributes != INVALID_FILE_ATTRIBUTES && !is_directory(to_attributes)) {
            return std::unexpected(std::error_code(ERROR_DIRECTORY, std::system_category()));
        }
    }
    const auto give_up = std::chrono::steady_clock::now() + REPLACE_PATIENCE;
    DWORD pause_ms = 1;
    while (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        if (is_directory(from_attributes) || !held_open(error) ||
            std::chrono::steady_clock::now() >= give_up) {
            return std::unexpected(
                std::error_code(static_cast<int>(error), std::system_category()));
        }
        Sleep(pause_ms);
        pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
    }
    return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    // The read-only attribute blocks deletion of files and of links alike.
    if ((attributes & FILE_ATTRIBUTE_READONLY) &&
        !SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return std::unexpected(last_error());
    }
    const bool directory = is_directory(attributes);
    // A link to a directory is itself a directory entry: it goes with RemoveDirectoryW, which
    // removes the link and leaves what it points to alone.
    if (directory && !is_link(path, attributes)) {
        WIN32_FIND_DATAW entry{};
        const fs::path pattern = path / L"*";
        HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        std::expected<void, std::error_code> below;
        do {
            const std::wstring_view name(entry.cFileName);
            if (name == L"." || name == L"..") continue;
            below = remove_tree(path / name);
        } while (below && FindNextFileW(find, &entry));
        const DWORD stopped = GetLastError();
        FindClose(find);
        if (!below) return below;
        if (stopped != ERROR_NO_MORE_FILES) {
            return std::unexpected(
                std::error_code(static_cast<int>(stopped), std::system_category()));
        }
    }
    const BOOL removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed) return std::unexpected(last_error());
    return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

std::expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                                    std::optional<fs::perms> /*mode*/) {
    // CREATE_NEW fails on any entry at the path, a link included, and so never opens what a link
    // points to. Windows keeps no POSIX mode to carry over.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        // Said the portable way, so that callers can tell "taken" from any other failure.
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return std::unexpected(std::make_error_code(std::errc::file_exists));
        }
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (auto put = write_all(file.get(), bytes); !put) return put;
    if (!FlushFileBuffers(file.get())) return std::unexpected(last_error());
    if (!CloseHandle(file.release())) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> create_private_directory(const fs::path& path) {
    // The directory inherits the access list of its parent, which on Windows is already the
    // user's own profile.
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_directory(GetFileAttributesW(path.c_str()))) return {};
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes,
                                                bool flush_to_disk) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    if (auto put = write_all(file.get(), bytes); !put) return put;
    if (flush_to_disk && !FlushFileBuffers(file.get())) return std::unexpected(last_error());
    if (!CloseHandle(file.release())) return std::unexpected(last_error());
    return {};
}

std::string error_text(const std::error_code& error) {
    if (error.category() != std::system_category()) return error.message();
    // The category's own text is in the ANSI code page; the system's messages are UTF-8 here.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    if (length == 0 || buffer == nullptr) return error.message();
    std::string text = win32::to_utf8(std::wstring_view(buffer, length));
    LocalFree(buffer);
    return trimmed(std::move(text));
}

std::string path_text_lossy(const fs::path& path) {
    return win32::to_utf8(path.native());
}

std::optional<std::string> path_text_strict(const fs::path& path) {
    return win32::to_utf8_strict(path.native());
}

}  // namespace vell::platform
