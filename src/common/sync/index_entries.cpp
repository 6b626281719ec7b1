#include "common/sync/index_entries.hpp"

#include <set>
#include <utility>

#include "common/sync/pull_cycle.hpp"

namespace vell::sync {

namespace {

using git::GitRunError;

}  // namespace

std::expected<std::map<std::string, IndexAt>, GitRunError> read_index_at(
    const std::filesystem::path& worktree, const std::vector<std::string>& paths,
    const Deadline& deadline) {
    std::map<std::string, IndexAt> found;
    const std::set<std::string> wanted(paths.begin(), paths.end());
    std::size_t next = 0;
    while (next < paths.size()) {
        std::vector<std::string> args{"--literal-pathspecs", "ls-files", "-s", "-z", "--"};
        std::size_t bytes = 0;
        // At least one path per run, however long: git refuses a longer one itself.
        do {
            bytes += paths[next].size() + 1;
            args.push_back(paths[next++]);
        } while (next < paths.size() && bytes + paths[next].size() + 1 <= PATHS_PER_COMMAND_BYTES);
        auto raw = git_raw_in(worktree, std::move(args), deadline.bound(step_limit()));
        if (!raw) return std::unexpected(raw.error());
        for (const auto& record : split_nul(*raw)) {
            auto staged = parse_index_line(record);
            if (!staged || !wanted.contains(staged->path)) continue;
            auto& at = found[staged->path];
            if (staged->stage != '0') {
                at.unmerged = true;
            } else {
                at.staged = std::move(staged->entry);
            }
        }
    }
    return found;
}

std::expected<std::vector<std::string>, GitRunError> unmerged_paths(
    const std::filesystem::path& worktree, const Deadline& deadline) {
    auto raw = git_raw_in(worktree, {"ls-files", "-u", "-z"}, deadline.bound(step_limit()));
    if (!raw) return std::unexpected(raw.error());
    std::set<std::string> paths;
    for (const auto& record : split_nul(*raw)) {
        if (auto staged = parse_index_line(record)) paths.insert(std::move(staged->path));
    }
    return std::vector<std::string>(paths.begin(), paths.end());
}

std::string index_info_line(const std::string& path, const std::optional<Entry>& entry,
                            std::size_t id_length) {
    if (!entry) return "0 " + std::string(id_length, '0') + "\t" + path + '\0';
    return entry->mode + " " + entry->id + "\t" + path + '\0';
}

std::expected<void, GitRunError> set_index_entries(const std::filesystem::path& worktree,
                                                   const std::string& lines,
                                                   const Deadline& deadline,
                                                   const git::GitEnv& env) {
    if (lines.empty()) return {};
    auto staged = git_exit_in(worktree, {"update-index", "-z", "--index-info"},
                              deadline.bound(step_limit()), lines, env);
    if (!staged) return std::unexpected(staged.error());
    if (staged->code != 0) return std::unexpected(failure_of(*staged));
    return {};
}

}  // namespace vell::sync
