#pragma once
// Git calls of the sync engine on one agent worktree, each bounded by its own limit and by what
// is left of the cycle's deadline, and the small readers of git's NUL-separated answers.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/git_runner.hpp"

namespace vell::sync {

using Clock = std::chrono::steady_clock;
using GitText = std::expected<std::string, git::GitRunError>;
using GitAnswer = std::expected<git::GitExit, git::GitRunError>;

// One deadline for a whole sequence: every git call gets the smaller of its own limit and what
// is left, so the sequence as a whole stays bounded however many calls it makes.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds budget) : end_(Clock::now() + budget) {}
    std::chrono::milliseconds left() const;
    // `limit`, cut to what is left.
    std::chrono::milliseconds bound(std::chrono::milliseconds limit) const;
    bool passed() const { return left().count() == 0; }

  private:
    Clock::time_point end_;
};

// Runs git in the worktree: "-C", the worktree, then `args`. Output trimmed (run_git).
GitText git_in(const std::filesystem::path& worktree, std::vector<std::string> args,
               std::chrono::milliseconds limit);
// Output exactly as git wrote it (run_git_raw).
GitText git_raw_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                   std::chrono::milliseconds limit,
                   std::optional<std::string_view> input = std::nullopt);
// Any exit code is an answer (run_git_exit).
GitAnswer git_exit_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                      std::chrono::milliseconds limit,
                      std::optional<std::string_view> input = std::nullopt,
                      const git::GitEnv& env = {});

// Standard output into `out_file` (run_git_to_file); any exit code is an answer.
GitAnswer git_to_file_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                         const std::filesystem::path& out_file, std::chrono::milliseconds limit);

// The store's commit identity before `args` (replayed commits are the store's own).
std::vector<std::string> as_store(std::vector<std::string> args);

// The non-empty parts of a NUL-separated answer.
std::vector<std::string> split_nul(std::string_view text);

// The commit a ref or revision names, nothing when it names none (exit 1 of "rev-parse -q
// --verify"); a git that failed otherwise is the error.
std::expected<std::optional<std::string>, git::GitRunError> resolve(
    const std::filesystem::path& worktree, const std::string& revision,
    std::chrono::milliseconds limit);

// The commit a ref or revision names; one that names none is a NonZero failure saying so.
std::expected<std::string, git::GitRunError> resolve_existing(const std::filesystem::path& worktree,
                                                              const std::string& revision,
                                                              std::chrono::milliseconds limit);

// True when `ancestor` is an ancestor of (or equal to) `descendant`.
std::expected<bool, git::GitRunError> is_ancestor(const std::filesystem::path& worktree,
                                                  const std::string& ancestor,
                                                  const std::string& descendant,
                                                  std::chrono::milliseconds limit);

// A single object id from git's standard output (its line end dropped).
std::string object_id(std::string out);

// A NonZero failure made from an answer that was not the expected one.
git::GitRunError failure_of(const git::GitExit& answer);

}  // namespace vell::sync
