#pragma once
// Paths a cycle settled to one side, or left alone, where the other side's version is no longer
// in the agent's files: both machines rewrote the same lines, a binary file both changed, a file
// one side deleted and the other changed, the agent's bytes kept under a name beside their place,
// a path this machine cannot write. Each is said where the user is (a person's command, status),
// with the commit that still holds the other version.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vell::sync {

struct OneSidedFile {
    std::string path;  // in the agent's tree, as git names it
    // For a person, what happened to it: "both changed the same lines; the agent's stand".
    std::string what;
    // A commit whose tree holds the version that is not in the file (shown with
    // "git -C <seed> show <commit>:<path>"); nothing when there is no such version to show.
    std::optional<std::string> other;
    // Where the agent's bytes were kept instead, when not at `path`.
    std::optional<std::string> kept_as;
    bool operator==(const OneSidedFile&) const = default;
};

// What `what` says, for each way a cycle settles a path to one side.
inline constexpr std::string_view SAME_LINES_KEPT_HERE =
    "both machines changed the same lines; this agent's lines were kept";
inline constexpr std::string_view BINARY_KEPT_HERE =
    "binary file changed on both machines; this agent's version was kept";
inline constexpr std::string_view TOO_LARGE_KEPT_HERE =
    "file too large to merge changed on both machines; this agent's version was kept";
inline constexpr std::string_view NOT_TEXT_KEPT_HERE =
    "link or submodule changed on both machines; this agent's version was kept";
inline constexpr std::string_view DELETED_HERE_CHANGED_THERE =
    "deleted here, changed on the remote; the remote's version is not in the files";
inline constexpr std::string_view CHANGED_HERE_DELETED_THERE =
    "changed here, deleted on the remote; this agent's version was kept";
inline constexpr std::string_view FILE_AND_DIRECTORY_KEPT_BESIDE =
    "a file on one machine is a directory on the other; the remote's stands, and this agent's "
    "version was kept beside it";

// The list of the last cycle of the agent that merged its files with anything (a replay, a
// worktree update), kept in the worktree's own git directory until a later such cycle replaces
// it, so that what was said once can be looked at again ("vell sync status"):
//   {"files":[{"path":"notes.md","what":"...","other":"<commit>"|null,"kept_as":"..."|null}]}
// Written and replaced only under the agent's cycle lock; the home's record has no lock, and the
// cycles of several agents run at once.
inline constexpr std::string_view ONE_SIDED_FILE_NAME = "vell-one-sided.json";
inline constexpr std::string_view ONE_SIDED_FILES_MEMBER = "files";
inline constexpr std::string_view ONE_SIDED_PATH_MEMBER = "path";
inline constexpr std::string_view ONE_SIDED_WHAT_MEMBER = "what";
inline constexpr std::string_view ONE_SIDED_OTHER_MEMBER = "other";
inline constexpr std::string_view ONE_SIDED_KEPT_AS_MEMBER = "kept_as";

// `more` added to `into`, each path once: a later word on a path replaces the earlier one where
// that one stood.
void add_one_sided(std::vector<OneSidedFile>& into, const std::vector<OneSidedFile>& more);

// The entries as the file and "sync status --json" hold them, absent members as null.
nlohmann::ordered_json one_sided_json(const std::vector<OneSidedFile>& files);

// The file in the worktree's own git directory; nothing when that cannot be found.
std::optional<std::filesystem::path> one_sided_path(const std::filesystem::path& worktree);

// Replaces the stored list by `files` in one rename, so that a reader sees the old list or the
// new one; an empty list removes the file. The worktree's git directory must exist.
std::expected<void, std::error_code> save_one_sided(const std::filesystem::path& worktree,
                                                    const std::vector<OneSidedFile>& files);

// The stored list. No file, or one that does not read as such a list, is an empty list: what it
// would say cannot be told, and the next cycle that merges anything writes it anew. An entry
// without a path or a what is left out.
std::vector<OneSidedFile> load_one_sided(const std::filesystem::path& worktree);

}  // namespace vell::sync
