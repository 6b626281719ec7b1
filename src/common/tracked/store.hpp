#pragma once
// The store's bare seed repository: created and seeded on first use, pruned on every later use,
// and the place where the legacy layout migration is started.

#include <expected>
#include <filesystem>

#include "common/git/store_error.hpp"

namespace vell::tracked {

inline constexpr std::string_view SEED_DIR_NAME = "seed";
inline constexpr std::string_view SEED_BRANCH_REF = "refs/heads/main";
// The tree of the seed commit: git's empty tree.
inline constexpr std::string_view EMPTY_TREE_ID = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view SEED_COMMIT_MESSAGE = "init: tracked seed";
// The seed commit's author and committer date, in git's raw form (seconds since the epoch and a
// zone). Stores made before it was fixed have a seed of their own; they keep working.
inline constexpr std::string_view SEED_COMMIT_DATE = "1704067200 +0000";

// Set in every store, at creation and, for a store made before, at its next bootstrap: Git for
// Windows then reaches files whose full path passes 260 characters in the worktrees (a deep home,
// a long agent id, nested payload). Other gits ignore it.
inline constexpr std::string_view LONG_PATHS_KEY = "core.longpaths";

// The seed repository's path (H/psyches/tracked/seed) or the error of the step that failed.
std::expected<std::filesystem::path, git::StoreError> ensure_store();

// The housekeeping that the store's own commands never start ("gc --auto": packs loose objects
// and prunes only when git's thresholds, gc.auto and the user's settings, say so), run once under
// LIMIT_MAINTENANCE. Where the system lets it, git finishes it in the background.
std::expected<void, git::StoreError> maintain_store(const std::filesystem::path& seed);

}  // namespace vell::tracked
