#include "common/sync/cycle_journal.hpp"

#include <nlohmann/json.hpp>

#include "common/git/worktree_dirs.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> journal_path(const fs::path& worktree) {
    auto dir = git::worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / platform::path_from_text(JOURNAL_NAME);
}

}  // namespace

std::expected<void, std::error_code> write_journal(const fs::path& worktree,
                                                   const Journal& journal) {
    auto path = journal_path(worktree);
    if (!path) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    nlohmann::ordered_json json{{"branch", journal.branch},
                                {"from", journal.from},
                                {"to", journal.to},
                                {"worktree_from", journal.worktree_from}};
    return platform::replace_file(*path, json.dump() + "\n");
}

std::optional<Journal> read_journal(const fs::path& worktree) {
    auto path = journal_path(worktree);
    if (!path) return std::nullopt;
    auto bytes = platform::read_file(*path);
    if (!bytes) return std::nullopt;
    auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Journal journal;
    const std::pair<const char*, std::string*> members[] = {
        {"branch", &journal.branch},
        {"from", &journal.from},
        {"to", &journal.to},
        {"worktree_from", &journal.worktree_from}};
    for (const auto& [name, field] : members) {
        const auto found = json.find(name);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    return journal;
}

void clear_journal(const fs::path& worktree) {
    auto path = journal_path(worktree);
    if (!path) return;
    std::error_code ignored;  // gone already is what was wanted
    fs::remove(*path, ignored);
}

bool journal_left(const fs::path& worktree) {
    auto path = journal_path(worktree);
    return path && platform::symlink_metadata(*path).has_value();
}

}  // namespace vell::sync
