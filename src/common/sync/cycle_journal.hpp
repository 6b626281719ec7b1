#pragma once
// What a cycle is about to change in an agent's branch and worktree, written down first, so that
// whatever ends a cycle half-way (a kill, Ctrl-C, a time limit) is finished by the next command
// that touches the agent, and nothing the agent committed or wrote is lost.
//
// The journal is one small JSON file in the worktree's own git directory, replaced whole and
// removed once the step is done:
//   {"branch":"a-<id>","from":"<branch before>","to":"<branch after>",
//    "worktree_from":"<commit the index and files were based on>"}
// It is only written or read under the worktree's change lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vell::sync {

inline constexpr std::string_view JOURNAL_NAME = "vell-sync.journal";

struct Journal {
    std::string branch;         // "a-<id>"
    std::string from;           // the branch's commit before the swap
    std::string to;             // its commit after
    std::string worktree_from;  // the commit the index and files were based on
    bool operator==(const Journal&) const = default;
};

std::expected<void, std::error_code> write_journal(const std::filesystem::path& worktree,
                                                   const Journal& journal);
// Nothing when there is no journal. A file that is not a journal reads as nothing too: it
// cannot say what to finish, and the swap it would describe is checked against the branch.
std::optional<Journal> read_journal(const std::filesystem::path& worktree);
void clear_journal(const std::filesystem::path& worktree);
// Whether anything is at the journal's place: a journal no command could settle yet, or a file
// the next settle removes.
bool journal_left(const std::filesystem::path& worktree);

}  // namespace vell::sync
