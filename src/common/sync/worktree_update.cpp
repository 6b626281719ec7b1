#include "common/sync/worktree_update.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git/worktree_dirs.hpp"
#include "common/sync/index_entries.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/text_merge.hpp"
#include "common/sync/tree_files.hpp"
#include "common/sync/worktree_files.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

// Looks again after the agent changed a path between the look and the step; then the agent's
// bytes stay.
constexpr int RACE_ROUNDS = 3;

// Blobs and files up to this size are held in memory to be compared; larger ones are compared by
// their object id.
constexpr std::uint64_t IN_MEMORY_BYTES = std::uint64_t{1} << 20;

struct BlobInfo {
    std::uint64_t size = 0;
    std::optional<std::string> bytes;  // held when no larger than IN_MEMORY_BYTES
};

// Everything one update shares: where it runs, the blobs of both sides, and what it names.
struct Update {
    const fs::path& worktree;
    const std::string& to_commit;
    const Deadline& deadline;
    bool symlinks = false;
    std::map<std::string, BlobInfo> blobs;
    std::set<std::string> to_paths;  // paths the new tree has among the changes
    std::vector<OneSidedFile> named;

    void name(const std::string& path, std::string_view what, bool with_other,
              std::optional<std::string> kept_as = std::nullopt) {
        OneSidedFile one{path, std::string(what),
                         with_other ? std::optional<std::string>(to_commit) : std::nullopt,
                         std::move(kept_as)};
        // A later step on the same path (the agent's file kept, then moved beside it to make
        // room) says where it ended up.
        const auto same =
            std::find_if(named.begin(), named.end(),
                         [&](const OneSidedFile& earlier) { return earlier.path == path; });
        if (same != named.end()) {
            *same = std::move(one);
        } else {
            named.push_back(std::move(one));
        }
    }
};

// Whether a link entry becomes a link on disk: the store's commands set core.symlinks for every
// repository of the store (STORE_CONFIG_OVERRIDES), so asking git would only repeat that.
constexpr bool store_makes_links() {
    for (const auto& setting : git::STORE_CONFIG_OVERRIDES) {
        if (std::string_view(setting.name) == "core.symlinks") {
            return std::string_view(setting.value) == "true";
        }
    }
    return true;  // git's own default
}

// Sizes of every blob ("cat-file --batch-check"), and the bytes of the small ones.
std::expected<std::map<std::string, BlobInfo>, GitRunError> blob_infos(
    const fs::path& worktree, const std::set<std::string>& ids, const Deadline& deadline) {
    std::map<std::string, BlobInfo> infos;
    if (ids.empty()) return infos;
    auto sizes = blob_sizes(worktree, ids, deadline);
    if (!sizes) return std::unexpected(sizes.error());
    std::set<std::string> small;
    for (const auto& [id, size] : *sizes) {
        infos[id].size = size;
        if (size <= IN_MEMORY_BYTES) small.insert(id);
    }
    auto bytes = read_blobs(worktree, small, deadline);
    if (!bytes) return std::unexpected(bytes.error());
    for (auto& [id, content] : *bytes) infos[id].bytes = std::move(content);
    return infos;
}

std::expected<std::string, GitRunError> hash_of_file(const Update& update, const fs::path& file) {
    auto hashed = git_exit_in(
        update.worktree, {"hash-object", "--no-filters", "--", platform::path_text_lossy(file)},
        update.deadline.bound(step_limit()));
    if (!hashed) return std::unexpected(hashed.error());
    if (hashed->code != 0) return std::unexpected(failure_of(*hashed));
    return object_id(std::move(hashed->out));
}

// Whether what is at `file` (as `sight` found it) is exactly `entry` as this machine checks it
// out: a link entry is a link, or where links are not made, a file holding the target.
bool holds(const Update& update, const Sight& sight, const std::optional<Entry>& entry) {
    if (!entry) return sight.kind == Sight::Kind::Absent;
    if (entry->mode == GITLINK_MODE) return true;  // never checked out here
    const auto blob = update.blobs.find(entry->id);
    if (blob == update.blobs.end()) return false;
    const bool link = entry->mode == SYMLINK_MODE && update.symlinks;
    if (link) return sight.kind == Sight::Kind::Link && blob->second.bytes == sight.bytes;
    if (sight.kind != Sight::Kind::File || sight.size != blob->second.size) return false;
    if (!sight.whole) return sight.bytes == entry->id;  // a large file is known by its id
    const std::optional<std::string>& held = blob->second.bytes;
    return held.has_value() && sight.bytes == *held;
}

// Whether `file` still is what `sight` found, for the check right before a step.
StillAsSeen still_as(const Update& update, const std::string& path, const Sight& sight) {
    return [&update, path, &sight]() -> std::expected<bool, std::error_code> {
        const auto now = sight_of(update.worktree, path, IN_MEMORY_BYTES);
        if (now.kind != sight.kind) return false;
        switch (now.kind) {
            case Sight::Kind::File:
                if (now.size != sight.size || now.whole != sight.whole) return false;
                if (now.whole) return now.bytes == sight.bytes;
                break;
            case Sight::Kind::Link:
                return now.bytes == sight.bytes;
            case Sight::Kind::Directory:
                return now.empty == sight.empty;
            default:
                return true;
        }
        // A large file: its id when it was looked at against its id now. One that cannot be
        // hashed now counts as changed, which keeps it as it is.
        auto now_id = hash_of_file(update, in_worktree(update.worktree, path));
        return now_id && *now_id == sight.bytes;
    };
}

// The entry's content: a small blob from the bytes read already, any other streamed straight
// from git into the file, so that no blob, however large, is ever held whole in memory for it.
Fill fill_with(const Update& update, const Entry& entry, std::optional<GitRunError>& failure) {
    return [&update, &entry, &failure](const fs::path& temp) {
        if (const auto& held = update.blobs.at(entry.id).bytes) {
            auto written = platform::write_file(temp, *held, true);
            if (!written) failure = GitRunError::io_error(written.error());
            return written.has_value();
        }
        auto streamed = git_to_file_in(update.worktree, {"cat-file", "blob", entry.id}, temp,
                                       update.deadline.bound(step_limit()));
        if (!streamed) {
            failure = streamed.error();
            return false;
        }
        if (streamed->code != 0) {
            failure = failure_of(*streamed);
            return false;
        }
        return true;
    };
}

// The agent's bytes, a text both sides changed (or both made, where `from` has none: against
// an empty base), merged into the agent's file if it still holds what was read. False when the
// agent wrote the file meanwhile: it is to be looked at again, and merged anew, unless
// `last_round`, when the agent's file stands and is named.
std::expected<bool, GitRunError> merge_into(Update& update, const std::string& path,
                                            const std::optional<Entry>& from, const Entry& to,
                                            const fs::path& file, const Sight& sight,
                                            bool last_round) {
    const auto small_enough = [&](const Entry& entry) {
        return update.blobs.at(entry.id).size <= TEXT_MERGE_MAX_BYTES;
    };
    std::optional<std::string> agent;
    if (sight.whole) {
        agent = sight.bytes;
    } else if (sight.size <= TEXT_MERGE_MAX_BYTES) {
        if (auto read = platform::read_file(file)) agent = std::move(*read);
    }
    if (!agent || (from && !small_enough(*from)) || !small_enough(to)) {
        update.name(path, TOO_LARGE_KEPT_HERE, true);
        return true;
    }
    const auto blob_text = [&](const Entry& entry) -> std::expected<std::string, GitRunError> {
        if (const auto& held = update.blobs.at(entry.id).bytes) return *held;
        return git_raw_in(update.worktree, {"cat-file", "blob", entry.id},
                          update.deadline.bound(step_limit()));
    };
    auto base = from ? blob_text(*from) : std::expected<std::string, GitRunError>(std::string());
    if (!base) return std::unexpected(base.error());
    auto remote = blob_text(to);
    if (!remote) return std::unexpected(remote.error());
    const auto own = git::worktree_git_dir(update.worktree);
    if (!own) return std::unexpected(GitRunError::non_zero("no git directory\n"));
    auto merged = merge_text(update.worktree, *own / platform::path_from_text(MERGE_SCRATCH_DIR),
                             *base, *remote, *agent, update.deadline);
    if (!merged) return std::unexpected(merged.error());
    const std::optional<TextMerge>& text_merge = *merged;
    if (!text_merge) {
        update.name(path, BINARY_KEPT_HERE, true);
        return true;
    }
    const auto& result = *text_merge;
    // The file must still be what was looked at: a large one by its id at the look, which also
    // catches a write between the look and the read of the agent's bytes.
    if (result.text != *agent) {
        const auto placed = place_file(
            file,
            [&](const fs::path& temp) {
                return platform::write_file(temp, result.text, true).has_value();
            },
            to.mode == EXECUTABLE_MODE, std::nullopt, still_as(update, path, sight));
        // Written over by the agent since it was read: the remote's lines are not in the file
        // yet, and the agent's next commit of it would take them back out. Merged anew.
        if (placed.placed == Placed::Raced && !last_round) return false;
        if (placed.placed != Placed::Done) {
            update.name(path,
                        placed.placed == Placed::Raced ? AGENT_KEPT_WRITING : CANNOT_WRITE_HERE,
                        true);
            return true;
        }
    }
    if (result.remote_lines_dropped) update.name(path, SAME_LINES_KEPT_HERE, true);
    return true;
}

// What one change does to the worktree; the answer is the entry the index takes for the path.
std::expected<std::optional<Entry>, GitRunError> carry_out(Update& update, const Change& change) {
    const auto& worktree = update.worktree;
    const auto file = in_worktree(worktree, change.path);
    // Each round that made room (moved the agent's bytes beside, removed an empty directory)
    // looks again too; none can make room twice for one path unless the agent keeps filling it.
    for (int round = 0; round < RACE_ROUNDS + 2; ++round) {
        const bool last_round = round + 1 >= RACE_ROUNDS;
        auto sight = sight_of(worktree, change.path, IN_MEMORY_BYTES);
        if (sight.kind == Sight::Kind::File && !sight.whole) {
            auto id = hash_of_file(update, file);
            if (!id) return std::unexpected(id.error());
            sight.bytes = *id;  // a large file is known by its id
        }
        if (sight.kind == Sight::Kind::LinkOnTheWay) {
            update.name(change.path, LINK_ON_THE_WAY, change.to.has_value());
            return change.to;
        }
        if ((change.to && change.to->mode == GITLINK_MODE) ||
            (change.from && change.from->mode == GITLINK_MODE && !change.to)) {
            return change.to;  // a submodule is never checked out here
        }
        const auto unchanged = still_as(update, change.path, sight);

        if (!change.to) {
            const bool ours = holds(update, sight, change.from);
            if (sight.kind == Sight::Kind::Absent || sight.kind == Sight::Kind::FileOnTheWay ||
                sight.kind == Sight::Kind::Directory) {
                return change.to;
            }
            if (!ours) {
                update.name(change.path, CHANGED_HERE_DELETED_THERE, false);
                return change.to;
            }
            const auto removed = remove_file_if(worktree, file, unchanged);
            if (removed.placed == Placed::Raced && !last_round) continue;
            if (removed.placed == Placed::Raced) {
                update.name(change.path, AGENT_KEPT_WRITING, false);
            }
            if (removed.placed == Placed::CannotWrite) {
                update.name(change.path, CANNOT_WRITE_HERE, false);
            }
            return change.to;
        }

        // The remote has something here now.
        const Entry& to = *change.to;
        if (sight.kind == Sight::Kind::FileOnTheWay) {
            auto moved = move_aside(worktree, sight.on_the_way, [&](const std::string& name) {
                return update.to_paths.contains(name);
            });
            if (!moved) {
                update.name(change.path, CANNOT_WRITE_HERE, true);
                return change.to;
            }
            update.name(sight.on_the_way, MOVED_ASIDE, false, *moved);
            continue;
        }
        // Only the mode changed (a file made executable): the bytes are there, the mode is not.
        const bool mode_only =
            change.from && change.from->id == to.id && change.from->mode != to.mode;
        if (holds(update, sight, change.to) && !mode_only) return change.to;
        if (sight.kind == Sight::Kind::Directory) {
            if (sight.empty) {
                const auto removed = remove_empty_directory(file);
                if (removed.placed == Placed::CannotWrite) {
                    update.name(change.path, CANNOT_WRITE_HERE, true);
                    return change.to;
                }
                continue;
            }
            auto moved = move_aside(worktree, change.path, [&](const std::string& name) {
                return update.to_paths.contains(name);
            });
            if (!moved) {
                update.name(change.path, CANNOT_WRITE_HERE, true);
                return change.to;
            }
            update.name(change.path, MOVED_ASIDE, false, *moved);
            continue;
        }
        if (holds(update, sight, change.from)) {
            std::optional<GitRunError> fill_failure;
            const bool link = to.mode == SYMLINK_MODE && update.symlinks;
            std::optional<std::string> link_target;
            if (link) link_target = update.blobs.at(to.id).bytes.value_or(std::string());
            const auto placed = place_file(file, fill_with(update, to, fill_failure),
                                           to.mode == EXECUTABLE_MODE, link_target, unchanged);
            if (fill_failure) return std::unexpected(*fill_failure);
            if (placed.placed == Placed::Raced && !last_round) continue;
            if (placed.placed == Placed::Raced) update.name(change.path, AGENT_KEPT_WRITING, true);
            if (placed.placed == Placed::CannotWrite) {
                update.name(change.path, CANNOT_WRITE_HERE, true);
            }
            return change.to;
        }
        // What is here is the agent's, and stays.
        if (sight.kind == Sight::Kind::Absent) {
            update.name(change.path, DELETED_HERE_CHANGED_THERE, true);
        } else if (sight.kind == Sight::Kind::File && is_file_mode(to.mode) &&
                   (!change.from || is_file_mode(change.from->mode))) {
            // A file the agent made where the remote made one too is both sides' addition.
            auto merged = merge_into(update, change.path, change.from, to, file, sight, last_round);
            if (!merged) return std::unexpected(merged.error());
            if (!*merged) continue;
        } else if (change.from) {
            update.name(change.path, NOT_TEXT_KEPT_HERE, true);
        } else {
            update.name(change.path, AGENTS_FILE_KEPT, true);
        }
        return change.to;
    }
    update.name(change.path, AGENT_KEPT_WRITING, true);
    return change.to;
}

// Removals first, the deepest first, so that a directory the new tree puts a file in is empty
// by then; then everything else, a directory's own path before what is below it.
void order_for_steps(std::vector<Change>& changes) {
    const auto depth = [](const std::string& path) {
        return std::count(path.begin(), path.end(), '/');
    };
    std::stable_sort(changes.begin(), changes.end(), [&](const Change& a, const Change& b) {
        const bool a_removes = !a.to;
        const bool b_removes = !b.to;
        if (a_removes != b_removes) return a_removes;
        if (a_removes) return depth(a.path) > depth(b.path);
        return a.path < b.path;
    });
}

// The unmerged paths an older version left that are not among the changes: their committed
// version, as `from` has it.
std::expected<void, GitRunError> restage_unmerged_from(const fs::path& worktree,
                                                       const std::string& from,
                                                       const Deadline& deadline) {
    auto unmerged = unmerged_paths(worktree, deadline);
    if (!unmerged) return std::unexpected(unmerged.error());
    if (unmerged->empty()) return {};
    std::vector<std::string> args{"--literal-pathspecs", "reset", "-q", from, "--"};
    args.insert(args.end(), unmerged->begin(), unmerged->end());
    auto reset = git_exit_in(worktree, std::move(args), deadline.bound(step_limit()));
    if (!reset) return std::unexpected(reset.error());
    return {};
}

std::string folded(std::string_view path) {
    std::string lower(path);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Where the file system takes names without regard to case (core.ignorecase), two paths of the
// tree that differ only in case are one file here, and a checkout would write one over the other:
// a changed path that meets another that way is refused, naming both.
std::expected<void, GitRunError> case_collision(const fs::path& worktree, const std::string& commit,
                                                const std::vector<Change>& changes,
                                                const Deadline& deadline) {
    auto ignorecase = git_exit_in(worktree, {"config", "--bool", "--get", "core.ignorecase"},
                                  deadline.bound(step_limit()));
    if (!ignorecase) return std::unexpected(ignorecase.error());
    if (ignorecase->code != 0 || object_id(ignorecase->out) != "true") return {};
    auto listed = git_raw_in(worktree, {"ls-tree", "-r", "-t", "-z", "--name-only", commit},
                             deadline.bound(step_limit()));
    if (!listed) return std::unexpected(listed.error());
    std::map<std::string, std::set<std::string>> by_folded;
    for (auto& path : split_nul(*listed)) by_folded[folded(path)].insert(std::move(path));
    for (const auto& change : changes) {
        if (!change.to) continue;
        // The path itself and each directory that leads to it.
        std::vector<std::string> names{change.path};
        for (auto slash = change.path.find('/'); slash != std::string::npos;
             slash = change.path.find('/', slash + 1)) {
            names.push_back(change.path.substr(0, slash));
        }
        for (const auto& name : names) {
            for (const auto& other : by_folded[folded(name)]) {
                if (other == name) continue;
                return std::unexpected(GitRunError::refused("'" + name + "' and '" + other +
                                                            "' are one file on this file system"));
            }
        }
    }
    return {};
}

}  // namespace

std::expected<void, GitRunError> bring_worktree_along(const fs::path& worktree,
                                                      const std::string& from,
                                                      const std::string& to,
                                                      const Deadline& deadline,
                                                      std::vector<OneSidedFile>* named) {
    auto changes = changes_between(worktree, from, to, deadline);
    if (!changes) return std::unexpected(changes.error());
    if (changes->empty()) return restage_unmerged_from(worktree, from, deadline);

    Update update{worktree, to, deadline, false, {}, {}, {}};
    update.symlinks = store_makes_links();
    auto blobs = blob_infos(worktree, blob_ids(*changes), deadline);
    if (!blobs) return std::unexpected(blobs.error());
    update.blobs = std::move(*blobs);
    std::vector<std::string> paths;
    for (const auto& change : *changes) {
        paths.push_back(change.path);
        if (change.to) update.to_paths.insert(change.path);
    }
    auto index = read_index_at(worktree, paths, deadline);
    if (!index) return std::unexpected(index.error());

    // A killed update's temporary files lie beside the paths it was writing, which are these.
    std::set<fs::path> dirs;
    for (const auto& path : paths) dirs.insert(in_worktree(worktree, path).parent_path());
    for (const auto& dir : dirs) remove_new_file_leftovers(dir);

    order_for_steps(*changes);
    std::string lines;
    const std::size_t id_length = from.size();
    for (const auto& change : *changes) {
        auto entry = carry_out(update, change);
        if (!entry) return std::unexpected(entry.error());
        const auto at = index->find(change.path);
        const bool unmerged = at != index->end() && at->second.unmerged;
        const std::optional<Entry> staged = at == index->end() ? std::nullopt : at->second.staged;
        if (unmerged) lines += index_info_line(change.path, std::nullopt, id_length);
        if (unmerged || staged != *entry) lines += index_info_line(change.path, *entry, id_length);
    }
    if (auto set = set_index_entries(worktree, lines, deadline); !set) return set;
    // Entries set by hand carry no file times: the refresh records those of the files written,
    // which are older than the index it writes, so git never has to hash them again.
    auto refreshed =
        git_exit_in(worktree, {"update-index", "-q", "--refresh"}, deadline.bound(step_limit()));
    if (!refreshed) return std::unexpected(refreshed.error());
    if (auto restaged = restage_unmerged_from(worktree, from, deadline); !restaged) return restaged;
    if (named) named->insert(named->end(), update.named.begin(), update.named.end());
    return {};
}

std::expected<void, GitRunError> can_check_out(const fs::path& worktree, const std::string& base,
                                               const std::string& commit,
                                               const Deadline& deadline) {
    const auto own = git::worktree_git_dir(worktree);
    if (!own) return std::unexpected(GitRunError::non_zero("no git directory\n"));
    auto changes = changes_between(worktree, base, commit, deadline);
    if (!changes) return std::unexpected(changes.error());
    if (auto collided = case_collision(worktree, commit, *changes, deadline); !collided) {
        return collided;
    }
    std::string lines;
    std::set<std::string> wanted;
    for (const auto& change : *changes) {
        if (!change.to) continue;
        lines += index_info_line(change.path, change.to, change.to->id.size());
        wanted.insert(change.path);
    }
    if (lines.empty()) return {};
    // git's own rules for a path (".git" in any spelling, "..", the names NTFS takes for
    // another) are applied as each entry is put into an index of its own, which touches neither
    // the worktree nor its index; a path git refuses there is left out, with git's word for it.
    const auto scratch = *own / platform::path_from_text(CHECK_SCRATCH_INDEX);
    const git::GitEnv index{{"GIT_INDEX_FILE", platform::path_text_lossy(scratch)}};
    std::error_code ignored;
    fs::remove(scratch, ignored);
    auto put = git_exit_in(worktree, {"update-index", "-z", "--index-info"},
                           deadline.bound(step_limit()), lines, index);
    // git names each path it leaves out ("Ignoring path ..."): where it said nothing, it took
    // them all, and only what it said is looked into.
    GitAnswer listed = std::unexpected(GitRunError::timeout());
    const bool said_something = put && !put->err.empty();
    if (put && put->code == 0 && said_something) {
        listed = git_exit_in(worktree, {"ls-files", "-z"}, deadline.bound(step_limit()),
                             std::nullopt, index);
    }
    fs::remove(scratch, ignored);
    if (!put) return std::unexpected(put.error());
    if (put->code != 0) return std::unexpected(failure_of(*put));
    if (!said_something) return {};
    if (!listed) return std::unexpected(listed.error());
    if (listed->code != 0) return std::unexpected(failure_of(*listed));
    for (const auto& path : split_nul(listed->out)) wanted.erase(path);
    if (wanted.empty()) return {};
    // git says which path it ignored, and why it did is the path itself.
    std::string said = put->err;
    if (said.empty()) said = "cannot check out " + *wanted.begin() + "\n";
    return std::unexpected(GitRunError::non_zero(said));
}

}  // namespace vell::sync
