#pragma once
// The worktree's index at the paths a step is about, read and set without reading or writing any
// other entry: a listing of exactly those paths, and entries given as git's "--index-info" lines.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/tree_files.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// A command line stays well under the 32,767 characters Windows passes to a child: the paths of
// one listing add up to at most this many bytes.
inline constexpr std::size_t PATHS_PER_COMMAND_BYTES = std::size_t{16} * 1024;

// What the index holds at one path.
struct IndexAt {
    std::optional<Entry> staged;  // stage 0
    bool unmerged = false;        // any stage above 0
};

// The index at each of `paths` ("--literal-pathspecs ls-files -s -z", in as many runs as the
// command line's length needs); a path the index lacks is absent from the answer. Entries below
// a path that names a directory are not part of it.
std::expected<std::map<std::string, IndexAt>, git::GitRunError> read_index_at(
    const std::filesystem::path& worktree, const std::vector<std::string>& paths,
    const Deadline& deadline);

// Every path with an unmerged stage, anywhere in the index ("ls-files -u": only those are listed).
std::expected<std::vector<std::string>, git::GitRunError> unmerged_paths(
    const std::filesystem::path& worktree, const Deadline& deadline);

// One "--index-info" line: `entry` at `path`, or every stage of `path` removed when there is no
// entry (`id_length` is the length of an object id: the null id is written out in full).
std::string index_info_line(const std::string& path, const std::optional<Entry>& entry,
                            std::size_t id_length);

// Sets the entries of `lines` ("update-index -z --index-info"); nothing runs for no lines. With
// `env`, on another index (GIT_INDEX_FILE).
std::expected<void, git::GitRunError> set_index_entries(const std::filesystem::path& worktree,
                                                        const std::string& lines,
                                                        const Deadline& deadline,
                                                        const git::GitEnv& env = {});

}  // namespace vell::sync
