#include "common/tracked/migration.hpp"

namespace vell::tracked {

namespace {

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

}  // namespace

std::expected<std::size_t, StoreError> migrate_legacy_layout(bool orphan_recovery) {
    if (migration_running) return 0;
    const ReentryGuard guard;
    (void)orphan_recovery;
    // The legacy flat layout is not migrated yet: leftovers stay in the store root untouched.
    return 0;
}

}  // namespace vell::tracked
