#pragma once
// Paths of two commits side by side, and what the agent's worktree holds at those paths now:
// what the worktree update and the return of old stash entries compare before they touch a file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

inline constexpr std::string_view REGULAR_MODE = "100644";
inline constexpr std::string_view EXECUTABLE_MODE = "100755";
inline constexpr std::string_view SYMLINK_MODE = "120000";
inline constexpr std::string_view GITLINK_MODE = "160000";

// One entry of a tree: its mode and object id.
struct Entry {
    std::string mode;
    std::string id;
    bool operator==(const Entry&) const = default;
};

// A file's content mode: what a text merge may touch.
bool is_file_mode(std::string_view mode);

// One line of an index listing ("ls-files -s", merge-tree's conflicted stages):
// "<mode> <id> <stage>\t<path>"; nothing when the line is not of that form.
struct StagedEntry {
    std::string path;
    char stage = '0';  // '0' merged, '1' base, '2' ours, '3' theirs
    Entry entry;
};
std::optional<StagedEntry> parse_index_line(std::string_view line);

// One path that differs between two trees; nothing on a side where the path is absent.
struct Change {
    std::string path;
    std::optional<Entry> from;
    std::optional<Entry> to;
};

// Every path that differs between the trees of `from` and `to` (no rename detection).
std::expected<std::vector<Change>, git::GitRunError> changes_between(
    const std::filesystem::path& worktree, const std::string& from, const std::string& to,
    const Deadline& deadline);

// Every entry of the tree of `commit`, as changes from nothing.
std::expected<std::vector<Change>, git::GitRunError> entries_of(
    const std::filesystem::path& worktree, const std::string& commit, const Deadline& deadline);

// The bytes of blobs, by id, in one "cat-file --batch".
std::expected<std::map<std::string, std::string>, git::GitRunError> read_blobs(
    const std::filesystem::path& worktree, const std::set<std::string>& ids,
    const Deadline& deadline);
// The sizes of blobs, by id, in one "cat-file --batch-check", so that a caller can decide
// before reading one whole; an id git does not have is the error.
std::expected<std::map<std::string, std::size_t>, git::GitRunError> blob_sizes(
    const std::filesystem::path& worktree, const std::set<std::string>& ids,
    const Deadline& deadline);
// The ids `read_blobs` needs to compare and write `changes`.
std::set<std::string> blob_ids(const std::vector<Change>& changes);

// What is at a path of the worktree now: nothing, a file's bytes, a link's target, or something
// else (a directory) that no blob can match.
struct OnDisk {
    enum class Kind { Absent, File, Link, Other } kind = Kind::Absent;
    std::string bytes;
};
OnDisk look_at(const std::filesystem::path& file);

// True when what is on disk is exactly `entry`; nothing matches no entry. A submodule entry
// matches whatever is there: it is never checked out here.
bool matches(const OnDisk& disk, const std::optional<Entry>& entry,
             const std::map<std::string, std::string>& blobs);

}  // namespace vell::sync
