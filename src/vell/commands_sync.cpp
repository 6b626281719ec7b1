// The sync subcommands: the fire-and-forget trigger of the assistant's hooks, the foreground
// cycle, and the user's view and control of the sync opt-in record. Every change of the record
// is one load, change, save; the sync engine itself decides everything else.

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "common/sync/sync_gate.hpp"
#include "common/tracked/store_error.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vell/commands.hpp"
#include "vell/self_path.hpp"

namespace vell::cli {

namespace {

using vellery::SyncSettings;
using vellery::SyncState;

constexpr std::string_view ABSENT_VALUE = "-";

bool worktree_exists(const std::filesystem::path& worktree) {
    std::error_code error;
    return std::filesystem::exists(worktree / ".git", error);
}

// The record exactly as a save writes it under "sync", taken from the library's own rendering so
// that member names, order and value forms have one source.
nlohmann::ordered_json sync_record_json(const SyncSettings& settings) {
    return nlohmann::ordered_json::parse(vellery::render_settings_text(std::nullopt, settings))
        .at(vellery::SYNC_MEMBER);
}

void print_status(const SyncSettings& settings, bool as_json) {
    const auto record = sync_record_json(settings);
    if (as_json) {
        std::cout << record.dump(2) << '\n';
        return;
    }
    for (const auto& [name, value] : record.items()) {
        std::cout << name << ": ";
        if (value.is_null()) {
            std::cout << ABSENT_VALUE;
        } else if (value.is_string()) {
            // A failure reason quotes git's standard error, which may span lines.
            std::cout << one_line(value.get<std::string>());
        } else {
            std::cout << value.dump();
        }
        std::cout << '\n';
    }
}

bool shows_failure(const SyncSettings& settings) {
    return settings.consecutive_failures != 0 || settings.last_failure_reason.has_value() ||
           settings.state == SyncState::Failing;
}

// Back to Enabled with a clean slate: the failure count, its time and reason, and the retry
// window go, so the next commit syncs at once.
void clear_failures(SyncSettings& settings) {
    settings.state = SyncState::Enabled;
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
}

int save(const SyncSettings& settings) {
    if (auto saved = vellery::save_sync_settings(settings); !saved) {
        return fail("cannot save " + vellery::display_path(vellery::settings_path()) + ": " +
                    platform::error_text(saved.error()));
    }
    return EXIT_OK;
}

int sync_status(Args args) {
    bool as_json = false;
    if (args.size() == 1 && args[0] == "--json") {
        as_json = true;
    } else if (!args.empty()) {
        return usage_error("sync", "unexpected argument '" + args[0] + "' to sync status");
    }
    print_status(vellery::load_sync_settings(), as_json);
    return EXIT_OK;
}

int sync_enable(Args args) {
    if (args.size() != 1) return usage_error("sync", "sync enable takes exactly one URL");
    const std::string& url = args[0];
    if (url.empty()) return usage_error("sync", "the remote URL must not be empty");
    if (!platform::is_valid_utf8(url)) return usage_error("sync", "the remote URL is not UTF-8");

    auto settings = vellery::load_sync_settings();
    clear_failures(settings);
    settings.remote_url = url;
    settings.acked_ts = vellery::rfc3339_utc(vellery::utc_now());
    if (const int status = save(settings); status != EXIT_OK) return status;
    std::cout << "sync enabled with remote " << url << '\n';
    return EXIT_OK;
}

int sync_disable(Args args) {
    if (!args.empty()) return usage_error("sync", "unexpected argument '" + args[0] + "'");
    auto settings = vellery::load_sync_settings();
    settings.state = SyncState::Declined;
    if (const int status = save(settings); status != EXIT_OK) return status;
    std::cout << "sync disabled\n";
    return EXIT_OK;
}

int sync_resume(Args args) {
    if (!args.empty()) return usage_error("sync", "unexpected argument '" + args[0] + "'");
    auto settings = vellery::load_sync_settings();
    if (!settings.remote_url) {
        return fail("no remote URL is set; use 'vell sync enable URL' first");
    }
    clear_failures(settings);
    if (const int status = save(settings); status != EXIT_OK) return status;
    std::cout << "sync resumed with remote " << *settings.remote_url << '\n';
    return EXIT_OK;
}

}  // namespace

std::optional<std::string> agent_option(Args args) {
    if (args.size() != 2 || args[0] != "--agent") return std::nullopt;
    return args[1];
}

int sync_pull_async(Args args, std::string_view argv0) {
    // Runs from the assistant's hooks, which must never be held up or disturbed: no standard
    // input is read, nothing is printed, and the answer is 0 whatever happens. Every condition
    // is checked here, before any process exists, so the path where sync is off starts nothing.
    try {
        const auto id = agent_option(args);
        if (!id || !tracked::is_valid_agent_id(*id)) return EXIT_OK;
        const auto settings = vellery::load_sync_settings();
        if (!sync::gate_is_open(settings, vellery::rfc3339_utc(vellery::utc_now()))) {
            return EXIT_OK;
        }
        if (!worktree_exists(vellery::agent_worktree_dir(*id))) return EXIT_OK;

        platform::ProcessSpec child;
        child.program = platform::path_text_lossy(own_executable_path(argv0));
        child.args = {"sync-pull", "--agent", *id};
        // Not the hook's directory: the cycle may run for minutes, and meanwhile Windows would
        // refuse to delete or rename whatever directory it was started in. The home, named in
        // full, stays the same home for the child, even where KIV_HOME was relative.
        std::error_code error;
        const auto home = std::filesystem::absolute(vellery::home_dir(), error);
        if (const auto text = platform::path_text_strict(home); !error && text) {
            child.working_dir = home;
            child.env = {{"KIV_HOME", *text}};
        }
        // Fire and forget: nobody waits for an answer, and a trigger that could not start is
        // simply retried by the next one.
        (void)platform::spawn_detached(child);
    } catch (...) {
        // No usable home (or any other fault): silence and 0 are the contract here.
        return EXIT_OK;
    }
    return EXIT_OK;
}

int sync_pull(Args args) {
    const auto id = agent_option(args);
    if (!id) return usage_error("sync-pull", "expected --agent ID");
    if (!tracked::is_valid_agent_id(*id)) {
        return fail(tracked::StoreError::invalid_id(*id).display());
    }
    const auto worktree = vellery::agent_worktree_dir(*id);
    // A cycle in a missing worktree could only fail, and that failure would close the retry
    // window for every agent; refuse it instead.
    if (!worktree_exists(worktree)) {
        return fail("agent " + *id + " has no worktree at " + vellery::display_path(worktree) +
                    "; run 'vell worktree " + *id + "' first");
    }
    sync::post_commit_sync(tracked::branch_name(tracked::WorktreeKind::Agent, *id), worktree);
    const auto settings = vellery::load_sync_settings();
    print_status(settings, false);
    return shows_failure(settings) ? EXIT_FAILED : EXIT_OK;
}

int sync(Args args) {
    if (args.empty()) return usage_error("sync", "missing sync command");
    const std::string& what = args[0];
    const Args rest = args.subspan(1);
    if (what == "status") return sync_status(rest);
    if (what == "enable") return sync_enable(rest);
    if (what == "disable") return sync_disable(rest);
    if (what == "resume") return sync_resume(rest);
    return usage_error("sync", "unknown sync command '" + what + "'");
}

}  // namespace vell::cli
