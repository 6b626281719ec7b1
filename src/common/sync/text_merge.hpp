#pragma once
// The one three-way merge of text in the sync layer: the replay of the agent's commits onto the
// remote's and the worktree update's merge of an uncommitted edit settle a file both sides changed
// by the same rule, so that what one machine added is never dropped for what another added.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/git/git_runner.hpp"
#include "common/sync/worktree_git.hpp"

namespace vell::sync {

// A side larger than this is merged as binary (the agent's side), so that memory stays bounded
// whatever the size of a file.
inline constexpr std::size_t TEXT_MERGE_MAX_BYTES = std::size_t{8} << 20;

// git's own test: a NUL byte in the first 8,000 bytes.
bool looks_binary(std::string_view bytes);

struct TextMerge {
    std::string text;
    // Some region went to the agent's side, and the remote's lines of it are not in `text`.
    bool remote_lines_dropped = false;
};

// Merges `remote` and `agent`, each changed from `base`. Where the two sides' changes meet:
// - both only added lines there: both additions stay, the remote's first, then the agent's;
// - one side kept the base's lines of the region and only added lines before or after them, the
//   other rewrote or removed them: the other side's version, with the first side's additions
//   where it put them;
// - both rewrote the same lines: the agent's version;
// - identical changes count once.
// Lines that look like conflict markers and a missing final line feed merge like any other text.
// Nothing when a side is binary or larger than TEXT_MERGE_MAX_BYTES: the caller keeps the agent's
// side. The inputs are written to `scratch` (a directory in the worktree's git directory, made
// when missing; its files are removed after) and git runs in `worktree`; a scratch file that
// cannot be written, or a git that fails, is the error, never "cannot merge".
std::expected<std::optional<TextMerge>, git::GitRunError> merge_text(
    const std::filesystem::path& worktree, const std::filesystem::path& scratch,
    std::string_view base, std::string_view remote, std::string_view agent,
    const Deadline& deadline);

}  // namespace vell::sync
