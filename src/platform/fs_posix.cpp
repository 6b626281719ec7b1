#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::platform {

namespace {

// As many as the system itself follows before giving up with ELOOP.
constexpr int MAX_LINK_HOPS = 40;

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

std::chrono::sys_seconds modified_time(const struct stat& info) {
    // tv_sec is already the whole second, also before 1970 (tv_nsec is never negative).
    return std::chrono::sys_seconds(std::chrono::seconds(info.st_mtime));
}

Metadata from_stat(const struct stat& info) {
    Metadata result;
    if (S_ISREG(info.st_mode)) {
        result.kind = FileKind::Regular;
        result.size = static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
        result.kind = FileKind::Directory;
    } else if (S_ISLNK(info.st_mode)) {
        result.kind = FileKind::Symlink;
    }
    result.modified = modified_time(info);
    return result;
}

// Closes on every path out, so an early error return cannot leak the descriptor.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        written += static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace

std::expected<Metadata, std::error_code> metadata(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    return from_stat(info);
}

std::expected<Metadata, std::error_code> symlink_metadata(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    return from_stat(info);
}

std::expected<void, std::error_code> replace_rename(const fs::path& from, const fs::path& to) {
    // rename(2) already has the wanted rules: it replaces a file and an empty directory and
    // refuses a non-empty one.
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // A file system without the flag says so; any other answer is the rename's.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
#endif
    // A second name for the entry fails when the name is taken; the first name then goes. A
    // directory cannot have a second name: it is renamed once nothing is seen at `to`.
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode)) {
        if (::lstat(to.c_str(), &info) == 0) {
            return std::unexpected(std::make_error_code(std::errc::file_exists));
        }
        if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
        return {};
    }
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    (void)::unlink(from.c_str());  // a name left over is only a second name of the same file
    return {};
}

bool is_held_by_another_program(const std::error_code& /*error*/) {
    return false;
}

std::expected<fs::path, std::error_code> final_target(const fs::path& path) {
    // Followed by hand rather than by realpath(3), which fails on a dangling link: the save
    // then creates the file the link names.
    fs::path at = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        auto entry = symlink_metadata(at);
        if (!entry || entry->kind != FileKind::Symlink) return at;
        std::error_code error;
        auto link = fs::read_symlink(at, error);
        if (error) return std::unexpected(error);
        at = link.is_absolute() ? link : at.parent_path() / link;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
    // The standard removal never descends through a link, and POSIX deletes a read-only file
    // from a writable directory, so it already does what is wanted here.
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return std::unexpected(error);
    return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, FinalLink link) {
    // Without O_NONBLOCK the open of a named pipe waits for a writer, with no limit; the kind is
    // then asked of the open descriptor, so nothing can be swapped in between the look and the
    // read. O_NONBLOCK changes nothing for the reads of a regular file.
    const int follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow));
    if (fd.get() < 0) {
        if (errno == ELOOP && link == FinalLink::Refuse) {
            if (const auto own = symlink_metadata(path); own && own->kind == FileKind::Symlink) {
                return std::unexpected(not_regular_file_error(NotRegularFile::Link));
            }
        }
        return std::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) {
        const auto what = S_ISDIR(info.st_mode)    ? NotRegularFile::Directory
                          : S_ISFIFO(info.st_mode) ? NotRegularFile::Fifo
                          : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? NotRegularFile::Device
                          : S_ISSOCK(info.st_mode)                         ? NotRegularFile::Socket
                                                                           : NotRegularFile::Other;
        return std::unexpected(not_regular_file_error(what));
    }
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

std::expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                                    std::optional<fs::perms> mode) {
    // O_EXCL with O_CREAT fails on any entry at the path, a dangling link included; O_NOFOLLOW
    // says the same for systems that would otherwise resolve a final link.
    // Without a mode of its own the file gets what the umask leaves of 0666, as any new file.
    const mode_t initial = mode ? 0600 : 0666;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, initial));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (auto put = write_all(fd.get(), bytes); !put) return put;
    // Set through the descriptor, after the data, so a read-only mode cannot stop the writing and
    // the umask cannot take bits away from a mode that is being kept.
    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode & fs::perms::mask)) != 0) {
        return std::unexpected(last_error());
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (::close(fd.release()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> create_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    const auto error = last_error();
    if (error == std::errc::file_exists && fs::is_directory(path)) return {};
    return std::unexpected(error);
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes,
                                                bool flush_to_disk) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (auto put = write_all(fd.get(), bytes); !put) return put;
    if (flush_to_disk && ::fsync(fd.get()) != 0) return std::unexpected(last_error());
    // close can report a deferred write error (NFS, quota), so it is checked, not left to Fd.
    if (::close(fd.release()) != 0) return std::unexpected(last_error());
    return {};
}

std::string error_text(const std::error_code& error) {
    return error.message();
}

std::string path_text_lossy(const fs::path& path) {
    return decode_utf8_lossy(path.native());
}

std::optional<std::string> path_text_strict(const fs::path& path) {
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

bool same_entry_name(const fs::path& a, const fs::path& b) {
    return a.native() == b.native();
}

}  // namespace vell::platform
