#include "common/sync/pull_cycle.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "common/git/worktree_dirs.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/branch_swap.hpp"
#include "common/sync/cycle_step.hpp"
#include "common/sync/origin_credentials.hpp"
#include "common/sync/push.hpp"
#include "common/sync/rebase_recovery.hpp"
#include "common/sync/replay.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/stale_ref_lock.hpp"
#include "common/sync/stash_leftovers.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/sync/worktree_update.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// Machines of one user pushing one branch beat each other in turns. A refused push is fetched,
// replayed and pushed again for as long as the remote's branch keeps moving (another machine got
// there first) and the deadline allows, up to this many rounds; a refusal while the branch stood
// still is the remote's own (a hook) and is the cycle's failure at once.
constexpr int PUSH_ROUNDS = 24;
// Each round waits a random share of a growing pause, so that two machines do not keep meeting
// at the same moment.
constexpr std::chrono::milliseconds PUSH_BACK_OFF_STEP{40};
constexpr int PUSH_BACK_OFF_MAX_STEPS = 5;

// How long a fetch waits for another agent's push to let go of the branch's remote-tracking ref.
constexpr std::chrono::milliseconds TRACKING_LOCK_PAUSE{100};

// Commits that land while the replay runs move the branch under it; it is replayed again.
constexpr int SWAP_ROUNDS = 3;

void back_off_before(int round, const Deadline& deadline) {
    thread_local std::minstd_rand random(std::random_device{}());
    const int steps = std::min(round, PUSH_BACK_OFF_MAX_STEPS);
    std::uniform_int_distribution<int> share(0,
                                             steps * static_cast<int>(PUSH_BACK_OFF_STEP.count()));
    std::this_thread::sleep_for(deadline.bound(std::chrono::milliseconds(share(random))));
}

std::string branch_ref(const std::string& branch) {
    return "refs/heads/" + branch;
}

std::string tracking_ref(const std::string& branch) {
    return "refs/remotes/origin/" + branch;
}

// A fetch or a push of the branch killed with its vell leaves the lock of the branch's
// remote-tracking ref, and every later fetch of the branch failed on it. Only a cycle of this
// agent fetches that ref, and the caller holds the agent's cycle lock; another agent's push that
// takes this branch along updates it too, for a moment, and only while this agent's cycle is not
// running: a lock found here is a dead git's, or such a push's, whose update of the ref then
// fails harmlessly (the remote has the commits; the next fetch brings the ref along).
void remove_dead_tracking_lock(const fs::path& worktree, const std::string& branch) {
    const auto common = git::common_git_dir(worktree);
    if (!common) return;
    std::error_code ignored;  // gone already is what was wanted; a left one fails the fetch, named
    fs::remove(*common / platform::path_from_text(tracking_ref(branch) + ".lock"), ignored);
}

// The worktree's change lock for one step; a lock file that cannot be used at all (no git
// directory, a read-only store) leaves the step unguarded rather than undone.
std::expected<std::optional<git::WorktreeChanges>, GitRunError> hold_changes(
    const fs::path& worktree, const Deadline& deadline) {
    auto held = git::lock_worktree_changes(worktree, deadline.bound(git::change_lock_wait()));
    if (held) return std::optional<git::WorktreeChanges>(std::move(*held));
    if (held.error() == platform::lock_busy()) return std::unexpected(GitRunError::timeout());
    return std::optional<git::WorktreeChanges>();
}

// How this cycle talks to origin: the "-c" pairs every command to origin takes (its credentials
// come from our helper), the fetch's limit, and whether a fetch ran into it.
struct OriginAccess {
    std::vector<std::string> config;
    std::chrono::milliseconds fetch_limit;
    std::optional<std::string> url;  // as the record keeps it
    bool fetch_timed_out = false;

    std::vector<std::string> command(std::vector<std::string> args) const {
        args.insert(args.begin(), config.begin(), config.end());
        return args;
    }
};

// The remote's commit of the branch, fetched by its full name and nothing else (no tags, no
// other branch can steer it); nothing when the remote does not have the branch yet.
std::expected<std::optional<std::string>, GitRunError> fetch_branch(const std::string& branch,
                                                                    const fs::path& worktree,
                                                                    OriginAccess& origin,
                                                                    const Deadline& deadline) {
    const auto fetch = [&] {
        return git_exit_in(worktree,
                           origin.command({"fetch", "--no-tags", "--no-write-fetch-head", "origin",
                                           "+" + branch_ref(branch) + ":" + tracking_ref(branch)}),
                           deadline.bound(origin.fetch_limit));
    };
    auto fetched = fetch();
    // Another agent's push that took this branch along held its remote-tracking ref at that
    // moment: no failure of the remote's, and over in a moment.
    if (fetched && fetched->code != 0 &&
        fetched->err.find("cannot lock ref '" + tracking_ref(branch) + "'") != std::string::npos) {
        std::this_thread::sleep_for(deadline.bound(TRACKING_LOCK_PAUSE));
        fetched = fetch();
    }
    if (!fetched) {
        if (fetched.error().kind == GitRunError::Kind::Timeout) origin.fetch_timed_out = true;
        return std::unexpected(fetched.error());
    }
    if (fetched->code == 0)
        return resolve(worktree, tracking_ref(branch), deadline.bound(step_limit()));
    // Exit code 2: the remote answered and has no such branch (a new agent's first sync).
    auto listed = git_exit_in(
        worktree, origin.command({"ls-remote", "--exit-code", "origin", branch_ref(branch)}),
        deadline.bound(step_limit()));
    if (listed && listed->code == 2) return std::optional<std::string>();
    // The second request failed on its own (a server that went away in between): its words say
    // why, where the fetch's would only say the branch was not found.
    if (!listed) return std::unexpected(listed.error());
    if (listed->code != 0) return std::unexpected(failure_of(*listed));
    return std::unexpected(failure_of(*fetched));
}

// The agent's commits on top of the remote's: `local` itself when it has everything the remote
// has, the remote's commit when the agent has nothing of its own, else its own commits replayed
// there. Nothing of the agent's branch or worktree changes; what the replay says of paths goes
// to `said`.
std::expected<std::string, GitRunError> combined(const fs::path& worktree, const std::string& local,
                                                 const std::optional<std::string>& remote,
                                                 const Deadline& deadline,
                                                 std::vector<OneSidedFile>& said) {
    if (!remote || *remote == local) return local;
    // No common commit at all (each home made its own first commit) is an answer too: exit 1.
    auto base = git_exit_in(worktree, {"merge-base", local, *remote}, deadline.bound(step_limit()));
    if (!base) return std::unexpected(base.error());
    if (base->code != 0 && base->code != 1) return std::unexpected(failure_of(*base));
    const auto common = object_id(std::move(base->out));
    if (common == *remote) return local;
    if (common == local) return *remote;
    auto commits = commits_to_replay(worktree, local, {*remote}, deadline);
    if (!commits) return std::unexpected(commits.error());
    return replay_commits(worktree, *commits, *remote, deadline, &said, common);
}

// Moves the agent's branch from `local` to `tip`, which holds what `local` held; commits that
// landed on the branch since `local` are replayed onto `tip` first (the swap finds the branch
// moved when one lands meanwhile, and looks again). The answer is the branch's new commit. What
// the replay and the worktree update of the swap that happened say goes to `merged`, those of
// a round whose swap found the branch moved do not.
std::expected<std::string, GitRunError> move_branch(const std::string& branch,
                                                    const fs::path& worktree,
                                                    const std::string& local,
                                                    const std::string& tip,
                                                    const Deadline& deadline, Merged& merged) {
    for (int round = 0; round < SWAP_ROUNDS; ++round) {
        std::vector<OneSidedFile> said;
        // The first round takes the branch as it was; the swap finds out if it moved since.
        auto now = round == 0 ? std::expected<std::string, GitRunError>(local)
                              : resolve_existing(worktree, branch_ref(branch),
                                                 deadline.bound(step_limit()));
        if (!now) return std::unexpected(now.error());
        std::string target = tip;
        if (*now != local) {
            auto commits = commits_to_replay(worktree, *now, {local}, deadline);
            if (!commits) return std::unexpected(commits.error());
            auto replayed = replay_commits(worktree, *commits, tip, deadline, &said);
            if (!replayed) return std::unexpected(replayed.error());
            target = std::move(*replayed);
        }
        if (target == *now) return target;
        auto held = hold_changes(worktree, deadline);
        if (!held) return std::unexpected(held.error());
        auto swapped = swap_branch(worktree, Journal{branch, *now, target, *now}, deadline, &said);
        if (!swapped) return std::unexpected(swapped.error());
        if (*swapped == Swap::Done) {
            merged.ran = true;
            merged.one_sided.insert(merged.one_sided.end(), said.begin(), said.end());
            return target;
        }
    }
    return std::unexpected(GitRunError::non_zero(branch + " kept moving during the sync\n"));
}

// A git that died while it served a push to a remote reached by path (its drive gone, every
// process of it killed) left the branch's lock there, and every later push of the branch, from
// any machine, fails on it. Looked for only after a push failed; whether one was removed.
bool clear_remote_branch_lock(const OriginAccess& origin, const std::string& branch) {
    if (!origin.url) return false;
    const auto git_dir = path_remote_git_dir(*origin.url);
    return git_dir && remove_stale_branch_lock(*git_dir, branch);
}

// Commits `to` has and `from` lacks, for the words of a person's command only: a count git
// cannot give is left at nothing, never the cycle's failure.
int commits_between(const fs::path& worktree, const std::string& from, const std::string& to,
                    const Deadline& deadline) {
    auto counted =
        git_in(worktree, {"rev-list", "--count", from + ".." + to}, deadline.bound(step_limit()));
    if (!counted) return 0;
    int count = 0;
    const auto* end = counted->data() + counted->size();
    const auto [at, error] = std::from_chars(counted->data(), end, count);
    return error == std::errc() && at == end ? count : 0;
}

// What the exchange learnt of the remote and of the branch, for the outcome's record and the
// words of a person's command.
struct ExchangeNotes {
    bool fetched = false;            // the remote answered a fetch
    bool pushed = false;             // and took a push
    int pushed_commits = 0;          // of the agent's branch, where the remote had it
    bool pushed_new_branch = false;  // the remote had no such branch before the push
    int brought = 0;                 // the remote's commits the agent's branch took in
    bool refused = false;            // it refused the branch while its own commit stood still
    bool race = false;               // every push lost to another machine's, to the last round
    int lost_rounds = 0;
};

// The exchange after settling. The agent's commits are replayed onto the remote's and pushed
// before the agent's branch moves: the time between the fetch and the push, when another
// machine's push can come first, holds no step on the worktree. Once the remote has them, the
// branch and the worktree follow; what the agent committed meanwhile goes in the next round.
// What a replay says of paths counts once the branch holds it: a round whose push was refused
// replays again, and only the later word is true.
std::expected<void, GitRunError> exchange(const std::string& branch, const fs::path& worktree,
                                          OriginAccess& origin, const Deadline& deadline,
                                          Merged& merged, ExchangeNotes& notes) {
    std::optional<GitRunError> refusal;
    std::optional<std::string> refused_at;  // the remote's commit the refused push was built on
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < PUSH_ROUNDS && !deadline.passed(); ++round) {
        if (round > 0) back_off_before(round, deadline);
        enter_step(STEP_FETCH, origin.fetch_limit);
        auto fetched = fetch_branch(branch, worktree, origin, deadline);
        if (!fetched) return std::unexpected(fetched.error());
        notes.fetched = true;
        const std::optional<std::string> remote = std::move(*fetched);
        if (refusal && remote == refused_at) {
            enter_step(STEP_PUSH);
            notes.refused = true;
            return std::unexpected(*refusal);
        }
        if (refusal) ++notes.lost_rounds;
        enter_step(STEP_REPLAY);

        auto local = resolve_existing(worktree, branch_ref(branch), deadline.bound(step_limit()));
        if (!local) return std::unexpected(local.error());
        std::vector<OneSidedFile> said;
        auto tip = combined(worktree, *local, remote, deadline, said);
        if (!tip) return std::unexpected(tip.error());
        // Most cycles on one machine: the remote has all of it already, and so has every other
        // agent's branch that a failure of the remote's kept back.
        const auto along = branches_to_push_along(worktree, branch, deadline);
        if (*tip == *local && remote == *local && along.empty()) return {};
        if (*tip != *local) {
            if (auto usable = can_check_out(worktree, *local, *tip, deadline); !usable) {
                return std::unexpected(usable.error());
            }
        }

        if (remote != *tip || !along.empty()) {
            enter_step(STEP_PUSH, step_limit());
            auto pushed = push_commit(branch, *tip, worktree, origin.config, deadline, along);
            if ((!pushed || *pushed) && clear_remote_branch_lock(origin, branch)) {
                pushed = push_commit(branch, *tip, worktree, origin.config, deadline, along);
            }
            if (!pushed) return std::unexpected(pushed.error());
            if (*pushed) {
                refusal = std::move(*pushed);
                refused_at = remote;
                continue;
            }
            notes.pushed = true;
            // Counted once the remote took them; a push of other agents' branches alone moved
            // none of this one's.
            if (!remote) {
                notes.pushed_new_branch = true;
            } else if (*remote != *tip) {
                notes.pushed_commits += commits_between(worktree, *remote, *tip, deadline);
            }
        }
        enter_step(STEP_UPDATE);
        Merged swapped;
        auto moved = move_branch(branch, worktree, *local, *tip, deadline, swapped);
        if (!moved) return std::unexpected(moved.error());
        // Only where the branch moved: the path where nothing is new runs no count.
        if (remote && *tip != *local) {
            notes.brought += commits_between(worktree, *local, *remote, deadline);
        }
        if (swapped.ran) {
            merged.ran = true;
            merged.one_sided.insert(merged.one_sided.end(), said.begin(), said.end());
            merged.one_sided.insert(merged.one_sided.end(), swapped.one_sided.begin(),
                                    swapped.one_sided.end());
        }
        if (*moved == *tip) return {};
        refusal.reset();  // the commits made meanwhile go in the next round
    }
    if (refusal) {
        // Every push lost to another machine's, to the last round: no refusal of the remote's, and
        // git's "failed to push some refs" would say nothing of it.
        enter_step(STEP_PUSH);
        notes.race = true;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        return std::unexpected(GitRunError::non_zero(race_words(notes.lost_rounds + 1, took)));
    }
    return std::unexpected(GitRunError::timeout());
}

// An origin wired by an older version may still hold the URL's credentials in the store's config:
// it is wired again without them. Only a URL with secrets can have left any, so no other cycle
// pays for the look.
void rewire_origin_with_secrets(const fs::path& worktree, const std::string& remote_url,
                                const Deadline& deadline) {
    const auto wired = wired_origin_url(remote_url);
    if (wired == remote_url) return;
    auto current = git_in(worktree, {"config", "--get", "remote.origin.url"},
                          deadline.bound(git::in_force(git::LIMIT_REMOTE_WIRING)));
    if (!current || *current == wired) return;
    (void)git_in(worktree, {"remote", "set-url", "origin", std::string(git::END_OF_OPTIONS), wired},
                 deadline.bound(git::in_force(git::LIMIT_REMOTE_WIRING)));
}

}  // namespace

std::chrono::milliseconds step_limit() {
    return git::in_force(git::LIMIT_SYNC_STEP);
}

std::chrono::milliseconds cycle_limit() {
    return 4 * step_limit() + git::in_force(git::LIMIT_REBASE_ABORT);
}

std::expected<std::vector<std::string>, GitRunError> settle_leftovers(const std::string& branch,
                                                                      const fs::path& worktree,
                                                                      const Deadline& deadline,
                                                                      Merged* merged) {
    const auto journal = read_journal(worktree);
    std::vector<OneSidedFile> said;
    if (auto settled = settle_journal(worktree, deadline, &said); !settled) {
        return std::unexpected(settled.error());
    }
    // The settle brought the worktree along only where the swap had moved the branch, and the
    // branch stands where the settle found it: the change lock is held.
    if (journal && merged) {
        auto now = resolve(worktree, "refs/heads/" + journal->branch, deadline.bound(step_limit()));
        if (!now) return std::unexpected(now.error());
        if (*now == journal->to) {
            merged->ran = true;
            merged->one_sided.insert(merged->one_sided.end(), said.begin(), said.end());
        }
    }
    if (auto head = settle_rebase_and_head(branch, worktree, deadline, merged); !head) {
        return std::unexpected(head.error());
    }
    return give_back_stash_entries(branch, worktree, deadline);
}

CycleResult run_cycle(const std::string& branch, const fs::path& worktree, FetchPatience patience) {
    const auto settings = vellery::load_sync_settings();
    OriginAccess origin{origin_config_args(settings.remote_url), fetch_limit(settings, patience),
                        settings.remote_url};
    // A fetch that may take longer than a step stretches the cycle by as much.
    const auto deadline_limit = cycle_limit() + (origin.fetch_limit - step_limit());
    const Deadline deadline(deadline_limit);
    remove_fetch_leftovers(worktree);
    remove_dead_tracking_lock(worktree, branch);
    if (settings.remote_url) rewire_origin_with_secrets(worktree, *settings.remote_url, deadline);
    CycleResult result;
    Merged merged;
    ExchangeNotes notes;
    result.result = [&]() -> std::expected<void, GitRunError> {
        {
            enter_step(STEP_SETTLE);
            auto held = hold_changes(worktree, deadline);
            if (!held) return std::unexpected(held.error());
            remove_scratch_leftovers(worktree);
            auto settled = settle_leftovers(branch, worktree, deadline, &merged);
            if (!settled) return std::unexpected(settled.error());
            result.kept = std::move(*settled);
        }
        return exchange(branch, worktree, origin, deadline, merged, notes);
    }();
    result.merged = merged.ran;
    result.pushed_commits = notes.pushed_commits;
    result.pushed_new_branch = notes.pushed_new_branch;
    result.brought = notes.brought;
    add_one_sided(result.one_sided, merged.one_sided);
    const GitOutcome outcome = result.result ? GitOutcome(std::string())
                                             : GitOutcome(std::unexpected(result.result.error()));
    CycleOutcome recorded;
    recorded.outcome = outcome;
    recorded.pushed = notes.pushed;
    recorded.race = notes.race;
    if (!result.result) {
        // A step cut short by the cycle's own deadline did not run into its limit: the whole
        // cycle ran into its own. A fetch ran under the limit it was given, grown or not.
        const bool cycle_ran_out = deadline.passed() && !notes.race;
        const std::string step = cycle_ran_out ? std::string("sync") : current_step();
        const auto limit = cycle_ran_out        ? deadline_limit
                           : step == STEP_FETCH ? origin.fetch_limit
                                                : step_limit();
        recorded.detail =
            notes.race ? std::optional<std::string>(std::string(
                             platform::trim_unicode_whitespace(result.result.error().stderr_text)))
                       : failure_detail(step, result.result.error(), limit);
        // Steps on the agent's own branch and worktree, and the remote's word on that branch
        // alone, concern this agent only; the fetch and the push otherwise speak for the remote.
        const bool own_step = step == STEP_SETTLE || step == STEP_REPLAY || step == STEP_UPDATE;
        if (notes.refused || notes.race || (!cycle_ran_out && own_step)) {
            recorded.scope = FailureScope::Agent;
        }
    }
    leave_steps();
    result.outcome_dropped = !record_cycle_outcome(worktree, recorded);
    std::optional<std::string> detail = recorded.detail;
    result.detail = std::move(detail);
    // Kept apart from the outcome: the time-out is counted as any failure, and the longer limit
    // only serves the next cycle that may wait for it.
    if (origin.fetch_timed_out) (void)remember_fetch_timeout(origin.fetch_limit);
    return result;
}

}  // namespace vell::sync
