#include "common/sync/worktree_git.hpp"

#include <algorithm>
#include <utility>

#include "common/git/commit_identity.hpp"
#include "common/git/store_error.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

std::vector<std::string> in_worktree(const std::filesystem::path& worktree,
                                     std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", platform::path_text_lossy(worktree)});
    return args;
}

}  // namespace

std::chrono::milliseconds Deadline::left() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::chrono::milliseconds Deadline::bound(std::chrono::milliseconds limit) const {
    return std::min(limit, left());
}

GitText git_in(const std::filesystem::path& worktree, std::vector<std::string> args,
               std::chrono::milliseconds limit) {
    return git::run_git(in_worktree(worktree, std::move(args)), std::nullopt, limit);
}

GitText git_raw_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                   std::chrono::milliseconds limit, std::optional<std::string_view> input) {
    return git::run_git_raw(in_worktree(worktree, std::move(args)), input, limit);
}

GitAnswer git_exit_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                      std::chrono::milliseconds limit, std::optional<std::string_view> input,
                      const git::GitEnv& env) {
    return git::run_git_exit(in_worktree(worktree, std::move(args)), input, limit, env);
}

GitAnswer git_to_file_in(const std::filesystem::path& worktree, std::vector<std::string> args,
                         const std::filesystem::path& out_file, std::chrono::milliseconds limit) {
    return git::run_git_to_file(in_worktree(worktree, std::move(args)), out_file, limit);
}

std::vector<std::string> as_store(std::vector<std::string> args) {
    auto all = git::commit_identity_args();
    all.insert(all.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
    return all;
}

std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto end = text.find('\0');
        if (end != 0) parts.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

std::expected<std::optional<std::string>, git::GitRunError> resolve(
    const std::filesystem::path& worktree, const std::string& revision,
    std::chrono::milliseconds limit) {
    auto answer =
        git_exit_in(worktree, {"rev-parse", "-q", "--verify", revision + "^{commit}"}, limit);
    if (!answer) return std::unexpected(answer.error());
    if (answer->code == 1) return std::optional<std::string>();
    if (answer->code != 0) return std::unexpected(failure_of(*answer));
    return std::optional<std::string>(object_id(std::move(answer->out)));
}

std::expected<std::string, git::GitRunError> resolve_existing(const std::filesystem::path& worktree,
                                                              const std::string& revision,
                                                              std::chrono::milliseconds limit) {
    auto found = resolve(worktree, revision, limit);
    if (!found) return std::unexpected(found.error());
    const std::optional<std::string>& id = *found;
    if (!id) return std::unexpected(git::GitRunError::non_zero("no commit at " + revision + "\n"));
    return *id;
}

std::expected<bool, git::GitRunError> is_ancestor(const std::filesystem::path& worktree,
                                                  const std::string& ancestor,
                                                  const std::string& descendant,
                                                  std::chrono::milliseconds limit) {
    auto answer =
        git_exit_in(worktree, {"merge-base", "--is-ancestor", ancestor, descendant}, limit);
    if (!answer) return std::unexpected(answer.error());
    if (answer->code == 0) return true;
    if (answer->code == 1) return false;
    return std::unexpected(failure_of(*answer));
}

std::string object_id(std::string out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

git::GitRunError failure_of(const git::GitExit& answer) {
    return answer.as_failure();
}

}  // namespace vell::sync
