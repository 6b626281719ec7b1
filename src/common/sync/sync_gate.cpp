#include "common/sync/sync_gate.hpp"

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/agent_sync_state.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/cycle_step.hpp"
#include "common/sync/origin_credentials.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_outcome.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

constexpr std::string_view ORIGIN = "origin";

// One remote name per line of "git remote".
bool lists_origin(std::string_view listing) {
    for (const auto line : platform::split_lines(listing, platform::CarriageReturn::Dropped)) {
        if (platform::trim_unicode_whitespace(line) == ORIGIN) return true;
    }
    return false;
}

bool gate_open_now(const std::filesystem::path& worktree) {
    const auto now = vellery::rfc3339_utc(vellery::utc_now());
    return gate_is_open(vellery::load_sync_settings(), now) &&
           agent_gate_is_open(load_agent_state(worktree), now);
}

void one_cycle(const std::string& branch, const std::filesystem::path& worktree,
               FetchPatience patience, CycleReport& report) {
    ++report.cycles;
    auto cycle = run_cycle(branch, worktree, patience);
    report.outcomes_dropped += cycle.outcome_dropped ? 1 : 0;
    report.failure = cycle.result
                         ? std::nullopt
                         : std::optional<std::string>(failure_reason(cycle.result.error()));
    report.failure_detail = cycle.result ? std::nullopt : cycle.detail;
    report.interrupted =
        !cycle.result && cycle.result.error().kind == git::GitRunError::Kind::Interrupted;
    report.pushed_commits += cycle.pushed_commits;
    report.pushed_new_branch = report.pushed_new_branch || cycle.pushed_new_branch;
    report.brought += cycle.brought;
    report.kept.insert(report.kept.end(), cycle.kept.begin(), cycle.kept.end());
    add_one_sided(report.one_sided, cycle.one_sided);
    // A cycle that only pushed, or found nothing to do, leaves the word of the last one that
    // merged. A list that cannot be saved only leaves status without it: this command still
    // says it, and the cycle's own outcome is not worse for it.
    if (cycle.merged) (void)save_one_sided(worktree, cycle.one_sided);
}

// Runs the cycle under the held lock, then one more for every "run again" request, for as long
// as the gate stays open. A request left just as the lock is let go would find nobody to honour
// it, so after letting go the request is looked for once more.
void run_holding(const std::string& branch, const std::filesystem::path& worktree,
                 FetchPatience patience, git::WorktreeGuard held, CycleReport& report) {
    one_cycle(branch, worktree, patience, report);
    for (;;) {
        if (held.take_request()) {
            if (!gate_open_now(worktree)) return;
            ++report.reruns;
            one_cycle(branch, worktree, patience, report);
            continue;
        }
        held.release();
        if (!git::rerun_requested(worktree)) return;
        auto again = git::WorktreeGuard::try_take(worktree);
        if (!again) return;  // its new holder honours the request
        held = std::move(*again);
    }
}

// Makes origin name `remote_url` (wired without its secrets) in the repository that `at`, the
// arguments before git's subcommand, points git at.
void wire_origin(const std::vector<std::string>& at, const std::string& remote_url) {
    const auto in = [&](std::vector<std::string> args) {
        args.insert(args.begin(), at.begin(), at.end());
        return git::run_git(args, std::nullopt, git::in_force(git::LIMIT_REMOTE_WIRING));
    };
    // Whatever credentials the URL carries stay in the record: the cycle's git gets them from our
    // credential helper, never from the store's config.
    const auto url = wired_origin_url(remote_url);
    auto listing = in({"remote"});
    if (listing && lists_origin(*listing)) {
        // The URL the user enabled last is the one used: an origin still naming an earlier one
        // is moved, or the agent would go on pushing where the user no longer looks.
        auto current = in({"config", "--get", "remote.origin.url"});
        if (current && *current == url) return;
        (void)in({"remote", "set-url", std::string(ORIGIN), std::string(git::END_OF_OPTIONS), url});
        return;
    }

    // The URL comes from the record, which a user may edit: after the end of the options it can
    // only ever be a URL, whatever it begins with. A failed add (an origin the listing missed, a
    // git that cannot start) changes nothing worth reporting.
    (void)in({"remote", "add", std::string(ORIGIN), std::string(git::END_OF_OPTIONS), url});
}

// Whether git on this machine can check `commit` out: a commit with a path it refuses here (a
// name Windows does not allow, "sub/.git/config") would leave the new branch there and no
// worktree on it, each later try failing the same way; from main the agent works on, and its
// cycle names the path. The tree is read into an index of its own, which a dry run never writes:
// only that index's lock comes and goes, under a name of this call's own.
bool checks_out(const std::filesystem::path& seed, const std::string& commit) {
    thread_local std::minstd_rand random(std::random_device{}());
    const auto scratch = seed / ("vell-start-" + std::to_string(random()) + ".index");
    const git::GitEnv index{{"GIT_INDEX_FILE", platform::path_text_lossy(scratch)}};
    auto read = git::run_git_exit(
        git::seed_command(platform::path_text_lossy(seed), {"read-tree", "-n", commit + "^{tree}"}),
        std::nullopt, git::in_force(git::LIMIT_SYNC_STEP), index);
    return read && read->code == 0;
}

}  // namespace

void ensure_origin_remote(const std::filesystem::path& worktree) {
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled || !settings.remote_url) return;
    wire_origin({"-C", platform::path_text_lossy(worktree)}, *settings.remote_url);
}

std::optional<RemoteStart> remote_start(const std::filesystem::path& seed,
                                        const std::string& branch) {
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled || !settings.remote_url) return std::nullopt;
    const std::string seed_text = platform::path_text_lossy(seed);
    // A branch that outlived its worktree is checked out again as it is; its cycle brings it
    // along with the remote. A seed that cannot say is left as it was, too.
    auto own = git::run_git_exit(
        git::seed_command(seed_text, {"rev-parse", "-q", "--verify", "refs/heads/" + branch}),
        std::nullopt, git::in_force(git::LIMIT_STORE_QUERY));
    if (!own || own->code != 1) return std::nullopt;

    wire_origin(git::seed_command(seed_text, {}), *settings.remote_url);
    const std::string tracking = "refs/remotes/origin/" + branch;
    // The branch by its full name and nothing else: no tags, no other branch of the remote's
    // can steer where the agent starts.
    std::vector<std::string> fetch = origin_config_args(settings.remote_url);
    fetch.insert(fetch.end(), {"fetch", "--no-tags", "--no-write-fetch-head", std::string(ORIGIN),
                               "+refs/heads/" + branch + ":" + tracking});
    fetch = git::seed_command(seed_text, std::move(fetch));
    // Named as the cycle's fetch is, so that a person waiting on it sees what it waits for.
    enter_step(STEP_FETCH, git::in_force(git::LIMIT_SYNC_STEP));
    auto fetched = git::run_git_exit(fetch, std::nullopt, git::in_force(git::LIMIT_SYNC_STEP));
    leave_steps();
    // A remote without the branch (the agent is new everywhere) or out of reach leaves the start
    // at main; telling the two apart and recording the failure is the first cycle's part.
    if (!fetched || fetched->code != 0) return std::nullopt;
    auto commit = git::run_git(
        git::seed_command(seed_text, {"rev-parse", "-q", "--verify", tracking + "^{commit}"}),
        std::nullopt, git::in_force(git::LIMIT_STORE_QUERY));
    if (!commit || commit->empty() || !checks_out(seed, *commit)) return std::nullopt;
    return RemoteStart{tracking, std::move(*commit)};
}

bool gate_is_open(const vellery::SyncSettings& settings, const std::string& now_text) {
    if (settings.state != vellery::SyncState::Enabled) return false;
    // A retry time that is no timestamp is absent (the record's reading already drops one):
    // compared as text, "later" would sort after every instant and close the gate for good.
    // Reaching the retry time exactly opens the gate.
    if (!settings.next_retry_after_ts) return true;
    const auto retry = vellery::parse_rfc3339_utc(*settings.next_retry_after_ts);
    const auto now = vellery::parse_rfc3339_utc(now_text);
    return !retry || !now || !(*now < *retry);
}

CycleReport run_sync(const std::string& branch, const std::filesystem::path& worktree,
                     FetchPatience patience) {
    CycleReport report;
    const auto settings = vellery::load_sync_settings();
    if (settings.state != vellery::SyncState::Enabled) return report;
    const auto now = vellery::rfc3339_utc(vellery::utc_now());
    if (!gate_is_open(settings, now)) {
        report.skipped_until = settings.next_retry_after_ts;
        return report;
    }
    // A failure of this agent's branch alone holds back this agent alone.
    if (const auto own = load_agent_state(worktree); !agent_gate_is_open(own, now)) {
        report.skipped_until = own.next_retry_after_ts;
        report.skipped_agent = true;
        return report;
    }

    auto taken = git::WorktreeGuard::try_take(worktree);
    if (!taken && taken.error() == platform::lock_busy()) {
        // Not waited for: the holder runs once more for us. It may have let go in between, so
        // one more try makes sure the request is not left with nobody to see it.
        (void)git::request_rerun(worktree);
        taken = git::WorktreeGuard::try_take(worktree);
        if (!taken && taken.error() == platform::lock_busy()) {
            report.deferred = true;
            return report;
        }
        if (taken) (void)taken->take_request();
    }
    if (!taken) {
        // The lock file cannot be used at all (no git directory, a read-only store): a cycle
        // unguarded is better than none.
        one_cycle(branch, worktree, patience, report);
        return report;
    }
    run_holding(branch, worktree, patience, std::move(*taken), report);
    return report;
}

std::expected<void, git::GitRunError> settle_before_change(const std::string& branch,
                                                           const std::filesystem::path& worktree,
                                                           std::vector<OneSidedFile>* one_sided) {
    const Deadline deadline(cycle_limit());
    Merged merged;
    auto settled = settle_leftovers(branch, worktree, deadline, &merged);
    if (merged.ran) {
        std::vector<OneSidedFile> said;
        add_one_sided(said, merged.one_sided);
        // The list is written under the cycle lock only. A cycle that holds it now has its own
        // settling and merging still to do, and writes its own word. Taken here for a moment, a
        // "run again" left meanwhile is honoured by the sync that follows every commit.
        if (auto held = git::WorktreeGuard::try_take(worktree)) {
            (void)save_one_sided(worktree, said);  // dropped: only status would have shown it
        }
        if (one_sided) *one_sided = std::move(said);
    }
    if (!settled) return std::unexpected(settled.error());
    return {};
}

std::expected<void, git::GitRunError> carry_journal_to_branch(
    const std::string& branch, const std::filesystem::path& worktree) {
    auto journal = read_journal(worktree);
    if (!journal || journal->branch != branch) return {};
    const Deadline deadline(step_limit());
    auto now = resolve(worktree, "refs/heads/" + branch, deadline.bound(step_limit()));
    if (!now) return std::unexpected(now.error());
    const std::optional<std::string>& current = *now;
    if (!current || *current == journal->to) return {};
    journal->to = *current;
    if (auto written = write_journal(worktree, *journal); !written) {
        return std::unexpected(git::GitRunError::io_error(written.error()));
    }
    return {};
}

void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree) {
    // Every outcome is already in the record.
    (void)run_sync(branch, worktree);
}

}  // namespace vell::sync
