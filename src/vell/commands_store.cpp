// The store subcommands: thin wrappers over the tracked store, so a person can do by hand what
// the assistant's hooks do.

#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/git/agent_id.hpp"
#include "common/git/store_error.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "vell/arguments.hpp"
#include "vell/commands.hpp"
#include "vell/progress_line.hpp"
#include "vell/sync_report.hpp"

namespace vell::cli {

namespace {

namespace fs = std::filesystem;

// git's own short form is seven digits at least; a person only needs to recognise it.
constexpr std::size_t SHORT_ID = 7;

// A commit without -m names this many of its files, then how many more.
constexpr std::size_t SUBJECT_FILES_SHOWN = 3;

// The path as the file system names it, links resolved as far as it exists: a worktree reached
// through a link, or a current directory named through one, is still the same place.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto real = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : real;
}

// A path below the worktree as git takes it: "/" between names on every platform, and the
// name's bytes as they came (a name that is no valid UTF-8 on POSIX stays the file it names).
std::string git_path_text(const fs::path& below) {
    if (below.empty()) return ".";
    const auto text = below.generic_u8string();
    return {text.begin(), text.end()};
}

// FILE as the path in the worktree git is given. A relative FILE is taken from the current
// directory where that lies inside the worktree (`here`, its place there), else from the
// worktree's root as it stands; an absolute one must lie inside. Nothing when it leads outside.
// Only the file's directory is resolved: a link the agent keeps in its worktree is the file
// named, wherever it points.
std::optional<std::string> file_in_worktree(const fs::path& root,
                                            const std::optional<fs::path>& here,
                                            const std::string& file) {
    const fs::path path = platform::path_from_text(file);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        const auto normal = path.lexically_normal();
        const auto real = normal.has_filename() ? resolved(normal.parent_path()) / normal.filename()
                                                : resolved(normal);
        const auto below = platform::path_below(root, real);
        if (!below) return std::nullopt;
        return git_path_text(*below);
    }
    if (here && !here->empty()) {
        const auto joined = (*here / path).lexically_normal();
        const auto text = git_path_text(joined);
        if (!tracked::is_worktree_relative(text)) return std::nullopt;
        return text;
    }
    // Kept byte for byte: git reads it as a literal path from the worktree's root.
    if (!tracked::is_worktree_relative(file)) return std::nullopt;
    return file;
}

// The subject of a commit made without -m: the files it names.
std::string files_subject(const std::vector<std::string>& files) {
    std::string subject;
    for (std::size_t i = 0; i < files.size() && i < SUBJECT_FILES_SHOWN; ++i) {
        if (i != 0) subject += ", ";
        subject += files[i];
    }
    if (files.size() > SUBJECT_FILES_SHOWN) {
        subject += " and " + std::to_string(files.size() - SUBJECT_FILES_SHOWN) + " more";
    }
    return shown_line(subject);
}

// The message's first line, as git shows it after the commit's id.
std::string_view subject_of(std::string_view message) {
    return message.substr(0, message.find('\n'));
}

}  // namespace

std::string joined_remote_words(std::string_view id, std::string_view commit) {
    return "agent " + std::string(id) + " starts from the remote's branch " +
           tracked::branch_name(tracked::WorktreeKind::Agent, id) + " (" +
           std::string(commit.substr(0, SHORT_ID)) + ")";
}

int worktree(Args args) {
    const auto parsed = parse_args(
        args, {}, "; an agent id that begins with '-' goes after '--': vell worktree -- ID");
    if (!parsed) return usage_error("worktree", parsed.error());
    if (parsed->positionals.size() != 1) {
        return usage_error("worktree", "worktree takes exactly one agent id");
    }
    if (const auto status = without_git()) return *status;
    const auto& id = parsed->positionals[0];
    std::optional<std::string> joined;
    const auto path = [&] {
        const ProgressLine progress(id, "worktree");
        return tracked::ensure_worktree(id, &joined);
    }();
    if (!path) return fail(path.error().display());
    if (joined) std::cerr << ERROR_PREFIX << joined_remote_words(id, *joined) << '\n';
    std::cout << platform::path_text_lossy(*path) << '\n';
    return EXIT_OK;
}

int commit(Args args) {
    static constexpr KnownOption OPTIONS[] = {{"-m", OptionValue::Text}};
    const auto parsed = parse_args(
        args, OPTIONS,
        "; an agent id or a file name that begins with '-' goes after '--': "
        "vell commit [-m MESSAGE] -- ID FILE... or vell commit ID [-m MESSAGE] -- FILE...");
    if (!parsed) return usage_error("commit", parsed.error());
    if (parsed->positionals.empty()) return usage_error("commit", "missing agent id");
    const std::string& id = parsed->positionals.front();
    const std::vector<std::string> files(parsed->positionals.begin() + 1,
                                         parsed->positionals.end());
    if (files.empty()) return usage_error("commit", "no files to commit");
    const auto given_message = parsed->option("-m");
    if (const auto status = without_git()) return *status;
    if (!git::is_valid_agent_id(id)) return fail(git::StoreError::invalid_id(id).display());

    // Refused before anything exists: a typo in the id would otherwise make an agent of it.
    // Named without making the store's directories, which a refusal must leave as they were.
    const auto worktree = vellery::tracked_dir_path() / "agents" / platform::path_from_text(id);
    {
        std::error_code error;
        if (!fs::exists(worktree / ".git", error)) {
            return fail("no agent '" + id + "' (vell worktree " + id + " makes it)");
        }
    }
    // Every FILE is checked before anything is staged, so that a list partly wrong stages none.
    const auto root = resolved(worktree);
    const auto cwd = platform::current_dir();
    const auto here = cwd ? platform::path_below(root, resolved(*cwd)) : std::nullopt;
    std::vector<std::string> paths;
    for (const auto& file : files) {
        auto path = file_in_worktree(root, here, file);
        if (!path) {
            return fail(shown_line(file + " is outside agent " + id + "'s worktree " +
                                   vellery::display_path(worktree)));
        }
        paths.push_back(std::move(*path));
    }
    const std::string message = given_message.value_or(files_subject(paths));

    // A person at a terminal hears what happened, as git would tell it; a hook's pipe hears
    // only errors. The commit's line waits for the progress line to be gone, which it would
    // otherwise run into.
    const bool person = platform::is_terminal(platform::StandardStream::Error);
    const auto branch = tracked::branch_name(tracked::WorktreeKind::Agent, id);
    std::optional<std::string> made;
    tracked::CommittedNotice heard_commit;
    if (person) heard_commit = [&made](const std::string& commit) { made = commit; };

    const auto started = vellery::rfc3339_utc(vellery::utc_now());
    sync::CycleReport report;
    const auto committed = [&] {
        const ProgressLine progress(id, "commit");
        return tracked::commit_agent_payload(id, paths, message, &report, heard_commit);
    }();
    if (!committed) {
        if (committed.error().kind == git::StoreError::Kind::NothingToCommit) {
            // The store's words alone read like git's; say what they are about.
            return fail(std::string(git::NOTHING_TO_COMMIT_TEXT) + ": " +
                        (files.size() == 1 ? "the named file holds no change"
                                           : "none of the named files holds a change") +
                        " against the agent's branch");
        }
        return fail(committed.error().display());
    }
    if (made) {
        std::cerr << ("[" + branch + " " + made->substr(0, SHORT_ID) + "] " +
                      shown_line(subject_of(message)) + "\n")
                  << std::flush;
    }
    say_what_sync_left(id, report);
    if (report.interrupted) {
        // The commit stands: the interruption stopped only its sync, which is no failure of the
        // remote's and was not recorded.
        std::cerr << (std::string(ERROR_PREFIX) + std::string(SYNC_INTERRUPTED_TEXT) + "\n")
                  << std::flush;
    } else {
        const auto full = with_record(std::move(report), started);
        if (person) {
            if (const auto words = sync_moved_words(full, branch)) {
                std::cerr << (std::string(ERROR_PREFIX) + std::string(SYNC_MOVED_PREFIX) + *words +
                              "\n")
                          << std::flush;
            }
        }
        say_what_sync_did(full);
    }
    if (const auto refused = vellery::settings_refusal()) {
        std::cerr << ERROR_PREFIX
                  << shown_line("sync skipped: " + vellery::display_path(vellery::settings_path()) +
                                " was not read (" + platform::error_text(*refused) + ")")
                  << '\n';
    }
    return EXIT_OK;
}

int migrate(Args args) {
    if (const auto refused = no_arguments(args)) return usage_error("migrate", *refused);
    if (const auto status = without_git()) return *status;
    // The bootstrap migrates whatever legacy layout it finds and reports that on standard error
    // itself; a store with nothing to migrate is left without a word. The store's commands leave
    // git's automatic maintenance off; here is where it happens.
    const auto done = []() -> std::expected<void, git::StoreError> {
        const ProgressLine progress("", "migrate");
        const auto seed = tracked::ensure_store();
        if (!seed) return std::unexpected(seed.error());
        return tracked::maintain_store(*seed);
    }();
    if (!done) return fail(done.error().display());
    return EXIT_OK;
}

}  // namespace vell::cli
