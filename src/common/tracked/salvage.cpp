#include "common/tracked/salvage.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/git/worktree_add.hpp"
#include "common/tracked/store_notes.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

using namespace vell::git;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view GIT_ENTRY = ".git";

std::unexpected<StoreError> fail(std::string text) {
    return std::unexpected(StoreError::worktree_failed(std::move(text)));
}

// The caller's error replaces salvage's own text, so whenever the user's files stay in the aside
// directory this line is the one place that says where they are.
void warn_left_aside(const fs::path& worktree, const fs::path& aside) {
    if (!platform::symlink_metadata(aside)) return;
    emit_note("WARNING: salvage of " + shown_path(worktree) + " left its files in " +
              shown_path(aside) + " (continuing)");
}

// git's own refusal texts are not converted: whatever went wrong, the caller only learns that the
// add against the freed directory did not work, and the directory is already back in place.
bool add_into_freed_directory(const std::string& seed_text, const std::string& relative_path,
                              const std::string& branch) {
    const auto reuse_what_is_there = [](const GitRunError& refusal) {
        return says_already_exists(refusal) ? AfterRefusal::ReuseBranch : AfterRefusal::GiveUp;
    };
    return add_worktree(seed_text, relative_path, branch, reuse_what_is_there).has_value();
}

}  // namespace

std::string symlinked_worktree_text(const fs::path& worktree) {
    return "worktree path " + shown_path(worktree) +
           " is a symbolic link; it is not followed and nothing was changed";
}

std::expected<fs::path, StoreError> salvage_worktree(const std::string& seed_text,
                                                     const std::string& relative_path,
                                                     const std::string& branch,
                                                     const fs::path& worktree) {
    if (!worktree.has_parent_path()) return fail("salvage: worktree path has no parent");
    const fs::path parent = worktree.parent_path();
    std::optional<std::string> name;
    if (worktree.has_filename()) name = platform::path_text_strict(worktree.filename());
    if (!name) return fail("salvage: worktree path has no usable file_name");

    // Renaming a link would carry off the link, and restoring into it would empty a directory
    // outside the store: a link in an agent's place is never followed into.
    if (const auto own = platform::symlink_metadata(worktree);
        own && own->kind == platform::FileKind::Symlink) {
        return fail(symlinked_worktree_text(worktree));
    }

    const fs::path aside =
        parent / platform::path_from_text(*name + ".salvage-" +
                                          vellery::compact_utc_stamp(vellery::utc_now()));

    std::error_code moved;
    fs::rename(worktree, aside, moved);
    if (moved) {
        return fail("salvage: rename " + shown_path(worktree) + " -> " + shown_path(aside) +
                    " failed: " + platform::error_text(moved));
    }

    if (!add_into_freed_directory(seed_text, relative_path, branch)) {
        // Best effort: if the way back is blocked too, the contents are still whole in the aside
        // directory, which the message names.
        std::error_code ignored;
        fs::rename(aside, worktree, ignored);
        warn_left_aside(worktree, aside);
        return fail("salvage: worktree add retry against empty target failed (rolled back from " +
                    shown_path(aside) + ")");
    }

    std::error_code listed;
    fs::directory_iterator it(aside, listed);
    if (listed) {
        warn_left_aside(worktree, aside);
        return fail("salvage: read_dir " + shown_path(aside) +
                    " failed after worktree add: " + platform::error_text(listed));
    }
    // Taken in full before anything moves, so the listing never sees its own renames.
    std::vector<fs::path> entries;
    for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
        if (step) break;
        entries.push_back(it->path());
    }

    std::size_t restored = 0;
    for (const auto& source : entries) {
        const fs::path destination = worktree / source.filename();
        // Whatever the directory held as ".git" (a dangling link, say) did not make it a
        // worktree; put back, it would replace the file that makes it one now.
        if (source.filename() == GIT_ENTRY) {
            emit_note("WARNING: salvage left " + shown_path(source) +
                      " aside: the worktree's own " + std::string(GIT_ENTRY) +
                      " stays in place (continuing)");
            continue;
        }
        // A file of the user's replaces the one git checked out; a non-empty directory in the way
        // is never merged into, so that entry waits in the aside directory.
        if (auto renamed = platform::replace_rename(source, destination); renamed) {
            ++restored;
        } else {
            emit_note("tracked: salvage failed to restore " + shown_path(source) + " -> " +
                      shown_path(destination) + ": " + platform::error_text(renamed.error()) +
                      " (continuing)");
        }
    }

    // Non-recursive on purpose: whatever could not be restored must survive.
    std::error_code not_empty;
    fs::remove(aside, not_empty);

    emit_note("tracked: salvaged pre-populated " + shown_path(worktree) +
              " (moved aside, materialized worktree, restored " + std::to_string(restored) +
              " entries)");
    return worktree;
}

}  // namespace vell::tracked
