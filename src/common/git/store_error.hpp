#pragma once
// The error of every tracked-store operation, its display texts, and the conversion of a failed
// git run into it.

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/git/git_runner.hpp"

namespace vell::git {

// Commit identity of every commit the store makes, given as "-c" overrides so that no commit
// relies on a user-level git identity.
inline constexpr std::string_view COMMIT_USER_NAME = "kiv-bootstrap";
inline constexpr std::string_view COMMIT_USER_EMAIL = "kiv-bootstrap@localhost.invalid";
// {"-c", "user.name=kiv-bootstrap", "-c", "user.email=<COMMIT_USER_EMAIL>"}
std::vector<std::string> commit_identity_args();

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

// The text in double quotes with \" \\ \t \r \n \0 escaped, and as \u{hex} every other character
// of the general categories Cc, Cf, Zl, Zp and Zs but the plain space (controls, zero-width and
// direction-changing characters, line and paragraph separators, spaces other than U+0020), so
// that what is shown is what the name holds; an apostrophe stays as it is.
std::string quoted_form(std::string_view text);

// The text as one line: line breaks at its end dropped, each one inside (CR, LF or CRLF) turned
// into a space. For messages that quote git, whose error text may span lines.
std::string one_line(std::string_view text);

// SpawnFailed -> GitUnavailable (and, the first time in the process, GIT_UNAVAILABLE_WARNING on
// standard error), Timeout -> GitFailed("git timed out"), NonZero -> GitFailed(what git said:
// GitRunError::said), Io -> Io, Interrupted -> GitFailed(GIT_INTERRUPTED_TEXT).
StoreError to_store_error(const GitRunError& error);

}  // namespace vell::git
