#include "common/tracked/worktree.hpp"

#include <optional>
#include <string>

#include "common/git/git_runner.hpp"
#include "common/git/quoting.hpp"
#include "common/git/worktree_add.hpp"
#include "common/git/worktree_dirs.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/salvage.hpp"
#include "common/tracked/stale_lock.hpp"
#include "common/tracked/store.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"

namespace vell::tracked {

using namespace vell::git;

namespace {

namespace fs = std::filesystem;

std::string_view kind_dir_name(WorktreeKind kind) {
    return kind == WorktreeKind::Agent ? "agents" : "projects";
}

fs::path worktree_path(WorktreeKind kind, std::string_view id) {
    return kind == WorktreeKind::Agent ? vellery::agent_worktree_dir(id)
                                       : vellery::project_worktree_dir(id);
}

// Drops registrations of worktrees whose directories are gone, so that their branches can be
// checked out again. Pure housekeeping: its outcome, even a git that cannot start, changes nothing.
void prune(const std::string& seed_text) {
    (void)run_git(seed_command(seed_text, {"worktree", "prune"}), std::nullopt,
                  in_force(LIMIT_PRUNE));
}

bool contains(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

// True when `worktree` is a worktree the seed knows as `id`: its ".git" file names the seed's
// administrative directory of that worktree, and that directory exists. An add that lost a race
// to another process, or a salvage whose way back was blocked by the worktree itself, then still
// leaves the caller with what it asked for.
bool registered_worktree(const fs::path& seed, const fs::path& worktree, std::string_view id) {
    const auto own = worktree_git_dir(worktree);
    if (!own) return false;
    std::error_code error;
    const bool same =
        fs::equivalent(*own, seed / "worktrees" / platform::path_from_text(id), error);
    return !error && same;
}

// Why a worktree already at the path is not one of this home's store, naming both stores; nothing
// when it is. Two homes can reach one directory (one's "agents" a link to the other's): working
// there, one home's commits would land in the other's store and each would wire origin its way.
std::optional<std::string> foreign_worktree_text(const fs::path& seed, const fs::path& worktree,
                                                 std::string_view id) {
    // Its git directory under this seed's "worktrees" is proof enough: while another process's
    // "worktree add" of the same agent is still writing it, "commondir" may not be there yet.
    if (registered_worktree(seed, worktree, id)) return std::nullopt;
    const auto common = common_git_dir(worktree);
    std::error_code error;
    const auto theirs = common ? fs::weakly_canonical(*common, error) : fs::path();
    return "the worktree " + vellery::display_path(worktree) + " belongs to the store " +
           (common ? vellery::display_path(error ? *common : theirs)
                   : std::string("(unreadable)")) +
           ", not to this home's store " + vellery::display_path(seed);
}

// Ids are told apart by more than letter case: on a case-insensitive file system (NTFS, and so
// on any machine a store is synced to) "bob" would open the directory and branch of "Bob", and
// the two agents would commit into one branch over each other's files.
std::string case_variant_text(std::string_view id, const std::string& other, std::string_view of) {
    return quoted_form(id) + " differs only in letter case from the " + std::string(of) + " " +
           quoted_form(other) + " that the store already has; ids must differ by more than case";
}

// A directory beside the worktree named like the id but for letter case, while the id's own
// spelling is not listed. The listing shows names as stored, so this holds on case-insensitive
// file systems too, where the id's own path would lead into the other directory. A store that
// already holds both spellings keeps working.
std::optional<std::string> directory_case_variant(const fs::path& worktree, std::string_view id) {
    std::error_code error;
    fs::directory_iterator listing(worktree.parent_path(), error);
    std::optional<std::string> variant;
    for (const fs::directory_iterator end; !error && listing != end; listing.increment(error)) {
        const auto name = platform::path_text_strict(listing->path().filename());
        if (!name) continue;
        if (*name == id) return std::nullopt;
        if (equal_ignoring_case(*name, id)) variant = *name;
    }
    return variant;
}

// The same for branches, looked up without starting git, like the store's own seed check: the
// loose refs as the file system lists them, and the lines of packed-refs.
std::optional<std::string> branch_case_variant(const fs::path& seed, const std::string& branch) {
    std::optional<std::string> variant;
    const auto consider = [&](std::string_view name) {
        if (name == branch) return true;
        if (equal_ignoring_case(name, branch)) variant = std::string(name);
        return false;
    };
    std::error_code error;
    fs::directory_iterator listing(seed / "refs" / "heads", error);
    for (const fs::directory_iterator end; !error && listing != end; listing.increment(error)) {
        const auto name = platform::path_text_strict(listing->path().filename());
        if (name && consider(*name)) return std::nullopt;
    }
    const auto packed = platform::read_file(seed / "packed-refs");
    const std::string_view text = packed ? std::string_view(*packed) : std::string_view();
    constexpr std::string_view prefix = " refs/heads/";
    for (const auto line : platform::split_lines(text, platform::CarriageReturn::Dropped)) {
        const auto at = line.find(prefix);
        if (at != std::string_view::npos && consider(line.substr(at + prefix.size()))) {
            return std::nullopt;
        }
    }
    return variant;
}

}  // namespace

std::string branch_name(WorktreeKind kind, std::string_view id) {
    return (kind == WorktreeKind::Agent ? "a-" : "p-") + std::string(id);
}

std::expected<fs::path, StoreError> materialize_worktree(WorktreeKind kind, std::string_view id,
                                                         std::optional<std::string>* joined) {
    // The id becomes a path component and a branch name; nothing may touch the disk before it is
    // known to be harmless in both roles.
    if (!is_valid_agent_id(id)) return std::unexpected(StoreError::invalid_id(std::string(id)));

    auto seed = ensure_store();
    if (!seed) return std::unexpected(seed.error());
    const std::string seed_text = platform::path_text_lossy(*seed);

    prune(seed_text);

    const fs::path worktree = worktree_path(kind, id);
    if (const auto own = platform::symlink_metadata(worktree);
        own && own->kind == platform::FileKind::Symlink) {
        return std::unexpected(StoreError::worktree_failed(symlinked_worktree_text(worktree)));
    }
    if (auto other = directory_case_variant(worktree, id)) {
        return std::unexpected(
            StoreError::worktree_failed(case_variant_text(id, *other, "worktree")));
    }
    if (platform::exists_following_links(worktree / ".git")) {
        if (auto foreign = foreign_worktree_text(*seed, worktree, id)) {
            return std::unexpected(StoreError::worktree_failed(std::move(*foreign)));
        }
        if (const auto lock = index_lock_path(worktree)) {
            remove_stale_index_lock(*lock, vellery::utc_now());
        }
        return worktree;
    }

    // Both values are built here from a validated id, so neither can begin with "-".
    const std::string relative = "../" + std::string(kind_dir_name(kind)) + "/" + std::string(id);
    const std::string branch = branch_name(kind, id);
    if (auto other = branch_case_variant(*seed, branch)) {
        return std::unexpected(
            StoreError::worktree_failed(case_variant_text(id, *other, "branch")));
    }

    // The agent may live on another machine already: its new branch goes on from there.
    const auto start =
        kind == WorktreeKind::Agent ? sync::remote_start(*seed, branch) : std::nullopt;
    bool refused = false;
    const auto after_refusal = [&](const GitRunError& refusal) {
        refused = true;
        // Another process provisioning the same agent at this moment wins the add; its worktree
        // is as good as ours.
        if (registered_worktree(*seed, worktree, id)) return AfterRefusal::Accept;
        if (!says_already_exists(refusal) &&
            !contains(refusal.stderr_text, "already used by worktree")) {
            return AfterRefusal::GiveUp;
        }
        // The branch survived its worktree (a directory deleted by hand, or another process won
        // the race): drop the stale registration and check the existing branch out again.
        prune(seed_text);
        return AfterRefusal::ReuseBranch;
    };
    const auto added = add_worktree(seed_text, relative, branch, after_refusal,
                                    start ? start->ref : std::string(MAIN_BRANCH_REF));
    if (added) {
        if (start && !refused && joined) *joined = start->commit;
        return worktree;
    }
    const GitRunError& failed = added.error().error;
    const bool fallback = added.error().on_existing_branch;
    switch (failed.kind) {
        case GitRunError::Kind::SpawnFailed:
        case GitRunError::Kind::Interrupted:
            return std::unexpected(to_store_error(failed));
        case GitRunError::Kind::Timeout:
            return std::unexpected(StoreError::git_failed(
                fallback ? "worktree add (fallback) timed out" : "worktree add timed out"));
        case GitRunError::Kind::Io:
            return std::unexpected(StoreError::io_error(failed.io));
        case GitRunError::Kind::NonZero:
        case GitRunError::Kind::Refused:
            break;
    }
    if (!fallback) return std::unexpected(StoreError::worktree_failed(std::string(failed.said())));

    // A directory with files but no ".git" is in the way: only salvage may move it.
    if (says_already_exists(failed) && platform::exists_following_links(worktree) &&
        !platform::exists_following_links(worktree / ".git")) {
        if (auto salvaged = salvage_worktree(seed_text, relative, branch, worktree)) {
            return *salvaged;
        }
    }
    if (registered_worktree(*seed, worktree, id)) return worktree;
    return std::unexpected(StoreError::worktree_failed(std::string(failed.said())));
}

std::expected<void, StoreError> check_worktree_owner(std::string_view id) {
    if (!is_valid_agent_id(id)) return std::unexpected(StoreError::invalid_id(std::string(id)));
    const fs::path worktree = worktree_path(WorktreeKind::Agent, id);
    if (!platform::exists_following_links(worktree / ".git")) return {};
    const fs::path seed = vellery::tracked_dir_path() / SEED_DIR_NAME;
    if (auto foreign = foreign_worktree_text(seed, worktree, id)) {
        return std::unexpected(StoreError::worktree_failed(std::move(*foreign)));
    }
    return {};
}

std::expected<fs::path, StoreError> ensure_worktree(std::string_view id,
                                                    std::optional<std::string>* joined) {
    auto worktree = materialize_worktree(WorktreeKind::Agent, id, joined);
    if (!worktree) return worktree;
    sync::ensure_origin_remote(*worktree);
    return worktree;
}

}  // namespace vell::tracked
