#pragma once
// Moves leftovers of the legacy flat layout from the store root into their agents' worktrees and
// commits them. Started by every store bootstrap.

#include <cstddef>
#include <expected>

#include "common/git/store_error.hpp"

namespace vell::tracked {

// Number of agents migrated. Returns 0 at once when a migration is already running on this
// thread (the migration provisions worktrees, which bootstrap the store, which migrates).
std::expected<std::size_t, git::StoreError> migrate_legacy_layout(bool orphan_recovery);

}  // namespace vell::tracked
