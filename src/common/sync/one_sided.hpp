#pragma once
// Paths a cycle settled to one side, or left alone, where the other side's version is no longer
// in the agent's files: both machines rewrote the same lines, a binary file both changed, a file
// one side deleted and the other changed, the agent's bytes kept under a name beside their place,
// a path this machine cannot write. Each is said where the user is (a person's command, status),
// with the commit that still holds the other version.

#include <optional>
#include <string>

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

}  // namespace vell::sync
