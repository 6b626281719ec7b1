#include "common/sync/replay.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/git/worktree_dirs.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/scratch_files.hpp"
#include "common/sync/text_merge.hpp"
#include "common/sync/tree_files.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;
using git::GitRunError;

constexpr char BASE_STAGE = '1';
constexpr char REMOTE_STAGE = '2';  // "ours": the side replayed onto
constexpr char AGENT_STAGE = '3';   // "theirs": the commit being replayed

struct Commit {
    std::string tree;
    std::vector<std::string> parents;
    git::GitEnv author;   // GIT_AUTHOR_NAME, _EMAIL, _DATE
    std::string message;  // exactly as stored
};

// "Name <mail> 1700000000 +0100" -> the three author variables.
git::GitEnv author_env(std::string_view ident) {
    const auto open = ident.find(" <");
    const auto close = ident.rfind("> ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return {};
    }
    return {{"GIT_AUTHOR_NAME", std::string(ident.substr(0, open))},
            {"GIT_AUTHOR_EMAIL", std::string(ident.substr(open + 2, close - open - 2))},
            {"GIT_AUTHOR_DATE", std::string(ident.substr(close + 2))}};
}

std::expected<Commit, GitRunError> read_commit(const fs::path& worktree, const std::string& id,
                                               const Deadline& deadline) {
    auto raw = git_raw_in(worktree, {"cat-file", "commit", id}, deadline.bound(step_limit()));
    if (!raw) return std::unexpected(raw.error());
    std::string_view text = *raw;
    const auto split = text.find("\n\n");
    Commit commit;
    std::string_view headers = text.substr(0, split);
    if (split != std::string_view::npos) commit.message = std::string(text.substr(split + 2));
    while (!headers.empty()) {
        const auto end = headers.find('\n');
        const auto line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
        if (line.starts_with("tree ")) commit.tree = std::string(line.substr(5));
        if (line.starts_with("parent ")) commit.parents.emplace_back(line.substr(7));
        if (line.starts_with("author ")) commit.author = author_env(line.substr(7));
    }
    if (commit.tree.empty()) return std::unexpected(GitRunError::non_zero("no tree in " + id));
    return commit;
}

std::expected<std::string, GitRunError> tree_of(const fs::path& worktree, const std::string& id,
                                                const Deadline& deadline) {
    return git_in(worktree, {"rev-parse", "--verify", id + "^{tree}"},
                  deadline.bound(step_limit()));
}

// The tree with nothing in it: the base of a commit without parents.
std::expected<std::string, GitRunError> empty_tree(const fs::path& worktree,
                                                   const Deadline& deadline) {
    auto made = git_exit_in(worktree, {"hash-object", "-w", "-t", "tree", "--stdin"},
                            deadline.bound(step_limit()), std::string_view());
    if (!made) return std::unexpected(made.error());
    if (made->code != 0) return std::unexpected(failure_of(*made));
    return object_id(std::move(made->out));
}

// A commit of `tree` with the given parents and message, made by the store.
std::expected<std::string, GitRunError> make_commit(
    const fs::path& worktree, const std::string& tree, const std::vector<std::string>& parents,
    std::string_view message, const git::GitEnv& author, const Deadline& deadline) {
    std::vector<std::string> args{"commit-tree", tree};
    for (const auto& parent : parents) args.insert(args.end(), {"-p", parent});
    args.insert(args.end(), {"-F", "-"});
    auto made = git_exit_in(worktree, as_store(std::move(args)), deadline.bound(step_limit()),
                            message, author);
    if (!made) return std::unexpected(made.error());
    if (made->code != 0) return std::unexpected(failure_of(*made));
    return object_id(std::move(made->out));
}

// The merge of three trees as git's merge machinery sees it: two commits on one common base
// whose tree is `base`, made only for the merge and never referenced.
struct TreeMerge {
    std::string tree;
    // Conflicted paths: stage ('1' base, '2' remote, '3' agent) -> entry.
    std::map<std::string, std::map<char, Entry>> conflicts;
    std::string remote_side;  // the commit merged as the remote's side
    std::string agent_side;   // and as the agent's
    bool clean = false;       // nothing conflicted
};

// The merge of two commits, as git's merge machinery sees it: `ours` the remote's side, `theirs`
// the agent's, merged on their own merge base.
std::expected<TreeMerge, GitRunError> merge_commits(const fs::path& worktree,
                                                    const std::string& ours,
                                                    const std::string& theirs,
                                                    const Deadline& deadline);

std::expected<TreeMerge, GitRunError> merge_trees(const fs::path& worktree, const std::string& base,
                                                  const std::string& remote,
                                                  const std::string& agent,
                                                  const Deadline& deadline) {
    auto root = make_commit(worktree, base, {}, "base\n", {}, deadline);
    if (!root) return std::unexpected(root.error());
    auto ours = make_commit(worktree, remote, {*root}, "remote\n", {}, deadline);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = make_commit(worktree, agent, {*root}, "agent\n", {}, deadline);
    if (!theirs) return std::unexpected(theirs.error());
    return merge_commits(worktree, *ours, *theirs, deadline);
}

std::expected<TreeMerge, GitRunError> merge_commits(const fs::path& worktree,
                                                    const std::string& ours,
                                                    const std::string& theirs,
                                                    const Deadline& deadline) {
    auto merged = git_exit_in(worktree,
                              {"-c", "merge.renames=false", "merge-tree", "--write-tree",
                               "--no-messages", "-z", ours, theirs},
                              deadline.bound(step_limit()));
    if (!merged) return std::unexpected(merged.error());
    if (merged->code != 0 && merged->code != 1) return std::unexpected(failure_of(*merged));
    auto parts = split_nul(merged->out);
    if (parts.empty()) return std::unexpected(GitRunError::non_zero("merge-tree gave no tree"));
    TreeMerge result{parts.front(), {}, ours, theirs, merged->code == 0};
    // "<mode> <id> <stage>\t<path>" per conflicted stage.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (auto staged = parse_index_line(parts[i])) {
            result.conflicts[staged->path][staged->stage] = staged->entry;
        }
    }
    return result;
}

std::optional<fs::path> scratch_dir(const fs::path& worktree) {
    auto dir = git::worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / platform::path_from_text(REPLAY_SCRATCH_DIR);
}

GitRunError no_git_dir() {
    return GitRunError::non_zero("no git directory of the worktree\n");
}

// How one conflicted path is settled: the entry it gets (nothing: deleted), and, where the other
// side's version is not in it, what to tell the user.
struct Settled {
    std::optional<Entry> entry;
    std::optional<OneSidedFile> one_sided;
};

Settled agents_side(const std::string& path, const std::optional<Entry>& entry,
                    std::string_view what, std::optional<std::string> other) {
    return {entry, OneSidedFile{path, std::string(what), std::move(other), std::nullopt}};
}

// A file both sides changed, merged by the one text merge of the sync layer. A side too large
// to merge is never read whole; it and a binary side leave the agent's version.
std::expected<Settled, GitRunError> merge_contents(const fs::path& worktree,
                                                   const std::string& path,
                                                   const std::map<char, Entry>& stages,
                                                   const std::string& tip,
                                                   const Deadline& deadline) {
    const Entry& agent = stages.at(AGENT_STAGE);
    const Entry& remote = stages.at(REMOTE_STAGE);
    const auto base = stages.find(BASE_STAGE);
    // A base that was no file (a link, a submodule) shares no lines with a file: both added.
    const bool base_is_file = base != stages.end() && is_file_mode(base->second.mode);
    std::set<std::string> ids{agent.id, remote.id};
    if (base_is_file) ids.insert(base->second.id);
    auto sizes = blob_sizes(worktree, ids, deadline);
    if (!sizes) return std::unexpected(sizes.error());
    for (const auto& [id, size] : *sizes) {
        if (size > TEXT_MERGE_MAX_BYTES) return agents_side(path, agent, TOO_LARGE_KEPT_HERE, tip);
    }
    auto blobs = read_blobs(worktree, ids, deadline);
    if (!blobs) return std::unexpected(blobs.error());
    for (const auto& id : ids) {
        if (!blobs->contains(id))
            return std::unexpected(GitRunError::non_zero("no blob " + id + "\n"));
    }
    const auto scratch = scratch_dir(worktree);
    if (!scratch) return std::unexpected(no_git_dir());
    auto merged = merge_text(worktree, *scratch, base_is_file ? blobs->at(base->second.id) : "",
                             blobs->at(remote.id), blobs->at(agent.id), deadline);
    if (!merged) return std::unexpected(merged.error());
    const std::optional<TextMerge>& text_merge = *merged;
    if (!text_merge) return agents_side(path, agent, BINARY_KEPT_HERE, tip);
    const TextMerge& result = *text_merge;
    auto written = git_exit_in(worktree, {"hash-object", "-w", "--stdin"},
                               deadline.bound(step_limit()), result.text);
    if (!written) return std::unexpected(written.error());
    if (written->code != 0) return std::unexpected(failure_of(*written));
    const Entry entry{agent.mode, object_id(std::move(written->out))};
    if (result.remote_lines_dropped) {
        return agents_side(path, entry, SAME_LINES_KEPT_HERE, tip);
    }
    return Settled{entry, std::nullopt};
}

// One conflicted path: both sides' text merged where both are files, else the agent's side.
// `tip` is the commit replayed onto, which holds the remote's version.
std::expected<Settled, GitRunError> settle_path(const fs::path& worktree, const std::string& path,
                                                const std::map<char, Entry>& stages,
                                                const std::string& tip, const Deadline& deadline) {
    const auto agent = stages.find(AGENT_STAGE);
    const auto remote = stages.find(REMOTE_STAGE);
    if (agent == stages.end()) {
        if (remote == stages.end()) return Settled{};
        return agents_side(path, std::nullopt, DELETED_HERE_CHANGED_THERE, tip);
    }
    if (remote == stages.end()) {
        // The remote's side is the deletion: no version of it to show.
        return agents_side(path, agent->second, CHANGED_HERE_DELETED_THERE, std::nullopt);
    }
    if (is_file_mode(agent->second.mode) && is_file_mode(remote->second.mode)) {
        return merge_contents(worktree, path, stages, tip, deadline);
    }
    return agents_side(path, agent->second, NOT_TEXT_KEPT_HERE, tip);
}

GitRunError unsettled(const std::string& path) {
    return GitRunError::refused("a file and a directory meet at " + path);
}

// Where a file and a directory meet at a path, git keeps the directory there and moves the file
// to "<path>~<commit>" (with "_<n>" when that is taken), named after the side's commit that was
// made only for the merge: that name must never reach the agent's tree.
struct MovedAside {
    std::string path;   // where git put the file
    std::string place;  // the path the file had
    bool remote;        // the remote's file, the agent's directory at `place`; else the reverse
};

std::optional<MovedAside> moved_aside(const std::string& path, const TreeMerge& merge) {
    const auto name_at = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    for (const auto* side : {&merge.remote_side, &merge.agent_side}) {
        const auto mark = path.rfind("~" + *side);
        if (mark == std::string::npos || mark <= name_at) continue;
        const std::string_view rest = std::string_view(path).substr(mark + 1 + side->size());
        const bool counted = rest.size() > 1 && rest.front() == '_' &&
                             rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
        if (!rest.empty() && !counted) continue;
        return MovedAside{path, path.substr(0, mark), side == &merge.remote_side};
    }
    return std::nullopt;
}

bool is_directory(const std::map<std::string, Entry>& tree, const std::string& name) {
    const auto inside = tree.lower_bound(name + "/");
    return inside != tree.end() && inside->first.starts_with(name + "/");
}

// True when `name` is a path of `tree` or a directory of one.
bool taken(const std::map<std::string, Entry>& tree, const std::string& name) {
    return tree.contains(name) || is_directory(tree, name);
}

// "<place>.from-<commit's short id>", with "-2", "-3", ... while that name is taken.
std::string beside_name(const std::map<std::string, Entry>& tree, const std::string& place,
                        const std::string& commit) {
    const std::string stem =
        place + std::string(KEPT_BESIDE_MARK) + commit.substr(0, KEPT_BESIDE_ID_DIGITS);
    if (!taken(tree, stem)) return stem;
    for (int counter = 2;; ++counter) {
        auto name = stem + "-" + std::to_string(counter);
        if (!taken(tree, name)) return name;
    }
}

// A file and a directory met at `moved.place`: the remote's side stands there, and the agent's
// (its file, or every file of its directory) goes beside it, each reported where it went.
void keep_beside(std::map<std::string, Entry>& tree, const MovedAside& moved,
                 const std::string& agent_commit, std::map<std::string, OneSidedFile>& reports) {
    const auto kept = [&](const std::string& path, const std::string& as) {
        reports[path] =
            OneSidedFile{path, std::string(FILE_AND_DIRECTORY_KEPT_BESIDE), agent_commit, as};
    };
    const auto found = tree.find(moved.path);
    if (found == tree.end()) return;  // moved with a directory already: the last check names it
    const Entry file = found->second;
    tree.erase(found);
    const auto beside = beside_name(tree, moved.place, agent_commit);
    if (!moved.remote) {
        tree[beside] = file;
        kept(moved.place, beside);
        return;
    }
    // The remote had a file here, so all that is inside the directory is the agent's.
    const std::string inside = moved.place + "/";
    std::vector<std::pair<std::string, Entry>> agents;
    for (auto it = tree.lower_bound(inside); it != tree.end() && it->first.starts_with(inside);) {
        const auto as = beside + it->first.substr(moved.place.size());
        kept(it->first, as);
        agents.emplace_back(as, std::move(it->second));
        it = tree.erase(it);
    }
    for (auto& [path, entry] : agents) tree[path] = std::move(entry);
    tree[moved.place] = file;
}

// The stages of a path whose sides git recorded apart: each moved file is its own side's version,
// what stayed at `place` is the other side's, and the base is in either one's stages.
std::map<char, Entry> sides_of(const std::map<std::string, Entry>& merged, const TreeMerge& merge,
                               const std::string& place, const std::vector<MovedAside>& files) {
    std::map<char, Entry> stages;
    const auto base_of = [&](const std::string& path) {
        const auto conflict = merge.conflicts.find(path);
        if (conflict == merge.conflicts.end()) return;
        if (const auto base = conflict->second.find(BASE_STAGE); base != conflict->second.end()) {
            stages.emplace(BASE_STAGE, base->second);
        }
    };
    for (const auto& file : files) {
        stages[file.remote ? REMOTE_STAGE : AGENT_STAGE] = merged.at(file.path);
        base_of(file.path);
    }
    if (const auto stayed = merged.find(place); stayed != merged.end() && files.size() == 1) {
        stages[files.front().remote ? AGENT_STAGE : REMOTE_STAGE] = stayed->second;
        base_of(place);
    }
    return stages;
}

// The merged tree with every conflicted path settled (settle_path), and every file git moved
// aside kept as keep_beside says where it met a directory, or settled with the path it had, built
// in a scratch index so that the worktree's own index is never touched; what was settled to one
// side is added to `one_sided`.
std::expected<std::string, GitRunError> settled_tree(
    const fs::path& worktree, const TreeMerge& merge, const std::string& agent_commit,
    const std::string& tip, const Deadline& deadline, std::vector<OneSidedFile>& one_sided) {
    auto listed = entries_of(worktree, merge.tree, deadline);
    if (!listed) return std::unexpected(listed.error());
    std::map<std::string, Entry> merged;
    for (auto& change : *listed) {
        if (change.to) merged.emplace(std::move(change.path), std::move(*change.to));
    }
    std::map<std::string, Entry> tree = merged;
    std::map<std::string, OneSidedFile> reports;
    std::map<std::string, std::vector<MovedAside>> moved;  // by the path the files had
    // Their stages show each side apart, so they are settled below, by the path the files had.
    std::set<std::string> settled_with_place;
    for (const auto& [path, entry] : merged) {
        if (auto file = moved_aside(path, merge)) {
            settled_with_place.insert(path);
            moved[file->place].push_back(std::move(*file));
        }
    }
    std::vector<std::string> remotes_directories;  // where the agent's file was moved aside
    for (const auto& [place, files] : moved) {
        if (!is_directory(merged, place)) {
            settled_with_place.insert(place);
        } else if (std::ranges::any_of(files, [](const auto& file) { return !file.remote; })) {
            remotes_directories.push_back(place + "/");
        }
    }
    // The agent deleted what is in a directory it turned into a file: the remote's changes in
    // it stand with the directory, as git left them, instead of the agent's deletion.
    const auto in_remotes_directory = [&](const std::string& path) {
        return std::ranges::any_of(remotes_directories,
                                   [&](const auto& inside) { return path.starts_with(inside); });
    };
    for (const auto& [path, stages] : merge.conflicts) {
        if (settled_with_place.contains(path)) continue;
        if (!stages.contains(AGENT_STAGE) && in_remotes_directory(path)) continue;
        auto settled = settle_path(worktree, path, stages, tip, deadline);
        if (!settled) return std::unexpected(settled.error());
        auto& outcome = *settled;
        if (outcome.one_sided) reports[path] = std::move(*outcome.one_sided);
        if (outcome.entry) {
            tree[path] = std::move(*outcome.entry);
        } else {
            tree.erase(path);
        }
    }
    for (const auto& [place, files] : moved) {
        if (is_directory(merged, place)) {
            for (const auto& file : files) keep_beside(tree, file, agent_commit, reports);
            continue;
        }
        // No directory: the two sides had things of different types here (a link, a file),
        // and git moved one or both aside. Settled as any path both changed.
        auto stages = sides_of(merged, merge, place, files);
        for (const auto& file : files) tree.erase(file.path);
        auto settled = settle_path(worktree, place, stages, tip, deadline);
        if (!settled) return std::unexpected(settled.error());
        auto& outcome = *settled;
        if (outcome.one_sided) reports[place] = std::move(*outcome.one_sided);
        if (outcome.entry) {
            tree[place] = std::move(*outcome.entry);
        } else {
            tree.erase(place);
        }
    }
    for (const auto& [path, entry] : tree) {
        if (auto left = moved_aside(path, merge)) return std::unexpected(unsettled(left->place));
    }
    for (auto& [path, report] : reports) one_sided.push_back(std::move(report));

    // Removals first: a path that turns from a directory into a file (or back) is free by then.
    const std::string zero(merge.tree.size(), '0');
    std::string entries;
    for (const auto& [path, entry] : merged) {
        if (!tree.contains(path)) entries += "0 " + zero + "\t" + path + '\0';
    }
    for (const auto& [path, entry] : tree) {
        const auto was = merged.find(path);
        if (was == merged.end() || was->second != entry) {
            entries += entry.mode + " " + entry.id + "\t" + path + '\0';
        }
    }
    const auto scratch = scratch_dir(worktree);
    if (!scratch) return std::unexpected(no_git_dir());
    std::error_code error;
    fs::create_directories(*scratch, error);
    const git::GitEnv index{{"GIT_INDEX_FILE", platform::path_text_lossy(*scratch / "index")}};
    auto read = git_exit_in(worktree, {"read-tree", merge.tree}, deadline.bound(step_limit()),
                            std::nullopt, index);
    if (!read) return std::unexpected(read.error());
    if (read->code != 0) return std::unexpected(failure_of(*read));
    auto updated = git_exit_in(worktree, {"update-index", "-z", "--index-info"},
                               deadline.bound(step_limit()), entries, index);
    if (!updated) return std::unexpected(updated.error());
    if (updated->code != 0) return std::unexpected(failure_of(*updated));
    auto written =
        git_exit_in(worktree, {"write-tree"}, deadline.bound(step_limit()), std::nullopt, index);
    if (!written) return std::unexpected(written.error());
    if (written->code != 0) return std::unexpected(failure_of(*written));
    return object_id(std::move(written->out));
}

// A path settled again by a later commit keeps its first report: that one names the commit
// holding the remote's own version, before any of the agent's commits was replayed onto it.
// Bytes kept beside their place by another commit are another file, and reported too.
void add_once(std::vector<OneSidedFile>& reported, OneSidedFile file) {
    const auto same = [&](const OneSidedFile& known) {
        return known.path == file.path && known.kept_as == file.kept_as;
    };
    if (std::ranges::none_of(reported, same)) reported.push_back(std::move(file));
}

}  // namespace

std::expected<std::vector<std::string>, GitRunError> commits_to_replay(
    const fs::path& worktree, const std::string& tip, const std::vector<std::string>& excluded,
    const Deadline& deadline) {
    std::vector<std::string> args{"rev-list", "--reverse", "--topo-order", "--no-merges", tip};
    for (const auto& id : excluded) args.push_back("^" + id);
    auto listed = git_raw_in(worktree, std::move(args), deadline.bound(step_limit()));
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> commits;
    for (const auto line : platform::split_lines(*listed, platform::CarriageReturn::Dropped)) {
        if (!line.empty()) commits.emplace_back(line);
    }
    return commits;
}

std::expected<std::string, GitRunError> replay_commits(const fs::path& worktree,
                                                       const std::vector<std::string>& commits,
                                                       const std::string& onto,
                                                       const Deadline& deadline,
                                                       std::vector<OneSidedFile>* one_sided,
                                                       const std::optional<std::string>& base) {
    std::vector<OneSidedFile> reported;
    std::string tip = onto;
    auto tip_tree = tree_of(worktree, onto, deadline);
    if (!tip_tree) return std::unexpected(tip_tree.error());
    for (const auto& id : commits) {
        auto commit = read_commit(worktree, id, deadline);
        if (!commit) return std::unexpected(commit.error());
        if (!commit->parents.empty() && commit->parents.front() == tip) {
            // Already on top of the tip: the commit itself stays.
            tip = id;
            *tip_tree = commit->tree;
            continue;
        }
        auto base_tree = commit->parents.empty()
                             ? empty_tree(worktree, deadline)
                             : tree_of(worktree, commit->parents.front(), deadline);
        if (!base_tree) return std::unexpected(base_tree.error());
        std::string result;
        std::vector<OneSidedFile> settled_here;
        if (commit->tree == *base_tree || commit->tree == *tip_tree) {
            continue;  // changes nothing on top of the tip
        }
        if (*base_tree == *tip_tree) {
            result = commit->tree;
        } else {
            // On the tip as given, a commit whose parent is the base the caller found merges as
            // it stands: their merge base is that parent, and no stand-in commits are needed.
            const bool as_it_stands =
                base && tip == onto && !commit->parents.empty() && commit->parents.front() == *base;
            auto merge = as_it_stands
                             ? merge_commits(worktree, tip, id, deadline)
                             : merge_trees(worktree, *base_tree, *tip_tree, commit->tree, deadline);
            if (!merge) return std::unexpected(merge.error());
            if (merge->clean) {
                result = merge->tree;
            } else {
                auto settled = settled_tree(worktree, *merge, id, tip, deadline, settled_here);
                if (!settled) return std::unexpected(settled.error());
                result = std::move(*settled);
            }
        }
        // Became empty: every path holds the remote's version, so nothing was settled away.
        if (result == *tip_tree) continue;
        auto made = make_commit(worktree, result, {tip}, commit->message, commit->author, deadline);
        if (!made) return std::unexpected(made.error());
        for (auto& file : settled_here) add_once(reported, std::move(file));
        tip = std::move(*made);
        *tip_tree = result;
    }
    if (auto scratch = scratch_dir(worktree)) {
        std::error_code ignored;
        fs::remove_all(*scratch, ignored);
    }
    if (one_sided) std::ranges::move(reported, std::back_inserter(*one_sided));
    return tip;
}

}  // namespace vell::sync
