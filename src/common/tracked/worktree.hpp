#pragma once
// One linked worktree of the seed repository per agent (or project), each on a branch of its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/git/agent_id.hpp"
#include "common/git/store_error.hpp"

namespace vell::tracked {

enum class WorktreeKind { Agent, Project };

// "a-<id>" for agents, "p-<id>" for projects.
std::string branch_name(WorktreeKind kind, std::string_view id);

// Validates the id (before anything touches the disk), bootstraps the store, and returns the
// worktree path, adding the worktree when its ".git" is missing (with the branch-reuse fallback
// and, as a last resort, salvage of a directory in the way). A new branch starts from main; an
// agent's starts from the remote's branch of the agent instead when sync is on and the remote has
// it (sync::remote_start), and `joined`, when given, then receives the commit it starts at.
std::expected<std::filesystem::path, git::StoreError> materialize_worktree(
    WorktreeKind kind, std::string_view id, std::optional<std::string>* joined = nullptr);

// For a command that works in an agent's existing worktree without provisioning it (a sync):
// a WorktreeFailed error naming both stores when the worktree there belongs to another home's
// store (one home's "agents" a link to another's), as materialize_worktree refuses it. The
// worktree is not touched, and one that is not there at all passes.
std::expected<void, git::StoreError> check_worktree_owner(std::string_view id);

// materialize_worktree for an agent, then the origin wiring of the sync engine.
std::expected<std::filesystem::path, git::StoreError> ensure_worktree(
    std::string_view id, std::optional<std::string>* joined = nullptr);

}  // namespace vell::tracked
