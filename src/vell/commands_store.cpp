// The store subcommands: thin wrappers over the tracked store, so a person can do by hand what
// the assistant's hooks do.

#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/git/store_error.hpp"
#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "vell/arguments.hpp"
#include "vell/commands.hpp"
#include "vell/progress_line.hpp"
#include "vell/sync_report.hpp"

namespace vell::cli {

std::string joined_remote_words(std::string_view id, std::string_view commit) {
    // git's own short form is seven digits at least; a person only needs to recognise it.
    constexpr std::size_t SHORT_ID = 7;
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
    const auto message = parsed->option("-m");
    if (const auto status = without_git()) return *status;

    const auto started = vellery::rfc3339_utc(vellery::utc_now());
    sync::CycleReport report;
    const auto committed = [&] {
        const ProgressLine progress(id, "commit");
        return tracked::commit_agent_payload(id, files, message.value_or(""), &report);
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
    say_what_sync_left(id, report);
    say_what_sync_did(with_record(std::move(report), started));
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
