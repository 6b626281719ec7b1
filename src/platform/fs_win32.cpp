#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The rename of Windows 10 1607 and later, as its documentation lays it out: the toolchain's
// headers show it only to programs built for those systems alone, and this one also runs where
// the system refuses it.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;  // in bytes, without the final NUL
    WCHAR file_name[1];
};

constexpr DWORD LONGEST_PAUSE_MS = 50;

// Windows refuses to open or replace a file that another program holds in a way that excludes
// us: a reader that shares no deletion, a virus scanner, an editor. Such holds are short, so
// `attempt` (a Windows error code, ERROR_SUCCESS when done) is made again, with growing pauses,
// for as long as `held` says the error is such a hold and HELD_FILE_PATIENCE has not passed.
template <typename Attempt, typename Held>
DWORD while_held(Attempt attempt, Held held) {
    const auto give_up = std::chrono::steady_clock::now() + HELD_FILE_PATIENCE;
    DWORD pause_ms = 1;
    for (;;) {
        const DWORD error = attempt();
        if (error == ERROR_SUCCESS || !held(error) || std::chrono::steady_clock::now() >= give_up) {
            return error;
        }
        Sleep(pause_ms);
        pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
    }
}

bool sharing_refused(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A replacement is also refused with "access denied" while the target is open without shared
// deletion, or still being deleted.
bool replacement_held(DWORD error) {
    return error == ERROR_ACCESS_DENIED || sharing_refused(error);
}

std::error_code system_error(DWORD error) {
    return std::error_code(static_cast<int>(error), std::system_category());
}

// Replaces `to` by the file `from` with POSIX semantics: the old file's name goes at once, and
// whoever has it open (sharing deletion) goes on reading the old contents undisturbed.
DWORD posix_rename(const fs::path& from, const fs::path& to) {
    // The link itself is renamed, never what it points to, as MoveFileExW does.
    Handle source(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!source.valid()) return GetLastError();
    const std::wstring& name = to.native();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    // The structure ends in a one-character name array, which leaves room for the final NUL.
    const std::size_t size = sizeof(RenameInfoEx) + name_bytes;
    std::vector<std::max_align_t> storage((size + sizeof(std::max_align_t) - 1) /
                                          sizeof(std::max_align_t));
    auto* info = reinterpret_cast<RenameInfoEx*>(storage.data());
    info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(info->file_name, name.c_str(), name_bytes + sizeof(wchar_t));
    if (!SetFileInformationByHandle(source.get(), FILE_RENAME_INFO_EX, info,
                                    static_cast<DWORD>(size))) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

// "\\?\C:\x" is "C:\x" and "\\?\UNC\server\share\x" is "\\server\share\x": the forms every other
// call of the system and every message expect. Other prefixed forms (a volume GUID) stay whole.
std::wstring without_verbatim_prefix(std::wstring path) {
    constexpr std::wstring_view VERBATIM = L"\\\\?\\";
    constexpr std::wstring_view VERBATIM_UNC = L"\\\\?\\UNC\\";
    if (path.starts_with(VERBATIM_UNC)) return L"\\\\" + path.substr(VERBATIM_UNC.size());
    const bool drive = path.size() >= VERBATIM.size() + 2 && path.starts_with(VERBATIM) &&
                       path[VERBATIM.size() + 1] == L':';
    if (drive) return path.substr(VERBATIM.size());
    return path;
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

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the system refuses any entry at `to`, files and
    // directories alike.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    const auto error = last_error();
    if (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS) {
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    }
    return std::unexpected(error);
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
        if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return std::unexpected(last_error());
        }
        return {};
    }
    bool posix_known = true;
    const DWORD error = while_held(
        [&] {
            if (posix_known) {
                const DWORD posix = posix_rename(from, to);
                if (posix == ERROR_SUCCESS || replacement_held(posix)) return posix;
                // Not known to this system or file system (before Windows 10 1607, FAT, Wine):
                // the classic replacement, which a reader of the old file can stand in the way of.
                posix_known = false;
            }
            return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)
                       ? DWORD{ERROR_SUCCESS}
                       : GetLastError();
        },
        replacement_held);
    if (error != ERROR_SUCCESS) return std::unexpected(system_error(error));
    return {};
}

bool is_held_by_another_program(const std::error_code& error) {
    return error.category() == std::system_category() &&
           sharing_refused(static_cast<DWORD>(error.value()));
}

std::expected<fs::path, std::error_code> final_target(const fs::path& path) {
    const auto entry = symlink_metadata(path);
    if (!entry || entry->kind != FileKind::Symlink) return path;
    // The system follows every link on the way, relative ones and junctions included; the
    // standard library's own link functions are stubs in this toolchain.
    Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::unexpected(last_error());
        // Too small a buffer gives the size needed, the final NUL included.
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(length);
    }
    return fs::path(without_verbatim_prefix(std::move(name)));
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

namespace {

// What stands at `path` when it is no regular file, asked before the open: a directory cannot be
// opened for reading at all, and the open of a device (a "CON" in the path) may wait for input.
std::optional<NotRegularFile> not_regular_before_open(const fs::path& path, FinalLink link) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;  // the open says why
    if (link == FinalLink::Refuse && is_link(path, attributes)) return NotRegularFile::Link;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return NotRegularFile::Device;
    if (link == FinalLink::Follow) {
        if (const auto target = metadata(path); target && target->kind == FileKind::Directory) {
            return NotRegularFile::Directory;
        }
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return NotRegularFile::Directory;
    }
    return std::nullopt;
}

// The same asked of the open handle, which is what is read: a pipe or a console answers there.
std::optional<NotRegularFile> not_regular_after_open(HANDLE file) {
    switch (GetFileType(file)) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_PIPE:
            return NotRegularFile::Fifo;
        case FILE_TYPE_CHAR:
            return NotRegularFile::Device;
        default:
            return NotRegularFile::Other;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return NotRegularFile::Directory;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path, FinalLink link) {
    if (const auto what = not_regular_before_open(path, link)) {
        return std::unexpected(not_regular_file_error(*what));
    }
    std::optional<NotRegularFile> refused;
    std::string bytes;
    // A read refused half-way (a range locked meanwhile) starts over, so the bytes are never
    // those of two versions.
    const DWORD error = while_held(
        [&]() -> DWORD {
            bytes.clear();
            // Sharing everything, deletion too, so that our reading never stands in the way of
            // a replacement of the file, ours or anyone's.
            // A link opened as itself is its own reparse point, never what it names.
            const DWORD flags = FILE_ATTRIBUTE_NORMAL |
                                (link == FinalLink::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
            Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
            if (!file.valid()) return GetLastError();
            refused = not_regular_after_open(file.get());
            if (refused) return ERROR_SUCCESS;
            char buffer[64 * 1024];
            while (true) {
                DWORD got = 0;
                if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
                    return GetLastError();
                }
                if (got == 0) return ERROR_SUCCESS;
                bytes.append(buffer, got);
            }
        },
        sharing_refused);
    if (error != ERROR_SUCCESS) return std::unexpected(system_error(error));
    if (refused) return std::unexpected(not_regular_file_error(*refused));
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

bool same_entry_name(const fs::path& a, const fs::path& b) {
    // NTFS and the other file systems Windows mounts by default ignore case, as ordinal
    // upper-casing does: no locale decides it.
    return CompareStringOrdinal(a.native().c_str(), -1, b.native().c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace vell::platform
