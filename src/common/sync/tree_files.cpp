#include "common/sync/tree_files.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "common/sync/pull_cycle.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

std::optional<Entry> entry_of(std::string_view mode, std::string_view id) {
    if (mode == "000000") return std::nullopt;
    return Entry{std::string(mode), std::string(id)};
}

std::expected<std::vector<Change>, GitRunError> parse_raw_diff(std::string_view raw) {
    const auto parts = split_nul(raw);
    std::vector<Change> changes;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string_view head = parts[i];
        if (!head.starts_with(':')) return std::unexpected(GitRunError::non_zero("diff-tree?\n"));
        head.remove_prefix(1);
        std::vector<std::string_view> fields;
        while (!head.empty()) {
            const auto space = head.find(' ');
            fields.push_back(head.substr(0, space));
            if (space == std::string_view::npos) break;
            head.remove_prefix(space + 1);
        }
        if (fields.size() < 5) return std::unexpected(GitRunError::non_zero("diff-tree?\n"));
        changes.push_back(
            {parts[i + 1], entry_of(fields[0], fields[2]), entry_of(fields[1], fields[3])});
    }
    return changes;
}

}  // namespace

bool is_file_mode(std::string_view mode) {
    return mode == REGULAR_MODE || mode == EXECUTABLE_MODE;
}

std::optional<StagedEntry> parse_index_line(std::string_view line) {
    const auto tab = line.find('\t');
    const auto first = line.find(' ');
    if (tab == std::string_view::npos || first == std::string_view::npos || first > tab) {
        return std::nullopt;
    }
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second + 2 != tab) return std::nullopt;
    return StagedEntry{std::string(line.substr(tab + 1)), line[tab - 1],
                       Entry{std::string(line.substr(0, first)),
                             std::string(line.substr(first + 1, second - first - 1))}};
}

// "diff-tree -r -z" raw records: ":<mode> <mode> <id> <id> <status>\0<path>\0".
std::expected<std::vector<Change>, GitRunError> changes_between(const fs::path& worktree,
                                                                const std::string& from,
                                                                const std::string& to,
                                                                const Deadline& deadline) {
    // A cycle asks for the same two commits twice: whether the new one can be checked out, and
    // then to bring the worktree along. Ids name their content in any repository, so the answer
    // for one pair never changes.
    struct Last {
        std::string from, to;
        std::vector<Change> changes;
    };
    thread_local std::optional<Last> last;
    if (last && last->from == from && last->to == to) return last->changes;
    auto raw = git_raw_in(worktree, {"diff-tree", "-r", "-z", "--no-renames", from, to},
                          deadline.bound(step_limit()));
    if (!raw) return std::unexpected(raw.error());
    auto changes = parse_raw_diff(*raw);
    if (changes) last = Last{from, to, *changes};
    return changes;
}

std::expected<std::vector<Change>, GitRunError> entries_of(const fs::path& worktree,
                                                           const std::string& commit,
                                                           const Deadline& deadline) {
    // "<mode> <type> <id>\t<path>\0" per entry.
    auto raw = git_raw_in(worktree, {"ls-tree", "-r", "-z", commit}, deadline.bound(step_limit()));
    if (!raw) return std::unexpected(raw.error());
    std::vector<Change> entries;
    for (const auto& record : split_nul(*raw)) {
        const auto tab = record.find('\t');
        const auto first = record.find(' ');
        const auto last = record.rfind(' ', tab);
        if (tab == std::string::npos || first == std::string::npos || last <= first) continue;
        entries.push_back(
            {record.substr(tab + 1), std::nullopt,
             Entry{record.substr(0, first), record.substr(last + 1, tab - last - 1)}});
    }
    return entries;
}

std::set<std::string> blob_ids(const std::vector<Change>& changes) {
    std::set<std::string> ids;
    for (const auto& change : changes) {
        if (change.from && change.from->mode != GITLINK_MODE) ids.insert(change.from->id);
        if (change.to && change.to->mode != GITLINK_MODE) ids.insert(change.to->id);
    }
    return ids;
}

std::expected<std::map<std::string, std::string>, GitRunError> read_blobs(
    const fs::path& worktree, const std::set<std::string>& ids, const Deadline& deadline) {
    std::map<std::string, std::string> blobs;
    if (ids.empty()) return blobs;
    std::string query;
    for (const auto& id : ids) query += id + "\n";
    auto answer =
        git_exit_in(worktree, {"cat-file", "--batch"}, deadline.bound(step_limit()), query);
    if (!answer) return std::unexpected(answer.error());
    if (answer->code != 0) return std::unexpected(failure_of(*answer));
    std::string_view out = answer->out;
    while (!out.empty()) {
        const auto end = out.find('\n');
        if (end == std::string_view::npos) break;
        const auto header = out.substr(0, end);
        out.remove_prefix(end + 1);
        const auto first = header.find(' ');
        const auto second = header.rfind(' ');
        if (first == std::string_view::npos || second == first) continue;  // "<id> missing"
        const auto size = std::stoull(std::string(header.substr(second + 1)));
        if (out.size() < size) break;
        blobs[std::string(header.substr(0, first))] = std::string(out.substr(0, size));
        out.remove_prefix(std::min<std::size_t>(size + 1, out.size()));
    }
    return blobs;
}

std::expected<std::map<std::string, std::size_t>, GitRunError> blob_sizes(
    const fs::path& worktree, const std::set<std::string>& ids, const Deadline& deadline) {
    std::map<std::string, std::size_t> sizes;
    if (ids.empty()) return sizes;
    std::string query;
    for (const auto& id : ids) query += id + "\n";
    auto answer = git_exit_in(worktree, {"cat-file", "--batch-check=%(objectname) %(objectsize)"},
                              deadline.bound(step_limit()), query);
    if (!answer) return std::unexpected(answer.error());
    if (answer->code != 0) return std::unexpected(failure_of(*answer));
    for (const auto line : platform::split_lines(answer->out, platform::CarriageReturn::Kept)) {
        const auto space = line.find(' ');
        const auto size_text =
            line.substr(space == std::string_view::npos ? line.size() : space + 1);
        std::size_t size = 0;
        const auto [end, error] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
        if (space == std::string_view::npos || error != std::errc() ||
            end != size_text.data() + size_text.size()) {
            return std::unexpected(
                GitRunError::non_zero("no size of a blob: " + std::string(line) + "\n"));
        }
        sizes[std::string(line.substr(0, space))] = size;
    }
    for (const auto& id : ids) {
        if (!sizes.contains(id))
            return std::unexpected(GitRunError::non_zero("no blob " + id + "\n"));
    }
    return sizes;
}

OnDisk look_at(const fs::path& file) {
    auto meta = platform::symlink_metadata(file);
    if (!meta) return {};
    if (meta->kind == platform::FileKind::Symlink) {
        std::error_code error;
        const auto target = fs::read_symlink(file, error);
        if (error) return {OnDisk::Kind::Other, {}};
        return {OnDisk::Kind::Link, platform::path_text_lossy(target)};
    }
    if (meta->kind != platform::FileKind::Regular) return {OnDisk::Kind::Other, {}};
    auto bytes = platform::read_file(file);
    if (!bytes) return {OnDisk::Kind::Other, {}};
    return {OnDisk::Kind::File, std::move(*bytes)};
}

bool matches(const OnDisk& disk, const std::optional<Entry>& entry,
             const std::map<std::string, std::string>& blobs) {
    if (!entry) return disk.kind == OnDisk::Kind::Absent;
    if (entry->mode == GITLINK_MODE) return true;  // never checked out here
    const auto blob = blobs.find(entry->id);
    if (blob == blobs.end()) return false;
    const auto wanted = entry->mode == SYMLINK_MODE ? OnDisk::Kind::Link : OnDisk::Kind::File;
    return disk.kind == wanted && disk.bytes == blob->second;
}

}  // namespace vell::sync
