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
    std::uint64_t size = 0;                          // bytes; 0 for anything but a regular file
    std::chrono::system_clock::time_point modified;  // last modification time
};

// Metadata of `path`, following symbolic links (a dangling link is an error).
std::expected<Metadata, std::error_code> metadata(const fs::path& path);
// Metadata of the entry itself; a symbolic link reports FileKind::Symlink.
std::expected<Metadata, std::error_code> symlink_metadata(const fs::path& path);
// True when metadata(path) succeeds: any kind of entry counts.
bool exists_following_links(const fs::path& path);

// Renames `from` to `to`. An existing file at `to` is replaced; a non-empty directory at `to`
// makes the rename fail. Same rules on every platform. A file at `to` that another process holds
// open (which Windows will not replace) is waited for up to a second.
std::expected<void, std::error_code> replace_rename(const fs::path& from, const fs::path& to);

// Removes `path` with everything below it; nothing there is success. A symbolic link (or, on
// Windows, a junction) is removed as a link, never what it points to, wherever it is met. A
// read-only file is removed too: git leaves its object files so, and Windows refuses to delete
// them otherwise.
std::expected<void, std::error_code> remove_tree(const fs::path& path);

// Reads the whole file as bytes.
std::expected<std::string, std::error_code> read_file(const fs::path& path);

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

}  // namespace vell::platform
