#pragma once
// The world of the agent-work tests: the user's machines, each a home of its own with the vell
// built for tests pointed at it, a bare repository as their remote, plain git as a person or
// an older version left things, and what a test looks at afterwards. Nothing here changes the
// test process's own environment: every setting goes to the children.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/support/temp_dir.hpp"
#include "platform/process.hpp"

namespace vell::test {

// The agent every machine of these tests shares, and its branch.
inline const std::string AGENT_ID = "vintu";
inline const std::string AGENT_BRANCH = "a-vintu";

// git as the test's own hands use it, never through a fault on PATH: an identity of its own
// (no store commit ever has it), prompts off.
platform::ProcessResult plain_git(const std::filesystem::path& dir,
                                  const std::vector<std::string>& args);
// The same, which must succeed: its trimmed standard output, or the test fails with git's words.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

// One line per entry of `text`, empty lines left out.
std::vector<std::string> lines_of(const std::string& text);

// A bare repository standing in for the user's remote.
class Remote {
  public:
    Remote();
    std::string url() const;
    const std::filesystem::path& path() const { return bare_; }
    // The subjects of the agent's branch there, newest first (none when it has no such branch).
    std::vector<std::string> subjects() const;
    // A file as the remote's branch holds it.
    std::optional<std::string> file(const std::string& name) const;
    // Another machine of the user's, without vell: a clone of the agent's branch, the files
    // written, one commit with `subject`, pushed.
    void push_from_elsewhere(const std::vector<std::pair<std::string, std::string>>& files,
                             const std::string& subject);

  private:
    TempDir dir_;
    std::filesystem::path bare_;
    int clones_ = 0;
};

// One machine of the user's: a home (KIV_HOME) and the tool pointed at it.
class Machine {
  public:
    Machine();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "kiv"; }
    std::filesystem::path worktree() const;

    // `vell args...` with this machine's home, run from its root (no project around it).
    platform::ProcessRequest command(std::vector<std::string> args) const;
    // Runs it to its end; the test fails when vell cannot start or outlives its safety limit.
    platform::ProcessResult run(const platform::ProcessRequest& request) const;
    platform::ProcessResult vell(std::vector<std::string> args) const;
    // vell, which must exit 0.
    void vell_ok(std::vector<std::string> args) const;

    // Sync on with `url` and the agent's worktree made.
    void join(const std::string& url) const;
    // `vell commit` of the agent with the files, which must be reported as done; whether it was.
    bool commit(const std::string& subject, const std::vector<std::string>& files) const;
    // A commit made while sync is off, so that it is on the branch only: the remote has not
    // seen it.
    void commit_unsynced(const std::string& url, const std::string& subject,
                         const std::vector<std::string>& files) const;

    // The agent's files, as the agent writes them.
    void write(const std::string& name, const std::string& content) const;
    void append(const std::string& name, const std::string& content) const;
    std::optional<std::string> read(const std::string& name) const;

    // Plain git in the agent's worktree, which must succeed.
    std::string git(const std::vector<std::string>& args) const;
    // The worktree's own git directory and the store's shared one, as git reads them.
    std::filesystem::path git_dir() const;
    std::filesystem::path common_dir() const;
    // The subjects of the agent's branch in this home, newest first.
    std::vector<std::string> subjects() const;
    // A file as the agent's branch holds it in this home.
    std::optional<std::string> on_branch(const std::string& name) const;

    // What `vell sync status --json` shows of a failure: nothing when the record is enabled
    // with no failure and no retry window, else the record.
    std::optional<std::string> record_failure() const;

  private:
    TempDir dir_;
};

// Everything a dead or interrupted cycle may have left in the machine's store, one sentence
// each: rebase state, a HEAD not on the agent's branch, git's lock files in the worktree's git
// directory or under the store's refs (vell's own operating-system lock files are not git's).
std::vector<std::string> leftovers(const Machine& machine);
// The same for any agent's worktree and its branch.
std::vector<std::string> leftovers(const std::filesystem::path& worktree,
                                   const std::string& branch);

// What `vell sync status --json` printed (`status_json`) shows of a failure: nothing when the
// record is enabled with no failure and no retry window, else the record.
std::optional<std::string> failure_in_record(const std::string& status_json);

// The agent's branch and the remote's parted ways: a base commit both have (HEADER_FILE, a
// header line above filler lines, and NOTES_FILE), two commits only the branch has
// (LOCAL_SUBJECTS: a new MINE_FILE, then the agent's header) and one only the remote has
// (REMOTE_SUBJECT: the other machine's header and ELSEWHERE_FILE). The machine must have joined
// the remote at `url` with nothing committed yet.
inline const std::string HEADER_FILE = "shared.md";
inline const std::string NOTES_FILE = "notes.md";
inline const std::string MINE_FILE = "mine.md";
inline const std::string ELSEWHERE_FILE = "elsewhere.md";
inline const std::string ELSEWHERE_TEXT = "written on the other machine\n";
inline const std::vector<std::string> LOCAL_SUBJECTS = {"local: mine", "local: header"};
inline const std::string BASE_SUBJECT = "base";
inline const std::string REMOTE_SUBJECT = "elsewhere: header";
void part_ways(const Machine& machine, Remote& remote);

// A leftover of an older version killed in its rebase, made with plain git after part_ways: a
// rebase onto the remote's branch that stopped with HEAD detached, the first local commit
// replayed; with `on_conflict` on the conflict of the second, else between the two (as a kill
// there leaves it). The worktree must be clean.
void leave_stopped_rebase(const Machine& machine, bool on_conflict);

// Whether `subject` is among `subjects`.
bool has(const std::vector<std::string>& subjects, const std::string& subject);

#ifndef _WIN32
// A git first on PATH that stops the first call of one git subcommand before the real git
// runs: it says where it stopped (its own process id and its parent's, the vell) and waits for
// the release; every other call goes straight to the real git. POSIX shell.
class PausedGit {
  public:
    explicit PausedGit(const std::string& subcommand);
    // PATH for the vell that is to meet it.
    std::string path_value() const;

    struct Stop {
        int git_pid;
        int vell_pid;
    };
    // Waits until the git stopped, or until `ended` says the vell ended without getting there
    // (nothing then), or `limit` passed (nothing, and the test fails).
    std::optional<Stop> wait_for_stop(const std::function<bool()>& ended,
                                      std::chrono::milliseconds limit) const;
    void release() const;

  private:
    TempDir dir_;
    std::string subcommand_;
};

// True once the process has ended (a zombie nobody reaped counts as ended).
bool process_ended(int pid);
// Waits for that at most `limit`; false when it is still running then.
bool wait_until_ended(int pid, std::chrono::milliseconds limit);
#endif

}  // namespace vell::test
