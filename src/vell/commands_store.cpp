// The store subcommands: thin wrappers over the tracked store, so a person can do by hand what
// the assistant's hooks do.

#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/sync_gate.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "vell/commands.hpp"
#include "vell/progress_line.hpp"
#include "vell/sync_report.hpp"

namespace vell::cli {

int worktree(Args args) {
    if (args.size() != 1) return usage_error("worktree", "worktree takes exactly one agent id");
    const auto path = [&] {
        const ProgressLine progress(args[0], "worktree");
        return tracked::ensure_worktree(args[0]);
    }();
    if (!path) return fail(path.error().display());
    std::cout << platform::path_text_lossy(*path) << '\n';
    return EXIT_OK;
}

int commit(Args args) {
    if (args.empty()) return usage_error("commit", "missing agent id");
    const std::string& id = args[0];
    std::optional<std::string> message;
    std::vector<std::string> files;
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-m") {
            if (i + 1 == args.size()) return usage_error("commit", "-m needs a message");
            if (message) return usage_error("commit", "-m given more than once");
            message = args[++i];
        } else {
            return usage_error("commit", "unknown option '" + arg + "'");
        }
    }
    if (files.empty()) return usage_error("commit", "no files to commit");

    const auto started = vellery::rfc3339_utc(vellery::utc_now());
    sync::CycleReport report;
    const auto committed = [&] {
        const ProgressLine progress(id, "commit");
        return tracked::commit_agent_payload(id, files, message.value_or(""), &report);
    }();
    if (!committed) return fail(committed.error().display());
    say_what_sync_did(with_record(std::move(report), started));
    return EXIT_OK;
}

int migrate(Args args) {
    if (!args.empty()) return usage_error("migrate", "unexpected argument '" + args[0] + "'");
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
