#include "common/tracked/payload_commit.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/git_runner.hpp"
#include "common/git/provenance.hpp"
#include "common/git/quoting.hpp"
#include "common/git/worktree_dirs.hpp"
#include "common/git/worktree_guard.hpp"
#include "common/sync/cycle_journal.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/stale_lock.hpp"
#include "common/tracked/store_notes.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/utf8.hpp"

namespace vell::tracked {

using namespace vell::git;

namespace {

// Every file name is read by git as a literal path: without this, ":/" or "*" would stage
// files the caller never named.
constexpr std::string_view LITERAL_PATHSPECS = "--literal-pathspecs";

// The copy of the index a commit is made on, in the worktree's own git directory.
constexpr std::string_view SCRATCH_INDEX_NAME = "vell-commit.index";

// Bytes of regular files at `path`, everything below a directory included, links not followed;
// whatever cannot be read counts as nothing (git will report it).
std::uint64_t staged_bytes(const std::filesystem::path& path) {
    const auto own = platform::symlink_metadata(path);
    if (!own) return 0;
    if (own->kind == platform::FileKind::Regular) return own->size;
    if (own->kind != platform::FileKind::Directory) return 0;
    std::uint64_t total = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(path, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && walk != end;
         walk.increment(error)) {
        const auto entry = platform::symlink_metadata(walk->path());
        if (entry && entry->kind == platform::FileKind::Regular) total += entry->size;
    }
    return total;
}

// The size of the worktree's index file: what every git run of a commit reads and writes. No
// index yet (a fresh worktree) or none to be found is no growth.
std::uint64_t index_size(const std::filesystem::path& worktree) {
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return 0;
    const auto index = platform::metadata(*git_dir / "index");
    return index ? index->size : 0;
}

// One git run that may take the worktree's index lock. When git is killed at its limit, or
// because the process was interrupted, after taking the lock, the lock outlives it and would
// fail every later commit of this agent for a minute: a lock that was not there when this git
// started, and is still empty after the git was killed and reaped, can only be that git's own
// leftover (another git taking the lock while ours ran would have made ours fail at once; the
// worktree's own writers are kept out by its lock, which the commit holds).
std::expected<std::string, GitRunError> run_locking_git(const std::filesystem::path& worktree,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::nanoseconds limit) {
    const auto lock = index_lock_path(worktree);
    const bool lock_was_free = lock && !platform::symlink_metadata(*lock);
    // Interrupted already, the process starts no git: a lock found afterwards is not ours.
    const bool may_start = !platform::interruption();
    auto ran = run_git(args, std::nullopt, limit);
    if (!ran && lock_was_free) {
        if (ran.error().kind == GitRunError::Kind::Timeout) {
            remove_lock_of_killed_git(*lock, KilledBy::Limit);
        } else if (ran.error().kind == GitRunError::Kind::Interrupted && may_start) {
            remove_lock_of_killed_git(*lock, KilledBy::Interruption);
        }
    }
    return ran;
}

// What the named files are compared with and the commit will follow: HEAD's commit, or on a
// branch that has no commit yet, nothing and the empty tree (asked of git, whose object format
// decides its name).
struct CommitBase {
    std::optional<std::string> commit;
    std::string tree_ish;
};

// HEAD's commit; nothing on a branch that has none yet.
std::expected<std::optional<std::string>, GitRunError> head_commit(const std::string& worktree_text,
                                                                   std::chrono::nanoseconds limit) {
    auto head =
        run_git_exit({"-C", worktree_text, "rev-parse", "--verify", "--quiet", "HEAD^{commit}"},
                     std::nullopt, limit);
    if (!head) return std::unexpected(head.error());
    if (head->code == 0) return std::string(platform::trim_unicode_whitespace(head->out));
    if (head->code != 1) return std::unexpected(head->as_failure());
    return std::nullopt;
}

std::expected<CommitBase, GitRunError> commit_base(const std::string& worktree_text,
                                                   std::chrono::nanoseconds limit) {
    auto head = head_commit(worktree_text, limit);
    if (!head) return std::unexpected(head.error());
    if (const auto& commit = *head; commit.has_value()) return CommitBase{commit, *commit};
    auto empty = run_git({"-C", worktree_text, "hash-object", "-t", "tree", "--stdin"}, "", limit);
    if (!empty) return std::unexpected(empty.error());
    return CommitBase{std::nullopt, std::move(*empty)};
}

// Whether what the index holds for `file` (a file or a directory) differs from `base`.
std::expected<bool, GitRunError> staged_change(const std::string& worktree_text,
                                               const std::string& base, const std::string& file,
                                               std::chrono::nanoseconds limit) {
    auto compared = run_git_exit({"-C", worktree_text, std::string(LITERAL_PATHSPECS), "diff-index",
                                  "--cached", "--quiet", base, std::string(END_OF_OPTIONS), file},
                                 std::nullopt, limit);
    if (!compared) return std::unexpected(compared.error());
    if (compared->code == 0) return false;
    if (compared->code == 1) return true;
    return std::unexpected(compared->as_failure());
}

// Runs the commit on a copy of the worktree's index. "commit --only" writes the new index into
// the index's lock at once and holds it to the end: killed at its limit, it would leave a lock
// that is not empty, which no rule may take for a dead git's, failing every later commit of the
// agent. On the copy only the copy's lock is left behind, which nobody else uses and the next
// commit clears. The worktree's own index already holds what the commit takes: the files were
// staged there just before. Killed, the commit also leaves the locks it took as it moved the
// branch: its temporary index ("next-index-<pid>.lock"), HEAD's lock in the worktree's git
// directory and the branch's in the shared one. One of these that was not there before it
// started is that git's: no other git of ours works on this worktree or its branch while the
// commit holds the worktree's change lock, and left behind they fail every later commit. Should
// vell die with its git, the change lock's marker says the branch's lock is theirs.
std::expected<void, GitRunError> commit_on_scratch_index(const std::filesystem::path& worktree,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::nanoseconds limit) {
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) {
        return std::unexpected(
            GitRunError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    const auto scratch = *git_dir / SCRATCH_INDEX_NAME;
    auto scratch_lock = scratch;
    scratch_lock += ".lock";
    std::error_code ignored;
    std::filesystem::remove(scratch_lock, ignored);
    const auto index = platform::read_file(*git_dir / "index");
    if (!index) return std::unexpected(GitRunError::io_error(index.error()));
    if (auto copied = platform::write_file(scratch, *index); !copied) {
        return std::unexpected(GitRunError::io_error(copied.error()));
    }

    auto ran = git::run_branch_move(worktree, [&] {
        const git::BranchMoveNote note(worktree);
        return run_git_exit(args, std::nullopt, limit,
                            {{"GIT_INDEX_FILE", platform::path_text_lossy(scratch)}});
    });
    // The copy has served its one commit; one left by a failed removal is overwritten next time.
    std::filesystem::remove(scratch, ignored);
    if (!ran) return std::unexpected(ran.error());
    if (ran->code != 0) return std::unexpected(ran->as_failure());
    return {};
}

// The entries `listing` names, each as its mode, object and path: "ls-tree -r -z" output when
// `from_tree`, else "ls-files --stage -z" output, whose entries count only at stage 0 (an entry
// in conflict is nothing a commit could hold). Sorted, as the two list in different orders.
std::optional<std::vector<std::string>> listed_entries(std::string_view listing, bool from_tree) {
    std::vector<std::string> entries;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        const auto record = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        const auto tab = record.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        const auto fields = record.substr(0, tab);
        const auto first = fields.find(' ');
        const auto second = fields.find(' ', first == std::string_view::npos ? first : first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        const auto mode = fields.substr(0, first);
        const auto middle = fields.substr(first + 1, second - first - 1);
        const auto last = fields.substr(second + 1);
        if (!from_tree && last != "0") return std::nullopt;
        const auto object = from_tree ? last : middle;
        entries.push_back(std::string(mode) + ' ' + std::string(object) + '\t' +
                          std::string(record.substr(tab + 1)));
    }
    std::ranges::sort(entries);
    return entries;
}

// Where a commit killed at its limit left the branch. git writes the commit and moves the branch
// first and only then lets go of its index and locks, so under load the limit can end a commit
// that stands.
enum class Landing {
    Landed,     // the commit stands: it is a commit like any other
    Unmoved,    // HEAD is where it was: the commit never happened
    Elsewhere,  // HEAD moved to a commit that is not this one
};

// It is this commit when HEAD is a new commit whose only parent is `base` (none on a branch that
// had no commit), whose message is `full_message` as git keeps a message given with "-m" (its
// last line ended by a line break), and whose tree holds for the `changed` names exactly what the
// worktree's index staged for them (a removed file in neither). Nobody else can have made it: no
// git of ours moves the branch while the commit holds the worktree's change lock. The worktree's
// own index is read after the kill: the commit worked on the copy, so it holds what was staged.
std::expected<Landing, GitRunError> commit_landed(const std::string& worktree_text,
                                                  const CommitBase& base,
                                                  std::string_view full_message,
                                                  const std::vector<std::string>& changed,
                                                  std::chrono::nanoseconds limit) {
    auto found = head_commit(worktree_text, limit);
    if (!found) return std::unexpected(found.error());
    const std::optional<std::string>& now = *found;
    if (now == base.commit) return Landing::Unmoved;
    if (!now) return Landing::Elsewhere;
    const std::string& head = *now;

    auto object =
        run_git_raw({"-C", worktree_text, "cat-file", "commit", head}, std::nullopt, limit);
    if (!object) return std::unexpected(object.error());
    const auto headers_end = object->find("\n\n");
    if (headers_end == std::string::npos) return Landing::Elsewhere;
    std::vector<std::string_view> parents;
    std::string_view headers = std::string_view(*object).substr(0, headers_end + 1);
    while (!headers.empty()) {
        const auto line = headers.substr(0, headers.find('\n'));
        headers.remove_prefix(std::min(headers.size(), line.size() + 1));
        constexpr std::string_view PARENT = "parent ";
        if (line.starts_with(PARENT)) parents.push_back(line.substr(PARENT.size()));
    }
    const bool parent_is_base =
        base.commit ? parents.size() == 1 && parents.front() == *base.commit : parents.empty();
    if (!parent_is_base) return Landing::Elsewhere;
    std::string kept_message(full_message);
    if (!kept_message.empty() && !kept_message.ends_with('\n')) kept_message += '\n';
    if (std::string_view(*object).substr(headers_end + 2) != kept_message) {
        return Landing::Elsewhere;
    }

    const auto naming_changed = [&](std::vector<std::string> args) {
        args.emplace_back(END_OF_OPTIONS);
        args.insert(args.end(), changed.begin(), changed.end());
        return args;
    };
    auto committed =
        run_git_raw(naming_changed({"-C", worktree_text, std::string(LITERAL_PATHSPECS), "ls-tree",
                                    "-r", "-z", head}),
                    std::nullopt, limit);
    if (!committed) return std::unexpected(committed.error());
    auto staged = run_git_raw(naming_changed({"-C", worktree_text, std::string(LITERAL_PATHSPECS),
                                              "ls-files", "--stage", "-z"}),
                              std::nullopt, limit);
    if (!staged) return std::unexpected(staged.error());
    const auto in_commit = listed_entries(*committed, true);
    const bool holds_staged = in_commit && in_commit == listed_entries(*staged, false);
    return holds_staged ? Landing::Landed : Landing::Elsewhere;
}

// The message, an empty line, the stamp. git keeps the message byte for byte (the commit runs
// with "--cleanup=verbatim"), so the joining does what its default clean-up did for a message
// given on the command line and nothing more: the message's own final line breaks make no
// second empty line, and an empty message leaves the stamp alone.
std::string with_stamp(std::string_view message, const std::string& stamp) {
    while (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
    if (message.empty()) return stamp;
    return std::string(message) + "\n\n" + stamp;
}

// `base` and `per_mib` for every whole MiB of `bytes`, at most STAGED_LIMIT_MAX.
std::chrono::nanoseconds grown_by_size(std::chrono::nanoseconds base, std::uint64_t bytes,
                                       std::chrono::milliseconds per_mib) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    const std::uint64_t whole = bytes / MIB;
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(STAGED_LIMIT_MAX);
    if (base >= room) return base;
    const auto steps_left = static_cast<std::uint64_t>((room - base) / per_mib);
    if (whole >= steps_left) return room;
    return base + per_mib * static_cast<std::int64_t>(whole);
}

}  // namespace

std::chrono::nanoseconds staged_limit(std::chrono::nanoseconds base, std::uint64_t bytes) {
    return grown_by_size(base, bytes, STAGED_LIMIT_PER_MIB);
}

std::chrono::nanoseconds index_limit(std::chrono::nanoseconds base, std::uint64_t index_bytes) {
    return grown_by_size(base, index_bytes, INDEX_LIMIT_PER_MIB);
}

bool is_worktree_relative(std::string_view file) {
    const std::filesystem::path path = platform::path_from_text(file);
    // A root name alone ("C:x") or a root directory alone ("\\x") is no more inside the worktree
    // than a full absolute path.
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    const auto normal = path.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

std::expected<std::vector<std::string>, StoreError> commit_files(
    const std::filesystem::path& worktree, const std::vector<std::string>& files,
    const std::string& message, std::chrono::nanoseconds base_limit) {
    const std::string worktree_text = platform::path_text_lossy(worktree);
    const auto limit = index_limit(base_limit, index_size(worktree));

    // Without a name there is nothing of the caller's to commit; whatever happens to be staged
    // is not the caller's to commit either.
    if (files.empty()) return std::unexpected(StoreError::nothing_to_commit());

    // Refused before git runs, so that nothing is staged from a list that is partly wrong.
    for (const auto& file : files) {
        if (!is_worktree_relative(file)) return std::unexpected(StoreError::invalid_path(file));
    }

    // One file per run so that the first refusal names the file and stops before the commit.
    // "--force": a file the caller names is the agent's to keep, whatever a .gitignore that
    // arrived on the branch says of its name ("daemon.log" under "*.log"); only the named paths
    // are staged, nothing else the rules hide.
    std::vector<std::uint64_t> bytes_of;
    for (const auto& file : files) {
        const std::uint64_t bytes = staged_bytes(worktree / platform::path_from_text(file));
        bytes_of.push_back(bytes);
        auto staged = run_locking_git(worktree,
                                      {"-C", worktree_text, std::string(LITERAL_PATHSPECS), "add",
                                       "--force", std::string(END_OF_OPTIONS), file},
                                      staged_limit(limit, bytes));
        if (!staged) return std::unexpected(to_store_error(staged.error()));
    }

    auto base = commit_base(worktree_text, limit);
    if (!base) return std::unexpected(to_store_error(base.error()));
    std::vector<std::string> changed;
    std::vector<std::string> unchanged;
    std::uint64_t changed_bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto differs = staged_change(worktree_text, base->tree_ish, files[i], limit);
        if (!differs) return std::unexpected(to_store_error(differs.error()));
        if (*differs) {
            changed.push_back(files[i]);
            changed_bytes += bytes_of[i];
        } else {
            unchanged.push_back(files[i]);
        }
    }
    if (changed.empty()) return std::unexpected(StoreError::nothing_to_commit());

    const std::string full_message = with_stamp(message, format_stamp(collect_provenance()));

    // "--only" with the changed names builds the commit from HEAD and those paths alone: what
    // else the index holds stays staged, and out of this commit. "--cleanup=verbatim": the
    // message is the agent's as given, whatever commit.cleanup the user set ("strip" would drop
    // its "#" lines).
    std::vector<std::string> args{"-C", worktree_text, std::string(LITERAL_PATHSPECS)};
    for (auto& arg : commit_identity_args()) args.push_back(std::move(arg));
    args.insert(args.end(), {"commit", "--only", "--allow-empty-message", "--cleanup=verbatim",
                             "-m", full_message, std::string(END_OF_OPTIONS)});
    args.insert(args.end(), changed.begin(), changed.end());
    const auto commit_limit = staged_limit(limit, changed_bytes);
    const auto query_limit = index_limit(in_force(LIMIT_STORE_QUERY), index_size(worktree));
    // A commit killed at its limit may stand all the same (see Landing). One that never happened
    // gets one more run with twice the limit, as a machine busy enough to outlast the first is
    // likely still busy. Where the look-up fails, or the branch moved to a commit that is not this
    // one, nobody can say what a second run would build on: the time-out is told as it was.
    const auto killed = [](const std::expected<void, GitRunError>& ran) {
        return !ran && ran.error().kind == GitRunError::Kind::Timeout;
    };
    auto committed = commit_on_scratch_index(worktree, args, commit_limit);
    if (killed(committed)) {
        auto landed = commit_landed(worktree_text, *base, full_message, changed, query_limit);
        if (landed == Landing::Landed) return unchanged;
        if (landed == Landing::Unmoved) {
            committed = commit_on_scratch_index(worktree, args, 2 * commit_limit);
            if (killed(committed) && commit_landed(worktree_text, *base, full_message, changed,
                                                   query_limit) == Landing::Landed) {
                return unchanged;
            }
        }
    }
    if (!committed) return std::unexpected(to_store_error(committed.error()));
    return unchanged;
}

std::string unchanged_note(const std::vector<std::string>& unchanged) {
    std::string line(UNCHANGED_NOTE);
    for (std::size_t i = 0; i < unchanged.size(); ++i) {
        if (i != 0) line += ", ";
        line += quoted_form(unchanged[i]);
    }
    return line;
}

std::expected<void, StoreError> commit_agent_payload(const std::string& id,
                                                     const std::vector<std::string>& files,
                                                     const std::string& message,
                                                     sync::CycleReport* report,
                                                     const CommittedNotice& committed_notice) {
    auto worktree = ensure_worktree(id);
    if (!worktree) return std::unexpected(worktree.error());

    // A cycle moving the branch and bringing the worktree along holds the change lock for a
    // moment; a commit in between would land on the old commit or an index half-way. The
    // network steps of a cycle are never waited for.
    const auto branch = branch_name(WorktreeKind::Agent, id);
    auto held = git::lock_worktree_changes(*worktree, git::change_lock_wait());
    if (!held && held.error() == platform::lock_busy()) {
        return std::unexpected(StoreError::worktree_failed(
            "a sync of " + platform::path_text_lossy(*worktree) + " is still changing it"));
    }
    // What a dead cycle left (a journal, rebase state, a detached HEAD) is settled first: a
    // commit never lands on a detached HEAD, and never on an index a swap left half-way.
    std::vector<sync::OneSidedFile> one_sided;
    std::optional<std::string> unsettled;
    if (auto settled = sync::settle_before_change(branch, *worktree, &one_sided); !settled) {
        const auto why = one_line(to_store_error(settled.error()).display());
        // A journal whose worktree update cannot be finished leaves HEAD on the branch where the
        // swap put it. The commit is built from HEAD's tree and the named files alone ("commit
        // --only"), never from the index the update left half-way, so what the branch holds of
        // the other machines' stays in it; the agent's work is not held up for the next cycle.
        const bool on_branch = sync::journal_left(*worktree) &&
                               head_names_branch(*worktree, branch) && !rebase_state_dir(*worktree);
        if (!on_branch) {
            return std::unexpected(StoreError::worktree_failed(
                "what an interrupted sync left in " + platform::path_text_lossy(*worktree) +
                " could not be settled: " + why));
        }
        unsettled = why;
    }

    auto committed = commit_files(*worktree, files, message, in_force(LIMIT_PAYLOAD_COMMIT));
    if (!committed) return std::unexpected(committed.error());
    if (unsettled) {
        if (auto carried = sync::carry_journal_to_branch(branch, *worktree); !carried) {
            // The next settle would take the commit for a branch that moved on, and leave the
            // worktree where the dead cycle left it: said, as the commit itself stands.
            *unsettled += "; its journal could not follow the commit: " +
                          one_line(to_store_error(carried.error()).display());
        }
    }
    if (!committed->empty()) {
        emit_note(unchanged_note(*committed));
    }
    if (committed_notice) {
        // Read while the change lock still keeps every cycle's swap off the branch. The commit
        // stands whether or not its id can be read; only the notice is left out.
        const auto head =
            head_commit(platform::path_text_lossy(*worktree), in_force(LIMIT_STORE_QUERY));
        if (head) {
            if (const std::optional<std::string>& commit = *head; commit) committed_notice(*commit);
        }
    }
    if (held) held->release();

    // Sync never fails a commit: the gate records its own outcome, and its report only goes to
    // a caller who asked.
    auto cycle = sync::run_sync(branch, vellery::agent_worktree_dir(id));
    if (report) {
        sync::add_one_sided(one_sided, cycle.one_sided);
        *report = std::move(cycle);
        report->one_sided = std::move(one_sided);
        report->unsettled = std::move(unsettled);
    }
    return {};
}

}  // namespace vell::tracked
