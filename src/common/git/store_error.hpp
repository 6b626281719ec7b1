#pragma once
// The error of every tracked-store operation, its display texts, and the conversion of a failed
// git run into it. Texts that came from outside are shown in quoted form (quoting.hpp).

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/git/git_runner.hpp"

namespace vell::git {

inline constexpr std::string_view GIT_UNAVAILABLE_WARNING =
    "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)";
inline constexpr std::string_view GIT_TIMED_OUT_TEXT = "git timed out";
inline constexpr std::string_view NOTHING_TO_COMMIT_TEXT = "nothing to commit";
inline constexpr std::string_view GIT_INTERRUPTED_TEXT = "git interrupted";

struct StoreError {
    enum class Kind {
        GitUnavailable,
        GitFailed,
        Io,
        InvalidId,
        WorktreeFailed,
        InvalidTrigger,
        InvalidPath,
        NothingToCommit,
    };
    Kind kind;
    // GitFailed, WorktreeFailed: the text; InvalidId, InvalidTrigger, InvalidPath: the value
    std::string text;
    std::error_code io;  // Io

    static StoreError git_unavailable() { return {Kind::GitUnavailable, {}, {}}; }
    static StoreError git_failed(std::string t) { return {Kind::GitFailed, std::move(t), {}}; }
    static StoreError io_error(std::error_code c) { return {Kind::Io, {}, c}; }
    static StoreError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id), {}}; }
    static StoreError worktree_failed(std::string t) {
        return {Kind::WorktreeFailed, std::move(t), {}};
    }
    static StoreError invalid_trigger(std::string t) {
        return {Kind::InvalidTrigger, std::move(t), {}};
    }
    // A file name given to a commit that is absolute or leads out of the worktree.
    static StoreError invalid_path(std::string t) { return {Kind::InvalidPath, std::move(t), {}}; }
    // A commit whose named files hold no change against the branch: nothing was committed.
    static StoreError nothing_to_commit() { return {Kind::NothingToCommit, {}, {}}; }

    // "git unavailable — tracked-dir not versioned", "git failed: <text>", ...
    std::string display() const;
    // Variant name, then the payload in parentheses (texts in quoted form).
    std::string debug() const;

    bool operator==(const StoreError&) const = default;
};

// GoogleTest prints this when a test unwraps a failed result.
void PrintTo(const StoreError& error, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const StoreError& error);

// SpawnFailed -> GitUnavailable (and, the first time in the process, GIT_UNAVAILABLE_WARNING on
// standard error), Timeout -> GitFailed("git timed out"), NonZero -> GitFailed(what git said:
// GitRunError::said), Io -> Io, Interrupted -> GitFailed(GIT_INTERRUPTED_TEXT).
StoreError to_store_error(const GitRunError& error);

}  // namespace vell::git
