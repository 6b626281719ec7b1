#pragma once
// Paths a cycle settled to one side, or left alone, where the other side's version is no longer
// in the agent's files: both machines rewrote the same lines, a binary file both changed, a file
// one side deleted and the other changed, the agent's bytes kept under a name beside their place,
// a path this machine cannot write. Each is said where the user is (a person's command, status),
// with the commit that still holds the other version.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vell::sync
