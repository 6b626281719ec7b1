#pragma once
// A fetch that needs longer than a step's limit (a second machine joining a long history over a
// slow link) must still finish some day: after a fetch ran into its limit, the next cycle that
// may wait for it gets twice that limit, up to LIMIT_FETCH_MAX, kept in the record
// (fetch_limit_ms). A fetch that succeeds keeps the grown limit: the link stays as slow as it was,
// and dropping it would make the next large fetch climb the same steps again, each one leaving a
// killed fetch's pack behind. A commit's own cycle keeps the step's limit, since the agent waits
// for it. What killed fetches leave in the store is removed once no fetch can still own it.

#include <chrono>
#include <filesystem>

#include "common/vellery/sync_settings.hpp"

namespace vell::sync {

// Who waits for the cycle.
enum class FetchPatience {
    Step,   // a commit's cycle: the fetch keeps the step's limit
    Grown,  // a cycle of its own (sync-pull): the fetch may take the record's grown limit
};

// The limit of a fetch in a cycle of this patience: the step's limit, or for Grown the record's
// fetch_limit_ms when that is longer, at most LIMIT_FETCH_MAX (as in force).
std::chrono::milliseconds fetch_limit(const vellery::SyncSettings& settings,
                                      FetchPatience patience);

// The limit after a fetch with limit `used` ran into it: twice as long, at most LIMIT_FETCH_MAX.
std::chrono::milliseconds grown_fetch_limit(std::chrono::milliseconds used);

// Keeps grown_fetch_limit(used) as the record's fetch_limit_ms unless the record holds a longer
// one already. False when the record could not be changed (held, or not saved).
bool remember_fetch_timeout(std::chrono::milliseconds used);

// How old a fetch's temporary file in the store must be before it is taken for a killed fetch's:
// the longest a fetch can run, and a margin for a clock or a file system that lags.
inline constexpr std::chrono::minutes FETCH_LEFTOVER_MARGIN{5};
std::chrono::milliseconds fetch_leftover_age();

// Removes the temporary pack files (objects/pack/tmp_pack_*, tmp_idx_*, tmp_rev_*, .tmp-*) of the
// worktree's store that are regular files older than fetch_leftover_age(). Nothing else, and no
// error: what cannot be removed now is tried again by the next cycle.
void remove_fetch_leftovers(const std::filesystem::path& worktree);

}  // namespace vell::sync
