#include "common/sync/one_sided.hpp"

#include <cstddef>
#include <unordered_map>

#include "common/git/worktree_dirs.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A member that is a string, or nothing (absent, null, or of another kind).
std::optional<std::string> text_member(const nlohmann::json& entry, std::string_view name) {
    const auto found = entry.find(name);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

void add_one_sided(std::vector<OneSidedFile>& into, const std::vector<OneSidedFile>& more) {
    if (more.empty()) return;
    // A worktree update of a large change may name thousands of paths.
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < into.size(); ++i) at.emplace(into[i].path, i);
    for (const auto& file : more) {
        const auto [place, added] = at.emplace(file.path, into.size());
        if (added) {
            into.push_back(file);
        } else {
            into[place->second] = file;
        }
    }
}

nlohmann::ordered_json one_sided_json(const std::vector<OneSidedFile>& files) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& file : files) {
        entries.push_back({{ONE_SIDED_PATH_MEMBER, file.path},
                           {ONE_SIDED_WHAT_MEMBER, file.what},
                           {ONE_SIDED_OTHER_MEMBER, optional_text(file.other)},
                           {ONE_SIDED_KEPT_AS_MEMBER, optional_text(file.kept_as)}});
    }
    return entries;
}

std::optional<fs::path> one_sided_path(const fs::path& worktree) {
    auto dir = git::worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / platform::path_from_text(ONE_SIDED_FILE_NAME);
}

std::expected<void, std::error_code> save_one_sided(const fs::path& worktree,
                                                    const std::vector<OneSidedFile>& files) {
    const auto path = one_sided_path(worktree);
    if (!path) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (files.empty()) {
        std::error_code error;
        fs::remove(*path, error);
        if (error) return std::unexpected(error);
        return {};
    }
    const nlohmann::ordered_json json{{ONE_SIDED_FILES_MEMBER, one_sided_json(files)}};
    // The paths and git's words are the agent's bytes, not always UTF-8: replaced, not refused.
    return platform::replace_file(
        *path, json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

std::vector<OneSidedFile> load_one_sided(const fs::path& worktree) {
    const auto path = one_sided_path(worktree);
    if (!path) return {};
    const auto bytes = platform::read_file(*path);
    if (!bytes) return {};
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return {};
    const auto entries = json.find(ONE_SIDED_FILES_MEMBER);
    if (entries == json.end() || !entries->is_array()) return {};
    std::vector<OneSidedFile> files;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto path_text = text_member(entry, ONE_SIDED_PATH_MEMBER);
        auto what = text_member(entry, ONE_SIDED_WHAT_MEMBER);
        if (!path_text || path_text->empty() || !what) continue;
        add_one_sided(files, {OneSidedFile{std::move(*path_text), std::move(*what),
                                           text_member(entry, ONE_SIDED_OTHER_MEMBER),
                                           text_member(entry, ONE_SIDED_KEPT_AS_MEMBER)}});
    }
    return files;
}

}  // namespace vell::sync
