#include "common/git/store_error.hpp"

#include <atomic>
#include <iostream>
#include <utility>

#include "common/git/agent_id.hpp"
#include "common/git/quoting.hpp"
#include "platform/fs.hpp"

namespace vell::git {

namespace {

constexpr std::string_view GIT_UNAVAILABLE_TEXT =
    "git unavailable \u2014 tracked-dir not versioned";

// Shared by every store operation; exchanged, never reset, so the line appears once per process
// however many threads convert at the same time.
std::atomic<bool> git_unavailable_warned{false};

}  // namespace

std::string StoreError::display() const {
    switch (kind) {
        case Kind::GitUnavailable:
            return std::string(GIT_UNAVAILABLE_TEXT);
        case Kind::GitFailed:
            return "git failed: " + text;
        case Kind::Io:
            return "io error: " + platform::error_text(io);
        case Kind::InvalidId:
            // An id that meets the character rule needs its own reason, or the message would
            // contradict itself.
            switch (agent_id_problem(text)) {
                case AgentIdProblem::TooLong:
                    return "invalid id: " + quoted_form(text) + " (longer than " +
                           std::to_string(AGENT_ID_MAX_LENGTH) + " characters)";
                case AgentIdProblem::DeviceName:
                    return "invalid id: " + quoted_form(text) +
                           " (names a device on Windows: CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
                case AgentIdProblem::None:
                case AgentIdProblem::Characters:
                    break;
            }
            return "invalid id: " + quoted_form(text) + " (must match [A-Za-z0-9_-]+)";
        case Kind::WorktreeFailed:
            return "worktree add failed: " + text;
        case Kind::InvalidTrigger:
            return "invalid trigger: " + quoted_form(text) +
                   " (must be one of boot|pulse|commune|signoff)";
        case Kind::InvalidPath:
            return "invalid path: " + quoted_form(text) +
                   " (must be a relative path inside the worktree)";
        case Kind::NothingToCommit:
            return std::string(NOTHING_TO_COMMIT_TEXT);
    }
    std::unreachable();
}

std::string StoreError::debug() const {
    switch (kind) {
        case Kind::GitUnavailable:
            return "GitUnavailable";
        case Kind::GitFailed:
            return "GitFailed(" + quoted_form(text) + ")";
        case Kind::Io:
            return "Io(" + std::to_string(io.value()) + ", " +
                   quoted_form(platform::error_text(io)) + ")";
        case Kind::InvalidId:
            return "InvalidId(" + quoted_form(text) + ")";
        case Kind::WorktreeFailed:
            return "WorktreeFailed(" + quoted_form(text) + ")";
        case Kind::InvalidTrigger:
            return "InvalidTrigger(" + quoted_form(text) + ")";
        case Kind::InvalidPath:
            return "InvalidPath(" + quoted_form(text) + ")";
        case Kind::NothingToCommit:
            return "NothingToCommit";
    }
    std::unreachable();
}

void PrintTo(const StoreError& error, std::ostream* out) {
    *out << error.debug();
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
    return out << error.display();
}

StoreError to_store_error(const GitRunError& error) {
    switch (error.kind) {
        case GitRunError::Kind::SpawnFailed:
            if (!git_unavailable_warned.exchange(true)) {
                // One write of the whole line, so that it cannot interleave with other output.
                std::cerr << (std::string(GIT_UNAVAILABLE_WARNING) + "\n") << std::flush;
            }
            return StoreError::git_unavailable();
        case GitRunError::Kind::Timeout:
            return StoreError::git_failed(std::string(GIT_TIMED_OUT_TEXT));
        case GitRunError::Kind::NonZero:
        case GitRunError::Kind::Refused:
            return StoreError::git_failed(std::string(error.said()));
        case GitRunError::Kind::Io:
            return StoreError::io_error(error.io);
        case GitRunError::Kind::Interrupted:
            return StoreError::git_failed(std::string(GIT_INTERRUPTED_TEXT));
    }
    std::unreachable();
}

}  // namespace vell::git
