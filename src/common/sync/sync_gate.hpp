#pragma once
// The two doors through which the store hands over to sync. Unless the record's state is Enabled
// both return at once: no process, no write, no output. Neither ever reports an error.

#include <filesystem>
#include <string>

#include "common/vellery/sync_settings.hpp"

namespace vell::sync {

// Adds "origin" with remote_url when sync is enabled, a URL is set and no remote of that name
// exists.
void ensure_origin_remote(const std::filesystem::path& worktree);

// True when the state is Enabled and `now_text` does not sort before next_retry_after_ts.
bool gate_is_open(const vellery::SyncSettings& settings, const std::string& now_text);

// Runs sync_pull then sync_push when the gate is open.
void post_commit_sync(const std::string& branch, const std::filesystem::path& worktree);

}  // namespace vell::sync
