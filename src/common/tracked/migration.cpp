#include "common/tracked/migration.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/git/quoting.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/store_notes.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/agent_info.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

using namespace vell::git;

namespace {

namespace fs = std::filesystem;

// Migration provisions worktrees, which bootstrap the store, which starts the migration again:
// the flag ends that recursion on the thread that started it.
thread_local bool migration_running = false;

class ReentryGuard {
  public:
    ReentryGuard() { migration_running = true; }
    ~ReentryGuard() { migration_running = false; }
    ReentryGuard(const ReentryGuard&) = delete;
    ReentryGuard& operator=(const ReentryGuard&) = delete;
};

// Where each legacy flat file of an agent goes in its worktree, in the order they are moved and
// committed.
struct LegacyKind {
    std::string_view suffix;
    std::string_view worktree_name;
};
constexpr std::array<LegacyKind, 3> LEGACY_KINDS{{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// Names in the store root that belong to the store itself, never to an agent.
constexpr std::array<std::string_view, 3> RESERVED_STEMS{"seed", "agents", "projects"};

constexpr std::string_view GHOST_REPOSITORY = ".git";

// git's standard error, carried in a store error's text, has line breaks of its own (git 2.39's
// "worktree add" error one inside); a warning stays one line.
std::string one_line(const StoreError& error) {
    return git::one_line(error.display());
}

// An older layout kept a repository in the store root itself; it only confuses git now. A link
// named ".git" is removed as a link: whatever it points to is not the store's to delete.
void remove_ghost_repository(const fs::path& root) {
    const fs::path ghost = root / GHOST_REPOSITORY;
    if (!platform::exists_following_links(ghost)) return;

    if (const auto removed = platform::remove_tree(ghost); !removed) {
        emit_note("WARNING: failed to remove ghost tracked/.git/ at " +
                  vellery::display_path(ghost) + ": " + platform::error_text(removed.error()) +
                  " (continuing)");
        return;
    }
    emit_note("tracked: removed Phase 23-era ghost .git/ at " + vellery::display_path(ghost));
}

// The agent id a legacy file name stands for, or nothing when the name is not one.
std::optional<std::string> agent_id_of(std::string_view name) {
    // The suffixes exclude one another, so at most one of them matches.
    for (const auto& kind : LEGACY_KINDS) {
        const std::string_view suffix = kind.suffix;
        if (!name.ends_with(suffix)) continue;
        const std::string_view stem = name.substr(0, name.size() - suffix.size());
        for (auto reserved : RESERVED_STEMS) {
            if (stem == reserved) return std::nullopt;
        }
        if (!is_valid_agent_id(stem)) return std::nullopt;
        return std::string(stem);
    }
    return std::nullopt;
}

// Ids in ascending byte order, each once, so that agents are always migrated in the same order.
std::expected<std::set<std::string>, std::error_code> collect_agent_ids(const fs::path& root) {
    std::error_code error;
    fs::directory_iterator listing(root, error);
    if (error) return std::unexpected(error);

    std::set<std::string> ids;
    for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) break;
        // Not following links: a link to a directory may still be a legacy file that has to be
        // reported, while real directories (seed, agents, projects) are never legacy files. The
        // platform layer asks, because the standard library on Windows follows links here.
        const auto own = platform::symlink_metadata(listing->path());
        if (!own || own->kind == platform::FileKind::Directory) continue;
        const auto name = platform::path_text_strict(listing->path().filename());
        if (!name) continue;
        if (auto id = agent_id_of(*name)) ids.insert(std::move(*id));
    }
    return ids;
}

struct SelectedFile {
    fs::path source;
    std::string_view worktree_name;
};

std::vector<SelectedFile> select_legacy_files(const fs::path& root, const std::string& id) {
    std::vector<SelectedFile> selected;
    for (const auto& kind : LEGACY_KINDS) {
        const fs::path source = root / platform::path_from_text(id + std::string(kind.suffix));
        // Missing, or a link whose target is gone: nothing to migrate, nothing to say.
        if (!platform::exists_following_links(source)) continue;
        const auto own = platform::symlink_metadata(source);
        if (!own) {
            emit_note("WARNING: cannot stat legacy file " + shown_path(source) + ": " +
                      platform::error_text(own.error()));
            continue;
        }
        // Moving a link would move the link, not the agent's data, and the worktree would then
        // version a pointer to somewhere outside the store.
        if (own->kind == platform::FileKind::Symlink) {
            emit_note("WARNING: skipping symlinked legacy file " + shown_path(source));
            continue;
        }
        if (own->kind == platform::FileKind::Directory) {
            emit_note("WARNING: skipping non-regular legacy file " + shown_path(source));
            continue;
        }
        selected.push_back({source, kind.worktree_name});
    }
    return selected;
}

// A copy of the file at `destination` that never writes through a link there (it replaces the
// link) and keeps the source's mode for a new file.
std::expected<void, std::error_code> copy_replacing(const fs::path& source,
                                                    const fs::path& destination) {
    auto bytes = platform::read_file(source);
    if (!bytes) return std::unexpected(bytes.error());
    std::optional<fs::perms> mode;
    std::error_code error;
    const auto status = fs::status(source, error);
    if (!error) mode = status.permissions() & fs::perms::mask;
    return platform::replace_file(destination, *bytes, mode);
}

// Moves the file into the worktree; a rename across file systems fails, so a copy stands in for
// it. True when the destination now holds the file's contents.
bool move_into_worktree(const fs::path& source, const fs::path& destination) {
    if (platform::replace_rename(source, destination)) return true;

    std::error_code copy_error;
    if (auto copied = copy_replacing(source, destination); !copied) copy_error = copied.error();
    if (copy_error) {
        emit_note("WARNING: cannot migrate " + shown_path(source) +
                  ": rename failed and copy failed (" + platform::error_text(copy_error) + ")");
        return false;
    }
    std::error_code remove_error;
    fs::remove(source, remove_error);
    if (remove_error) {
        emit_note("WARNING: copied " + shown_path(source) + " to " + shown_path(destination) +
                  " but could not remove legacy: " + platform::error_text(remove_error));
    }
    return true;
}

constexpr std::string_view KEPT_LEGACY_SUFFIX = ".legacy";
// Enough for any real history of stale legacy texts; past it the row waits for the user.
constexpr int MAX_KEPT_LEGACY_NAMES = 100;

// True when both are regular files with the same bytes; anything unreadable counts as different,
// so that doubt always keeps the worktree's file.
bool same_contents(const fs::path& a, const fs::path& b) {
    const auto own = platform::symlink_metadata(a);
    if (!own || own->kind != platform::FileKind::Regular) return false;
    const auto left = platform::read_file(a);
    const auto right = platform::read_file(b);
    return left && right && *left == *right;
}

// The name beside the worktree file that takes the legacy text: "<name>.legacy", or the first of
// "<name>.legacy.2", "<name>.legacy.3", ... that is free or already holds exactly that text.
std::optional<std::string> kept_legacy_name(const fs::path& worktree, const fs::path& source,
                                            std::string_view worktree_name) {
    const std::string base = std::string(worktree_name) + std::string(KEPT_LEGACY_SUFFIX);
    for (int n = 1; n <= MAX_KEPT_LEGACY_NAMES; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        const fs::path candidate = worktree / platform::path_from_text(name);
        if (!platform::symlink_metadata(candidate) || same_contents(candidate, source)) return name;
    }
    return std::nullopt;
}

// Moves one legacy file into the worktree and returns the worktree name to commit, or nothing.
// A worktree file that differs from the legacy one holds the agent's newer work and is never
// replaced: the legacy text goes beside it instead. Because the comparison is made afresh each
// time, a legacy file that cannot be removed is never copied over the agent's text again.
std::optional<std::string> place_legacy_file(const fs::path& source, const fs::path& worktree,
                                             std::string_view worktree_name) {
    const fs::path destination = worktree / platform::path_from_text(worktree_name);
    const auto existing = platform::symlink_metadata(destination);
    // Absent, identical, or a directory (which defeats the move, reported as before): as always.
    if (!existing || existing->kind == platform::FileKind::Directory ||
        same_contents(destination, source)) {
        if (!move_into_worktree(source, destination)) return std::nullopt;
        return std::string(worktree_name);
    }

    const auto kept = kept_legacy_name(worktree, source, worktree_name);
    if (!kept) {
        emit_note("WARNING: cannot migrate " + shown_path(source) + ": " + shown_path(destination) +
                  " differs and no free name is left beside it");
        return std::nullopt;
    }
    const fs::path aside = worktree / platform::path_from_text(*kept);
    if (platform::symlink_metadata(aside)) {
        // Kept by an earlier migration already: nothing new to commit. The legacy file could not
        // be removed then either (that was reported), so trying again is all there is to do.
        std::error_code ignored;
        fs::remove(source, ignored);
        return std::nullopt;
    }
    if (!move_into_worktree(source, aside)) return std::nullopt;
    emit_note("tracked: kept newer " + shown_path(destination) +
              "; legacy text placed beside it as " + shown_path(aside));
    return kept;
}

std::string commit_message(const std::string& id, bool orphan_recovery) {
    std::string message = "migrate: " + id + " \u2014 import legacy flat layout";
    if (orphan_recovery) message += " (orphan recovery)";
    return message;
}

// True when the agent's files were committed on its branch.
bool migrate_agent(const fs::path& root, const std::string& id, bool orphan_recovery) {
    const auto selected = select_legacy_files(root, id);
    if (selected.empty()) return false;

    auto worktree = materialize_worktree(WorktreeKind::Agent, id);
    if (!worktree) {
        emit_note("WARNING: cannot create worktree for " + id + ": " + one_line(worktree.error()) +
                  " (skipping migration for this agent)");
        return false;
    }
    sync::ensure_origin_remote(*worktree);

    std::vector<std::string> commit_list;
    for (const auto& file : selected) {
        if (auto placed = place_legacy_file(file.source, *worktree, file.worktree_name)) {
            commit_list.push_back(std::move(*placed));
        }
    }
    if (commit_list.empty()) return false;

    const fs::path record = vellery::agent_worktree_dir(id) / vellery::AGENT_INFO_FILE_NAME;
    if (!platform::exists_following_links(record)) {
        // A record that cannot be written does not hold back the agent's files.
        std::error_code refused;
        (void)vellery::create_agent_info(id, record, &refused);
        if (refused) {
            emit_note("WARNING: legacy record " + shown_path(vellery::legacy_info_path(id)) +
                      " not read: " + platform::error_text(refused));
        }
    }
    if (platform::exists_following_links(record)) {
        commit_list.emplace_back(vellery::AGENT_INFO_FILE_NAME);
    }

    const std::string message = commit_message(id, orphan_recovery);
    auto again = materialize_worktree(WorktreeKind::Agent, id);
    std::expected<std::vector<std::string>, StoreError> committed;
    if (again) {
        sync::ensure_origin_remote(*again);
        // The record is named every time, so an agent migrated before finds it unchanged: the
        // files left out as unchanged are already on the branch as they are, nothing to say.
        committed = commit_files(*again, commit_list, message, in_force(LIMIT_MIGRATION_COMMIT));
    } else {
        committed = std::unexpected(again.error());
    }
    // Every file placed is already committed with these very contents (a legacy file that could
    // not be removed before, moved over its identical copy now): nothing is lost or new.
    if (!committed && committed.error().kind == StoreError::Kind::NothingToCommit) return false;
    if (!committed) {
        emit_note("WARNING: migration commit failed for " + id + ": " +
                  one_line(committed.error()) + " (files moved on disk but not committed)");
        return false;
    }
    return true;
}

}  // namespace

std::expected<std::size_t, StoreError> migrate_legacy_layout(bool orphan_recovery) {
    if (migration_running) return 0;
    const ReentryGuard guard;

    const fs::path root = vellery::tracked_dir();
    if (!platform::metadata(root)) return 0;

    remove_ghost_repository(root);

    auto ids = collect_agent_ids(root);
    if (!ids) return std::unexpected(StoreError::io_error(ids.error()));

    std::size_t migrated = 0;
    // One agent's failure is reported and left behind; the others are still migrated.
    for (const auto& id : *ids) {
        if (migrate_agent(root, id, orphan_recovery)) ++migrated;
    }

    if (migrated != 0)
        emit_note("migrated " + std::to_string(migrated) + " agents to forked layout");
    return migrated;
}

}  // namespace vell::tracked
