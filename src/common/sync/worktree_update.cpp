#include "common/sync/worktree_update.hpp"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git/worktree_dirs.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/tree_files.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// Rounds of looking again after the agent changed a file between our look and git's checkout.
constexpr int RACE_ROUNDS = 3;

struct IndexState {
    std::map<std::string, Entry> staged;  // stage 0
    std::set<std::string> unmerged;       // any stage above 0
};

// "ls-files -s -z": "<mode> <id> <stage>\t<path>\0".
std::expected<IndexState, GitRunError> read_index(const fs::path& worktree,
                                                  const Deadline& deadline) {
    auto raw = git_raw_in(worktree, {"ls-files", "-s", "-z"}, deadline.bound(step_limit()));
    if (!raw) return std::unexpected(raw.error());
    IndexState state;
    for (const auto& record : split_nul(*raw)) {
        auto staged = parse_index_line(record);
        if (!staged) continue;
        if (staged->stage != '0') {
            state.unmerged.insert(std::move(staged->path));
            continue;
        }
        state.staged[std::move(staged->path)] = std::move(staged->entry);
    }
    return state;
}

std::string index_line(const std::string& path, const std::optional<Entry>& entry,
                       std::size_t id_length) {
    if (!entry) return "0 " + std::string(id_length, '0') + "\t" + path + '\0';
    return entry->mode + " " + entry->id + "\t" + path + '\0';
}

// A text file both sides changed: the remote's change merged into the agent's file, the agent's
// lines winning where both changed the same ones. Nothing when there is nothing to merge or git
// cannot (a binary file).
std::expected<std::optional<std::string>, GitRunError> merged_text(
    const fs::path& worktree, const Change& change, const OnDisk& disk,
    const std::map<std::string, std::string>& blobs, const Deadline& deadline) {
    if (!change.to || disk.kind != OnDisk::Kind::File) return std::optional<std::string>();
    const auto is_text = [](const std::optional<Entry>& e) { return e && is_file_mode(e->mode); };
    if (!is_text(change.to) || (change.from && !is_text(change.from))) {
        return std::optional<std::string>();
    }
    const auto scratch_root = git::worktree_git_dir(worktree);
    if (!scratch_root) return std::optional<std::string>();
    const auto scratch = *scratch_root / platform::path_from_text(MERGE_SCRATCH_DIR);
    std::error_code error;
    fs::create_directories(scratch, error);
    const auto base_bytes = change.from ? blobs.at(change.from->id) : std::string();
    const std::pair<const char*, const std::string*> sides[] = {
        {"agent", &disk.bytes}, {"base", &base_bytes}, {"remote", &blobs.at(change.to->id)}};
    std::vector<std::string> files;
    for (const auto& [name, bytes] : sides) {
        if (!platform::write_file(scratch / name, *bytes)) return std::optional<std::string>();
        files.push_back(platform::path_text_lossy(scratch / name));
    }
    auto merged =
        git_exit_in(worktree, {"merge-file", "-p", "--ours", files[0], files[1], files[2]},
                    deadline.bound(step_limit()));
    fs::remove_all(scratch, error);
    if (!merged) return std::unexpected(merged.error());
    if (merged->code != 0 || merged->out == disk.bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::move(merged->out));
}

// Replaces the agent's file with `bytes` only if it still holds what was read; a file the agent
// wrote since then is the agent's newer word and stays.
void replace_if_unchanged(const fs::path& file, const std::string& was, const std::string& bytes) {
    auto now = platform::read_file(file);
    if (!now || *now != was) return;
    // A failed replacement leaves the agent's file as it was: its text stays, the remote's is in
    // the history.
    (void)platform::replace_file(file, bytes);
}

struct Plan {
    std::string index_lines;            // entries set before git's checkout
    std::vector<std::size_t> to_merge;  // changes of the agent's files the remote also changed
    std::map<std::string, OnDisk> seen;
};

// One look at every changed path and the index; what to stage so that git's checkout touches
// only files that are still as `from` had them.
std::expected<Plan, GitRunError> plan_update(const fs::path& worktree,
                                             const std::vector<Change>& changes,
                                             const std::map<std::string, std::string>& blobs,
                                             std::size_t id_length, const Deadline& deadline) {
    auto index = read_index(worktree, deadline);
    if (!index) return std::unexpected(index.error());
    Plan plan;
    std::set<std::string> changed_paths;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& change = changes[i];
        changed_paths.insert(change.path);
        auto disk = look_at(worktree / platform::path_from_text(change.path));
        const auto staged = index->staged.find(change.path);
        const std::optional<Entry> in_index =
            staged == index->staged.end() ? std::nullopt : std::optional<Entry>(staged->second);
        const bool unmerged = index->unmerged.contains(change.path);
        if (unmerged) plan.index_lines += index_line(change.path, std::nullopt, id_length);
        if (matches(disk, change.from, blobs)) {
            // Git updates it, but only from an index that says `from`.
            if (unmerged || in_index != change.from) {
                plan.index_lines += index_line(change.path, change.from, id_length);
            }
        } else {
            if (unmerged || in_index != change.to) {
                plan.index_lines += index_line(change.path, change.to, id_length);
            }
            plan.to_merge.push_back(i);
        }
        plan.seen.emplace(change.path, std::move(disk));
    }
    // A conflict an older version left elsewhere would stop the checkout: the agent's file
    // stays as it is, the index takes the committed version.
    for (const auto& path : index->unmerged) {
        if (!changed_paths.contains(path)) {
            plan.index_lines += index_line(path, std::nullopt, id_length);
        }
    }
    return plan;
}

std::expected<void, GitRunError> stage_lines(const fs::path& worktree, const std::string& lines,
                                             const Deadline& deadline) {
    if (lines.empty()) return {};
    auto staged = git_exit_in(worktree, {"update-index", "-z", "--index-info"},
                              deadline.bound(step_limit()), lines);
    if (!staged) return std::unexpected(staged.error());
    if (staged->code != 0) return std::unexpected(failure_of(*staged));
    return {};
}

// The unmerged paths an older version left that are not among the changes: their committed
// version, as `from` has it.
std::expected<void, GitRunError> restage_unmerged_from(const fs::path& worktree,
                                                       const std::string& from,
                                                       const Deadline& deadline) {
    auto index = read_index(worktree, deadline);
    if (!index) return std::unexpected(index.error());
    if (index->unmerged.empty()) return {};
    std::vector<std::string> args{"--literal-pathspecs", "reset", "-q", from, "--"};
    args.insert(args.end(), index->unmerged.begin(), index->unmerged.end());
    auto reset = git_exit_in(worktree, std::move(args), deadline.bound(step_limit()));
    if (!reset) return std::unexpected(reset.error());
    return {};
}

}  // namespace

std::expected<void, GitRunError> bring_worktree_along(const fs::path& worktree,
                                                      const std::string& from,
                                                      const std::string& to,
                                                      const Deadline& deadline,
                                                      std::vector<OneSidedFile>* named) {
    (void)named;
    auto changes = changes_between(worktree, from, to, deadline);
    if (!changes) return std::unexpected(changes.error());
    if (changes->empty()) return restage_unmerged_from(worktree, from, deadline);

    auto blobs = read_blobs(worktree, blob_ids(*changes), deadline);
    if (!blobs) return std::unexpected(blobs.error());
    const std::size_t id_length = from.size();

    std::optional<GitRunError> last;
    for (int round = 0; round < RACE_ROUNDS && !deadline.passed(); ++round) {
        auto plan = plan_update(worktree, *changes, *blobs, id_length, deadline);
        if (!plan) return std::unexpected(plan.error());
        if (auto staged = stage_lines(worktree, plan->index_lines, deadline); !staged) {
            return std::unexpected(staged.error());
        }
        // Entries set by hand carry no file times, and a file touched without a change has
        // other times than the index says: without a refresh git would take such a file for
        // changed and refuse to update it. Only needed when either can be the case.
        if (!plan->index_lines.empty() || last) {
            auto refreshed = git_exit_in(worktree, {"update-index", "-q", "--refresh"},
                                         deadline.bound(step_limit()));
            if (!refreshed) return std::unexpected(refreshed.error());
        }
        auto checked_out = git_exit_in(worktree, {"read-tree", "-m", "-u", from, to},
                                       deadline.bound(step_limit()));
        if (!checked_out) return std::unexpected(checked_out.error());
        if (checked_out->code != 0) {
            // The agent changed a file between the look and the checkout: look again.
            last = failure_of(*checked_out);
            continue;
        }
        for (const auto i : plan->to_merge) {
            const auto& change = (*changes)[i];
            const auto& disk = plan->seen.at(change.path);
            auto merged = merged_text(worktree, change, disk, *blobs, deadline);
            if (!merged) return std::unexpected(merged.error());
            if (const std::optional<std::string>& text = *merged) {
                replace_if_unchanged(worktree / platform::path_from_text(change.path), disk.bytes,
                                     *text);
            }
        }
        return {};
    }
    return std::unexpected(last.value_or(GitRunError::timeout()));
}

std::expected<void, GitRunError> can_check_out(const fs::path& worktree, const std::string& commit,
                                               const Deadline& deadline) {
    const auto own = git::worktree_git_dir(worktree);
    if (!own) return std::unexpected(GitRunError::non_zero("no git directory\n"));
    // Reading the tree into an index of its own checks every path as a checkout would, and
    // touches neither the worktree nor its index.
    const auto scratch = *own / platform::path_from_text(CHECK_SCRATCH_INDEX);
    const git::GitEnv index{{"GIT_INDEX_FILE", platform::path_text_lossy(scratch)}};
    auto read = git_exit_in(worktree, {"read-tree", commit + "^{tree}"},
                            deadline.bound(step_limit()), std::nullopt, index);
    std::error_code ignored;
    fs::remove(scratch, ignored);
    if (!read) return std::unexpected(read.error());
    if (read->code != 0) return std::unexpected(failure_of(*read));
    return {};
}

}  // namespace vell::sync
