#pragma once
// Single steps on the agent's files while the agent may write them: a look at one path that never
// follows a link, and the replacement, removal or moving aside of what is there, each done only
// if the path still holds what was looked at. A new file is written beside its place and renamed
// over it, so that the agent sees the old file or the new one, never a torn one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace vell::sync {

// What is at one path of the worktree. The path is given as git names it; each directory that
// leads to it is looked at first, and a link or a file there stops the look: a step never goes
// through a link, inside the worktree or out of it.
struct Sight {
    enum class Kind {
        Absent,
        File,
        Link,
        Directory,
        Other,
        LinkOnTheWay,  // a leading directory is a link (or what this system takes for one)
        FileOnTheWay,  // a leading directory is a file
    } kind = Kind::Absent;
    // File: the contents when no larger than the look was told to read; Link: its target.
    std::string bytes;
    bool whole = false;      // File: `bytes` are the whole file
    std::uint64_t size = 0;  // File
    bool empty = false;      // Directory: holds nothing at all
    std::string on_the_way;  // LinkOnTheWay, FileOnTheWay: that leading path, as git names it
};
Sight sight_of(const std::filesystem::path& worktree, const std::string& path,
               std::uint64_t read_up_to);

// The file system path of a path as git names it.
std::filesystem::path in_worktree(const std::filesystem::path& worktree, const std::string& path);

// Whether the path still holds what the look found; a failure to tell is the caller's error.
using StillAsSeen = std::function<std::expected<bool, std::error_code>()>;

enum class Placed {
    Done,
    Raced,       // the path changed since the look: nothing was changed
    CannotWrite  // this machine cannot put anything there (a name too long, no permission)
};

struct PlaceOutcome {
    Placed placed = Placed::Done;
    std::error_code error;     // CannotWrite: why
    bool fill_failed = false;  // the fill's own failure (its error is the caller's to tell)
};

// Writes the new content into the fresh, empty temporary file it is given; false when it could
// not, which leaves everything as it was.
using Fill = std::function<bool(const std::filesystem::path&)>;

// Makes a fresh temporary file beside `target` (its directories made as needed) and lets `fill`
// write it, or, with `link_target`, makes a link to that target there instead. The file gets
// `executable` where the system has modes and a modification time a few seconds in the past (so
// that the index entry a refresh records for it is never as new as the index itself), and is then
// renamed over `target` if `still_as_seen` says so; else it is removed and nothing changed.
PlaceOutcome place_file(const std::filesystem::path& target, const Fill& fill, bool executable,
                        const std::optional<std::string>& link_target,
                        const StillAsSeen& still_as_seen);

// Removes the file or link at `target` if it still holds what was looked at, then each directory
// above it, up to the worktree, that this left empty.
PlaceOutcome remove_file_if(const std::filesystem::path& worktree,
                            const std::filesystem::path& target, const StillAsSeen& still_as_seen);

// Removes an empty directory (Raced when it holds something now).
PlaceOutcome remove_empty_directory(const std::filesystem::path& target);

// Moves what is at `target` (a file, a directory with everything in it) to a free name beside
// it, never replacing anything: the name taken, relative to the worktree as git names it.
std::expected<std::string, std::error_code> move_aside(
    const std::filesystem::path& worktree, const std::string& path,
    const std::function<bool(const std::string&)>& taken);

// Removes the temporary files of place_file in `dir` that a killed update left behind. Only for
// a caller that holds the worktree's change lock: no update of ours is writing one then.
void remove_new_file_leftovers(const std::filesystem::path& dir);

// Names of the temporary files place_file makes: this + a token.
inline constexpr std::string_view NEW_FILE_PREFIX = ".vell-new-";
// The names move_aside gives: the path + this, then + this + "-2", "-3", ...
inline constexpr std::string_view KEPT_ASIDE_SUFFIX = ".agent-kept";

}  // namespace vell::sync
