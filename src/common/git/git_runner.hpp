#pragma once
// Every git call of the store and of the sync engine goes through run_git. The runner knows
// nothing about repositories: callers choose every argument, the input and the time limit.
//
// Argument conventions of every caller:
//  - A command on a repository or worktree starts with "-C" and the directory (only "init" names
//    its target as its last argument instead). A command on the bare seed then names it as the
//    repository itself: seed_command.
//  - "-c" identity overrides come after the "-C" pair and before the subcommand.
//  - Each value is one argument. Wherever a path, file name or URL follows a subcommand that also
//    takes options ("add", "remote add"), END_OF_OPTIONS comes before it, so that a value that
//    begins with "-" can never be read as an option.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/git/time_limits.hpp"

namespace vell::git {

inline constexpr std::string_view END_OF_OPTIONS = "--";

// A git that pours out error text (a helper gone wild, a remote's endless banner) must not turn
// into megabytes in every message and record that quotes it, nor into seconds of decoding after
// its limit: of a longer standard error only the first and the last ERROR_TEXT_KEEP bytes are
// kept, with a line between them that says how many bytes were left out.
inline constexpr std::size_t ERROR_TEXT_KEEP = std::size_t{32} * 1024;

// Standard error as NonZero keeps it: whole up to 2 * ERROR_TEXT_KEEP bytes, else head, the
// "[... N bytes left out ...]" line and tail, neither half splitting a UTF-8 sequence.
std::string kept_error_text(std::string_view raw);

struct GitRunError {
    enum class Kind {
        SpawnFailed,  // git could not be started; the OS reason is discarded
        Timeout,      // the limit elapsed and git was killed; all output discarded
        NonZero,      // git exited with a code other than 0
        Io,           // waiting for git or reading its output failed
        // The process was interrupted (platform/interrupt.hpp): git was killed with everything
        // it started, or never started because the interruption came first. Not the remote's
        // failure, nor git's: the caller stops and records nothing.
        Interrupted,
        // Not git's failure but a refusal of vell's own, in the agent's terms (a path it will not
        // write, a replay it cannot settle): why, then the agent's path, in stderr_text.
        Refused,
    };
    Kind kind;
    std::string stderr_text;  // NonZero: kept_error_text of standard error, lossy UTF-8, untrimmed
    std::error_code io;       // Io: the OS error
    // NonZero: standard output kept the same way. Some failures are explained there alone
    // ("nothing to commit"); it is never what a failure is classified by.
    std::string stdout_text;

    static GitRunError spawn_failed() { return {Kind::SpawnFailed, {}, {}, {}}; }
    static GitRunError timeout() { return {Kind::Timeout, {}, {}, {}}; }
    static GitRunError non_zero(std::string err, std::string out = {}) {
        return {Kind::NonZero, std::move(err), {}, std::move(out)};
    }
    static GitRunError io_error(std::error_code code) { return {Kind::Io, {}, code, {}}; }
    static GitRunError interrupted() { return {Kind::Interrupted, {}, {}, {}}; }
    static GitRunError refused(std::string why) { return {Kind::Refused, std::move(why), {}, {}}; }

    // What git said of a NonZero failure: its standard error, or its standard output when it
    // wrote nothing else but white space there.
    std::string_view said() const;

    bool operator==(const GitRunError&) const = default;
};

// Variables with which git points one command at a repository, its index, its objects or a
// config of its own: what `git rev-parse --local-env-vars` lists. Inside a hook, `git rebase -x`,
// `git submodule foreach` or `git bisect run` they name the caller's repository, and a store
// command that inherited them would commit there instead. No store command ever sees them.
inline constexpr std::array<std::string_view, 16> REPOSITORY_LOCAL_ENV_VARS = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// A user's global "safe.bareRepository=explicit" (a common hardening) refuses every bare
// repository git finds by looking around, and the seed is one. Named with "--git-dir" it is
// explicit, so the user's setting stays as it is and still applies to everything else. "-C" comes
// first all the same: the paths a seed command takes ("worktree add ../agents/x") are relative
// to the seed, and "." is the seed once "-C" moved there, whatever form its path has.
inline constexpr std::string_view SEED_GIT_DIR = "--git-dir=.";

// "-C", the seed, SEED_GIT_DIR, then `args`.
std::vector<std::string> seed_command(const std::string& seed_text, std::vector<std::string> args);

struct ConfigOverride {
    std::string_view name;
    std::string_view value;
};

// Variables of the caller's that are meant for the caller's own git work and would change what
// the store records or make its commands fail: the user's name and dates on the store's commits
// (pushed to every machine), a pathspec mode that contradicts the literal paths the store gives
// (every commit fails), an object format no other home's store shares (a store that can never
// sync), and traces that print URLs, credentials included, into the error text the record keeps.
// No store command ever sees them; a call that needs one (an author date) sets it itself.
inline constexpr std::array<std::string_view, 40> CALLERS_GIT_WORK_ENV_VARS = {
    "GIT_AUTHOR_NAME",
    "GIT_AUTHOR_EMAIL",
    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE",
    "GIT_ICASE_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_LITERAL_PATHSPECS",
    "GIT_DEFAULT_HASH",
    "GIT_DEFAULT_REF_FORMAT",
    "GIT_CURL_VERBOSE",
    // Every trace variable git reads (it looks them up by these names, none by a pattern).
    "GIT_TRACE",
    "GIT_TRACE_BARE",
    "GIT_TRACE_CURL",
    "GIT_TRACE_CURL_NO_DATA",
    "GIT_TRACE_FSMONITOR",
    "GIT_TRACE_PACK_ACCESS",
    "GIT_TRACE_PACKET",
    "GIT_TRACE_PACKFILE",
    "GIT_TRACE_PERFORMANCE",
    "GIT_TRACE_REDACT",
    "GIT_TRACE_REFS",
    "GIT_TRACE_SETUP",
    "GIT_TRACE_SHALLOW",
    "GIT_TRACE_WORKING_TREE_ENCODING",
    "GIT_TRACE2",
    "GIT_TRACE2_BRIEF",
    "GIT_TRACE2_CONFIG_PARAMS",
    "GIT_TRACE2_DST_DEBUG",
    "GIT_TRACE2_ENV_VARS",
    "GIT_TRACE2_EVENT",
    "GIT_TRACE2_EVENT_BRIEF",
    "GIT_TRACE2_EVENT_NESTING",
    "GIT_TRACE2_MAX_FILES",
    "GIT_TRACE2_PARENT_NAME",
    "GIT_TRACE2_PARENT_SID",
    "GIT_TRACE2_PERF",
    "GIT_TRACE2_PERF_BRIEF",
};

// Settings of the user's own global or system config that are meant for the user's repositories
// and would stall or change the store's commands: a signer that waits for a passphrase, the
// user's hooks (core.hooksPath, or hooks a template copied into the seed), a file-system monitor
// daemon, an automatic stash of its own, automatic maintenance, a rebase that moves other
// branches along, links checked out as links, the user's ignore and attribute files. They reach
// every store command with these values, as "-c" would give them, while the user's files stay
// untouched. Everything else of the user's config (credential helpers, url.<base>.insteadOf, ssh
// command, proxies) still applies.
inline constexpr std::array<ConfigOverride, 10> STORE_CONFIG_OVERRIDES = {{
    {"commit.gpgSign", "false"},
    {"push.gpgSign", "false"},
    // Hooks are looked up below this path, and nothing can be below the null device.
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"rebase.autoStash", "false"},
    // git's automatic maintenance ("gc --auto" after a commit, a fetch or a rebase) cannot
    // detach on Windows and would run inside a 500 ms commit; maintain_store runs it instead.
    {"maintenance.auto", "false"},
    // Set for stacked branches, it would move "main" or another agent's branch along with a
    // rebase of the store's, and every later agent would start from those files.
    {"rebase.updateRefs", "false"},
    // A link that arrives on an agent's branch is checked out as a plain file holding its
    // target, as Git for Windows does by default: the agent's next write of that name stays in
    // the worktree instead of going through the link into a file of the user's.
    {"core.symlinks", "false"},
    // Neither the user's excludes nor attributes say anything about an agent's files. git reads
    // the null device (Git for Windows opens "nul" for it) as an empty file.
    {"core.excludesFile", "/dev/null"},
    {"core.attributesFile", "/dev/null"},
}};

// Whose repository a git call works on.
enum class GitContext {
    // The store's own repositories: none of REPOSITORY_LOCAL_ENV_VARS and
    // CALLERS_GIT_WORK_ENV_VARS, STORE_CONFIG_OVERRIDES set.
    Store,
    // The caller's project (the provenance queries): inside a hook, the repository-local
    // variables are what names that project, so they are kept, and none of the store's
    // overrides applies; GIT_OPTIONAL_LOCKS=0 and GIT_NO_LAZY_FETCH=1 keep the call a reader.
    // Only the answer counts there, so standard error goes to the null device and a NonZero
    // failure carries no text.
    CallersProject,
};

// Success: standard output as lossy UTF-8, trimmed of Unicode white space; standard error is
// discarded. `input` absent: standard input is the null device; present (even empty): a pipe
// that receives exactly those bytes and is then closed. The limit counts from after the input
// was written. Timeout wins over any exit status. On POSIX git is killed with its whole process
// group, so a helper that inherited the pipes (ssh, a credential helper) cannot stretch the limit.
// git never asks anyone, in any context: it runs without a controlling terminal (POSIX: a
// session of its own), with GIT_TERMINAL_PROMPT=0, no askpass program of git's (GIT_ASKPASS,
// core.askPass, SSH_ASKPASS) or of ssh's, and no interactive credential manager. A credential
// comes from the URL or a credential helper; a prompt that cannot be shown is a quick failure.
std::expected<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                std::optional<std::string_view> input,
                                                std::chrono::nanoseconds limit,
                                                GitContext context = GitContext::Store);

// How a git call that ran to its end exited, for the commands whose exit code is their answer
// ("merge-base --is-ancestor", "diff-index --quiet", "merge-tree", "ls-remote --exit-code") or
// whose standard output says what happened even when they fail ("push --porcelain").
struct GitExit {
    int code = 0;     // a child killed by a signal that was not ours: 128 + the signal
    std::string out;  // exactly as git wrote it
    std::string err;  // kept_error_text of standard error, lossy UTF-8, untrimmed

    // This exit as the NonZero failure the caller takes it for, standard output kept as well.
    GitRunError as_failure() const;
};

// Variables set for one call on top of the context's environment (a scratch index through
// GIT_INDEX_FILE, an author date through GIT_AUTHOR_DATE).
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// As run_git_raw, but any exit code is an answer; only a git that could not start, ran into its
// limit, or could not be read is a GitRunError.
std::expected<GitExit, GitRunError> run_git_exit(const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input,
                                                 std::chrono::nanoseconds limit,
                                                 const GitEnv& env = {});

// As run_git_exit, with standard output written straight into `out_file`, an existing file
// that is emptied first (a link there is refused, never followed): a blob of any size goes to
// its file without passing through memory. `out` of the answer stays empty.
std::expected<GitExit, GitRunError> run_git_to_file(const std::vector<std::string>& args,
                                                    const std::filesystem::path& out_file,
                                                    std::chrono::nanoseconds limit,
                                                    const GitEnv& env = {});

// As run_git, but success is standard output exactly as git wrote it: no decoding, no trimming.
std::expected<std::string, GitRunError> run_git_raw(const std::vector<std::string>& args,
                                                    std::optional<std::string_view> input,
                                                    std::chrono::nanoseconds limit,
                                                    GitContext context = GitContext::Store);

// Debug form for test output, e.g. NonZero("fatal: ...\n").
std::string debug_form(const GitRunError& error);

}  // namespace vell::git
