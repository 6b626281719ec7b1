#include "common/tracked/salvage.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/tracked/git_runner.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"

namespace vell::tracked {

namespace {

namespace fs = std::filesystem;

std::unexpected<StoreError> fail(std::string text) {
    return std::unexpected(StoreError::worktree_failed(std::move(text)));
}

std::string shown(const fs::path& path) {
    return platform::path_text_lossy(path);
}

// git's own refusal texts are not converted: whatever went wrong, the caller only learns that the
// add against the freed directory did not work, and the directory is already back in place.
bool add_worktree(const std::string& seed_text, const std::string& relative_path,
                  const std::string& branch) {
    auto first = run_git({"-C", seed_text, "worktree", "add", relative_path, "-b", branch, "main"},
                         std::nullopt, LIMIT_WORKTREE_ADD);
    if (first) return true;
    if (first.error().kind != GitRunError::Kind::NonZero ||
        first.error().stderr_text.find("already exists") == std::string::npos) {
        return false;
    }
    auto reuse = run_git({"-C", seed_text, "worktree", "add", relative_path, branch}, std::nullopt,
                         LIMIT_WORKTREE_ADD);
    return reuse.has_value();
}

}  // namespace

std::expected<fs::path, StoreError> salvage_worktree(const std::string& seed_text,
                                                     const std::string& relative_path,
                                                     const std::string& branch,
                                                     const fs::path& worktree) {
    if (!worktree.has_parent_path()) return fail("salvage: worktree path has no parent");
    const fs::path parent = worktree.parent_path();
    std::optional<std::string> name;
    if (worktree.has_filename()) name = platform::path_text_strict(worktree.filename());
    if (!name) return fail("salvage: worktree path has no usable file_name");

    const fs::path aside =
        parent / platform::path_from_text(*name + ".salvage-" +
                                          vellery::compact_utc_stamp(vellery::utc_now()));

    std::error_code moved;
    fs::rename(worktree, aside, moved);
    if (moved) {
        return fail("salvage: rename " + shown(worktree) + " -> " + shown(aside) +
                    " failed: " + platform::error_text(moved));
    }

    if (!add_worktree(seed_text, relative_path, branch)) {
        // Best effort: if the way back is blocked too, the contents are still whole in the aside
        // directory, which the message names.
        std::error_code ignored;
        fs::rename(aside, worktree, ignored);
        return fail("salvage: worktree add retry against empty target failed (rolled back from " +
                    shown(aside) + ")");
    }

    std::error_code listed;
    fs::directory_iterator it(aside, listed);
    if (listed) {
        return fail("salvage: read_dir " + shown(aside) +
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
        // A file of the user's replaces the one git checked out; a non-empty directory in the way
        // is never merged into, so that entry waits in the aside directory.
        if (auto renamed = platform::replace_rename(source, destination); renamed) {
            ++restored;
        } else {
            std::cerr << ("tracked: salvage failed to restore " + shown(source) + " -> " +
                          shown(destination) + ": " + platform::error_text(renamed.error()) +
                          " (continuing)\n");
        }
    }

    // Non-recursive on purpose: whatever could not be restored must survive.
    std::error_code not_empty;
    fs::remove(aside, not_empty);

    std::cerr << ("tracked: salvaged pre-populated " + shown(worktree) +
                  " (moved aside, materialized worktree, restored " + std::to_string(restored) +
                  " entries)\n");
    return worktree;
}

}  // namespace vell::tracked
