#pragma once
// File-system helpers the store needs beyond what std::filesystem gives portably: metadata with
// and without following links as one value, a replacing rename with the same rules everywhere,
// whole-file reads and writes, and the text forms of paths and OS errors used in messages.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vell::platform {

namespace fs = std::filesystem;

enum class FileKind { Regular, Directory, Symlink, Other };

struct Metadata {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;  // bytes; 0 for anything but a regular file
    // Last modification time in whole seconds, which hold every year a file system can store
    // (the clock's own nanoseconds end in 2262).
    std::chrono::sys_seconds modified;
};

// Metadata of `path`, following symbolic links (a dangling link is an error).
std::expected<Metadata, std::error_code> metadata(const fs::path& path);
// Metadata of the entry itself; a symbolic link reports FileKind::Symlink.
std::expected<Metadata, std::error_code> symlink_metadata(const fs::path& path);
// True when metadata(path) succeeds: any kind of entry counts.
bool exists_following_links(const fs::path& path);

// How long a file that another program holds is waited for (Windows only: indexers, virus
// scanners and editors hold files for moments) before the hold counts as a failure.
inline constexpr std::chrono::milliseconds HELD_FILE_PATIENCE{1000};

// True when `error` says that another program holds the file for now (on Windows a sharing or lock
// violation): the file is there and may be readable a moment later, unlike one that cannot be
// read at all. Never true on POSIX, where nobody's open file stands in the way of a reader.
bool is_held_by_another_program(const std::error_code& error);

// Renames `from` to `to`. An existing file at `to` is replaced; a non-empty directory at `to`
// makes the rename fail. Same rules on every platform. On Windows a file replaces another the
// POSIX way where the system can (readers that share deletion, as ours do, keep the old file
// and do not stand in the way); a file at `to` that another process holds without sharing
// deletion is waited for up to HELD_FILE_PATIENCE.
std::expected<void, std::error_code> replace_rename(const fs::path& from, const fs::path& to);

// Renames `from` (a file, link or directory) to `to` only if nothing at all is at `to`: an
// existing entry there, a dangling link included, makes it fail with file_exists and leaves both
// as they were. Decided by the system in the rename itself, so that nothing created at `to` a
// moment before is ever replaced.
std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to);

// The path a write to `path` lands in: a symbolic link there is followed, link after link, to
// the file at its end, so that replacing that file keeps the link. Anything else (a file, nothing
// at all) is `path` itself. On POSIX a dangling link yields the path it names; on Windows the
// system resolves the link, and one that leads nowhere is an error.
std::expected<fs::path, std::error_code> final_target(const fs::path& path);

// Removes `path` with everything below it; nothing there is success. A symbolic link (or, on
// Windows, a junction) is removed as a link, never what it points to, wherever it is met. A
// read-only file is removed too: git leaves its object files so, and Windows refuses to delete
// them otherwise.
std::expected<void, std::error_code> remove_tree(const fs::path& path);

// Creates `path` only if nothing at all is there (an existing file, directory or symbolic link,
// dangling or not, makes it fail with file_exists: a link is never followed), writes `bytes`,
// flushes them to stable storage, and gives the file `mode` (exactly, whatever the umask says;
// POSIX only, Windows has no such bits to keep).
std::expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                                    std::optional<fs::perms> mode);

// Temporary files of replace_file are named "." + the target's file name + REPLACE_TEMP_INFIX +
// a token of lower-case hex digits and "-" that is unique across processes and calls.
inline constexpr std::string_view REPLACE_TEMP_INFIX = ".tmp-";
// No replacement takes this long; a temporary file this old is a leftover of a killed one.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// Replaces the file at `target` by `bytes` so that a reader sees the old file or the new one,
// never a torn one: the bytes go into a fresh temporary sibling created with write_new_file
// (never through a link or file already there, so two replacements at once never share it),
// which is renamed over `target`. A symbolic link at `target` is itself replaced, never written
// through. The new file takes the mode of the regular file it replaces; with none there, it takes
// `new_file_mode` when given, else the default of new files. `mode_limit` cuts whichever mode that
// is to its bits, for bytes that must not stay readable to others even where the file was (POSIX
// only, as every mode here). On failure the temporary file is
// removed and `target` is unchanged. After a success, temporary files of this target's name that
// are regular files older than STALE_TEMP_AGE (left by a replacement that was killed) are
// removed.
std::expected<void, std::error_code> replace_file(
    const fs::path& target, std::string_view bytes,
    std::optional<fs::perms> new_file_mode = std::nullopt,
    std::optional<fs::perms> mode_limit = std::nullopt);

// Creates the directory `path` (its parent must exist) readable by its owner only where the
// platform has modes (0700 on POSIX). An existing directory is success and keeps its mode.
std::expected<void, std::error_code> create_private_directory(const fs::path& path);

// What read_file found at a path instead of a regular file.
enum class NotRegularFile { Directory = 1, Fifo, Device, Socket, Link, Other };
// The error read_file gives for that entry; its text says what the entry is ("not a regular file
// but a named pipe (FIFO)").
std::error_code not_regular_file_error(NotRegularFile what);
// True for every error of not_regular_file_error.
bool is_not_regular_file(const std::error_code& error);

// Whether read_file follows a symbolic link (or, on Windows, a junction) at the path itself.
enum class FinalLink { Follow, Refuse };

// Reads the whole regular file as bytes. Anything else at the path (a directory, a named pipe,
// a device, a socket; with FinalLink::Refuse a link) is refused at once with
// not_regular_file_error, without waiting for a writer or a device: a pipe or a stalled mount
// would otherwise hold the reader for as long as nobody writes. Never blocks another program's
// replacement of the file; on Windows a file another program holds is tried again for up to
// HELD_FILE_PATIENCE, after which the error is one that is_held_by_another_program recognises.
std::expected<std::string, std::error_code> read_file(const fs::path& path,
                                                      FinalLink link = FinalLink::Follow);

// Creates or truncates `path` and writes `bytes`; with `flush_to_disk` the data is flushed to
// stable storage before returning, so a later rename over another file cannot expose an empty one.
std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes,
                                                bool flush_to_disk = false);

// The operating system's description of an error, as quoted in the system's messages.
std::string error_text(const std::error_code& error);

// The path as UTF-8 text in the platform's own form, anything not valid Unicode as U+FFFD.
std::string path_text_lossy(const fs::path& path);
// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> path_text_strict(const fs::path& path);
// A path from UTF-8 text.
fs::path path_from_text(std::string_view text);

// Whether two names of one directory's entries name the same entry, as the file system compares
// them: byte for byte on POSIX, without regard to case on Windows.
bool same_entry_name(const fs::path& a, const fs::path& b);

// `path` as a relative path below `root` (empty for `root` itself), both taken lexically as they
// stand, no link resolved, names compared with same_entry_name; nothing when it lies elsewhere.
std::optional<fs::path> path_below(const fs::path& root, const fs::path& path);

}  // namespace vell::platform
