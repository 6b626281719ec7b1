#include "common/sync/stash_leftovers.hpp"

#include <optional>
#include <utility>

#include "common/git/worktree_dirs.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/tree_files.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// The stash's reflog: without it there is no entry, and nothing needs a process to find out.
bool has_stash(const fs::path& worktree) {
    auto common = git::common_git_dir(worktree);
    return common && platform::exists_following_links(*common / "logs" / "refs" / "stash");
}

struct StashEntry {
    std::string id;
    std::string subject;
};

// Newest first, as "stash list" gives them; the place in this list is the entry's stash@{n}.
std::expected<std::vector<StashEntry>, GitRunError> list_entries(const fs::path& worktree,
                                                                 const Deadline& deadline) {
    auto listed = git_raw_in(worktree, {"stash", "list", "-z", "--format=%H %gs"},
                             deadline.bound(step_limit()));
    if (!listed) return std::unexpected(listed.error());
    std::vector<StashEntry> entries;
    for (auto& record : split_nul(*listed)) {
        while (!record.empty() && record.front() == '\n') record.erase(0, 1);
        const auto space = record.find(' ');
        if (space == std::string::npos) continue;
        entries.push_back({record.substr(0, space), record.substr(space + 1)});
    }
    return entries;
}

bool made_on(const StashEntry& entry, const std::string& branch) {
    return entry.subject.starts_with("WIP on " + branch + ":") ||
           entry.subject.starts_with("On " + branch + ":");
}

// Writes what `entry` holds at `file`: its bytes (executable or not), its link, or nothing.
// A file that is not there is created only if still nothing is there when it is written: the
// agent may write the same name at that moment, and its file wins.
bool put(const fs::path& file, const OnDisk& disk, const std::optional<Entry>& entry,
         const std::map<std::string, std::string>& blobs) {
    std::error_code error;
    if (!entry) {
        fs::remove(file, error);
        return !error;
    }
    if (entry->mode == GITLINK_MODE) return true;
    fs::create_directories(file.parent_path(), error);
    const auto& bytes = blobs.at(entry->id);
    if (entry->mode == SYMLINK_MODE) {
        fs::create_symlink(platform::path_from_text(bytes), file, error);
        return !error;
    }
    const bool written = disk.kind == OnDisk::Kind::Absent
                             ? platform::write_new_file(file, bytes, std::nullopt).has_value()
                             : platform::replace_file(file, bytes).has_value();
    if (!written) return false;
    if (entry->mode == "100755") {
        fs::permissions(file,
                        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, error);
    }
    return true;
}

// Gives back each file of the entry that the agent has not written since; true when every one
// went back.
std::expected<bool, GitRunError> give_back(const fs::path& worktree, const std::string& id,
                                           const Deadline& deadline) {
    // Tracked files: the entry's own tree against the commit it was made on.
    auto changes = changes_between(worktree, id + "^1", id, deadline);
    if (!changes) return std::unexpected(changes.error());
    // Untracked files: a third parent, when the entry has any.
    auto third = resolve(worktree, id + "^3", deadline.bound(step_limit()));
    if (!third) return std::unexpected(third.error());
    if (const std::optional<std::string>& untracked_parent = *third) {
        auto untracked = entries_of(worktree, *untracked_parent, deadline);
        if (!untracked) return std::unexpected(untracked.error());
        changes->insert(changes->end(), untracked->begin(), untracked->end());
    }
    auto blobs = read_blobs(worktree, blob_ids(*changes), deadline);
    if (!blobs) return std::unexpected(blobs.error());
    bool whole = true;
    for (const auto& change : *changes) {
        const auto file = worktree / platform::path_from_text(change.path);
        const auto disk = look_at(file);
        if (matches(disk, change.to, *blobs)) continue;  // already back
        if (!matches(disk, change.from, *blobs) || !put(file, disk, change.to, *blobs))
            whole = false;
    }
    return whole;
}

std::expected<void, GitRunError> drop_entry(const fs::path& worktree, const std::string& id,
                                            const Deadline& deadline) {
    auto entries = list_entries(worktree, deadline);
    if (!entries) return std::unexpected(entries.error());
    for (std::size_t place = 0; place < entries->size(); ++place) {
        if ((*entries)[place].id != id) continue;
        auto dropped =
            git_exit_in(worktree, {"stash", "drop", "-q", "stash@{" + std::to_string(place) + "}"},
                        deadline.bound(step_limit()));
        if (!dropped) return std::unexpected(dropped.error());
        if (dropped->code != 0) return std::unexpected(failure_of(*dropped));
        return {};
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, GitRunError> give_back_stash_entries(
    const std::string& branch, const fs::path& worktree, const Deadline& deadline) {
    std::vector<std::string> kept;
    if (!has_stash(worktree)) return kept;
    // Other worktrees' entries share the stack: places only hold while nobody else drops one.
    auto stack = git::lock_stash_stack(worktree, deadline.bound(step_limit()));
    if (!stack) return kept;  // another worktree is at it; the next cycle gives them back
    auto entries = list_entries(worktree, deadline);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (!made_on(entry, branch)) continue;
        auto whole = give_back(worktree, entry.id, deadline);
        if (!whole) return std::unexpected(whole.error());
        if (!*whole) {
            const std::string ref = std::string(KEPT_REF_PREFIX) + branch + "/" + entry.id;
            auto saved =
                git_exit_in(worktree, {"update-ref", ref, entry.id}, deadline.bound(step_limit()));
            if (!saved) return std::unexpected(saved.error());
            if (saved->code != 0) return std::unexpected(failure_of(*saved));
            kept.push_back(ref);
        }
        if (auto dropped = drop_entry(worktree, entry.id, deadline); !dropped) {
            return std::unexpected(dropped.error());
        }
    }
    return kept;
}

}  // namespace vell::sync
