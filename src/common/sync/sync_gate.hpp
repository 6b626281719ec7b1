#pragma once
// The doors through which the store hands over to sync: the origin wiring, the first fetch of a
// new agent's branch and the sync after a commit, which return at once unless the record's state is
// Enabled (no process, no write, no output) and never report an error; and the settling that a
// commit runs first, whatever the state, as what a dead cycle or an older version left is there
// with sync off too.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/fetch_limits.hpp"
#include "common/sync/one_sided.hpp"
#include "common/vellery/sync_settings.hpp"

namespace vell::sync {

// Makes "origin" point at remote_url when sync is enabled and a URL is set: adds it when the
// worktree has no remote of that name, and moves it when it names another URL (the user enabled
// a new one, or an older version wired it with the URL's credentials). The store's config holds
// the URL without its secrets (origin_credentials.hpp).
void ensure_origin_remote(const std::filesystem::path& worktree);

// Where a new branch of an agent's starts when the remote has the agent's branch: its
// remote-tracking ref in the seed, by its full name, and the commit that ref names.
struct RemoteStart {
    std::string ref;
    std::string commit;
};

// For an agent whose worktree and branch the store is about to make, while the agent may already
// live on another machine: when the state is Enabled and a URL is set, wires origin in the seed
// repository `seed` (whose config every worktree shares, as ensure_origin_remote would) and
// fetches `branch` alone into its remote-tracking ref, as the cycle fetches it but always under
// one step's limit. The answer is where the branch starts; nothing when sync is off, the seed has
// the branch already, the remote lacks it or cannot be reached, or git here could not check the
// remote's commit out. Then the branch starts from main and the first cycle finds out what the
// remote says, and records it: nothing is recorded or printed here.
std::optional<RemoteStart> remote_start(const std::filesystem::path& seed,
                                        const std::string& branch);

// True when the state is Enabled and the instant `now_text` is not before next_retry_after_ts; a
// retry time that is no timestamp (timestamp.hpp) counts as absent.
bool gate_is_open(const vellery::SyncSettings& settings, const std::string& now_text);

// What one call of the gate did.
struct CycleReport {
    int cycles = 0;         // pull-and-push cycles run, re-runs included
    int reruns = 0;         // of those, run because another cycle asked while this one held
    bool deferred = false;  // another cycle held the worktree: it was asked to run again
    // Outcomes left out of the record: settings.json was held by another program (so nothing
    // was saved over it) or could not be saved.
    int outcomes_dropped = 0;
    // Nothing ran because the retry window was open: the time it closes (next_retry_after_ts).
    std::optional<std::string> skipped_until;
    // The window was the agent's own (agent_sync_state.hpp), not the home's.
    bool skipped_agent = false;
    // The last cycle failed: its reason as the record keeps it (last_failure_reason).
    std::optional<std::string> failure;
    // The last cycle failed: the step and how, as last_failure_detail keeps it.
    std::optional<std::string> failure_detail;
    // Work of the agent's that could not be put back in its worktree, each entry where it is
    // kept (a ref of the store's, "refs/vell/kept/...").
    std::vector<std::string> kept;
    // Paths the cycles settled to one side or left alone, each once, the last word on it. Each
    // cycle that merged anything also replaced the agent's stored list (one_sided.hpp) by its own.
    std::vector<OneSidedFile> one_sided;
    // What a dead cycle left and the command could not settle before it changed the worktree,
    // in git's words on one line; its journal stays for the next cycle to settle.
    std::optional<std::string> unsettled;
    // What the cycles moved, summed over them (CycleResult): commits pushed of the agent's
    // branch, whether a push made the branch on the remote, the remote's commits taken in.
    int pushed_commits = 0;
    bool pushed_new_branch = false;
    int brought = 0;
    // The last cycle was stopped by an interruption (Ctrl-C, SIGTERM): its failure is no
    // remote's, and nothing of it was recorded.
    bool interrupted = false;
};

// When the gate is open (the home's window and the agent's own), runs one cycle (pull_cycle.hpp)
// under the worktree's cycle lock. A lock held elsewhere is not waited for: a "run again" request
// is left for its holder, and nothing is recorded. `patience` says whether the fetch may take the
// record's grown limit (fetch_limits.hpp).
CycleReport run_sync(const std::string& branch, const std::filesystem::path& worktree,
                     FetchPatience patience = FetchPatience::Step);

// What a command that changes the agent's worktree settles first, under the worktree's change
// lock, which the caller holds: a journal of a dead cycle, rebase state or a detached HEAD,
// stash entries of older versions (pull_cycle.hpp), all within one cycle's deadline. A settling
// that merged anything replaces the agent's stored list (one_sided.hpp) as a cycle would, when
// no cycle holds the worktree now, and hands the list to `one_sided` when given.
std::expected<void, git::GitRunError> settle_before_change(
    const std::string& branch, const std::filesystem::path& worktree,
    std::vector<OneSidedFile>* one_sided = nullptr);

// After a commit made on the branch while a journal of a dead cycle could not be settled: the
// swap the journal describes now ends at the branch's new commit, so that the next settle still
// brings the worktree along from where it stands, rather than take the branch that moved on for
// a swap that never happened. Run under the worktree's change lock; a journal that cannot be
// rewritten is the error.
std::expected<void, git::GitRunError> carry_journal_to_branch(
    const std::string& branch, const std::filesystem::path& worktree);

// run_sync, its report dropped.
void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree);

}  // namespace vell::sync
