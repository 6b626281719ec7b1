#pragma once
// The subcommands of vell. Each takes the arguments after its own name and returns the exit
// status; usage and operation errors are reported through cli::fail and cli::usage_error.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vell/cli.hpp"

namespace vell::cli {

// Always EXIT_OK, silent, whatever the input; see commands_hook.cpp.
int hook_prompt(Args args);

// Always EXIT_OK, silent, never reads standard input. `argv0` locates our own executable for the
// detached "sync-pull" it may start.
int sync_pull_async(Args args, std::string_view argv0);

int sync_pull(Args args);
int sync(Args args);  // "sync status|enable|disable|resume"

int worktree(Args args);
// What `vell worktree` says, after "vell: ", of an agent's new branch that starts at `commit`, the
// remote's commit of the agent's branch.
std::string joined_remote_words(std::string_view id, std::string_view commit);
int commit(Args args);
int migrate(Args args);
int agents(Args args);      // "agents [--json]"
int log(Args args);         // "log ID [FILE] [-p]"
int completion(Args args);  // "completion bash|zsh"
// Hidden: git's credential helper for the store's commands to origin ("credential get").
int credential(Args args);

// Standard input to its end, of which the first `keep` bytes are kept: the rest is read and
// dropped, so that the writer never blocks on a full pipe and a runaway one cannot exhaust memory.
std::string read_input(std::size_t keep);

// The agent id of arguments that are "--agent ID" or "--agent=ID" and nothing else, or the
// usage error's message.
std::expected<std::string, std::string> agent_option(Args args);

}  // namespace vell::cli
