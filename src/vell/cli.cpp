#include "vell/cli.hpp"

#include <exception>
#include <iostream>

#include "common/git/store_error.hpp"
#include "common/sync/origin_credentials.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fatal_error.hpp"
#include "platform/interrupt.hpp"
#include "vell/commands.hpp"
#include "vell/self_path.hpp"

// The build passes the project's version; a bare compile (syntax checks of other targets) may not.
#ifndef VELL_VERSION
#define VELL_VERSION "unknown"
#endif

namespace vell::cli {

namespace {

struct Synopsis {
    std::string_view command;
    std::string_view usage;
    std::string_view summary;
};

// One entry per subcommand; the help text and the usage errors both come from here.
constexpr Synopsis SYNOPSES[] = {
    {"hook-prompt", "vell hook-prompt", "handle one prompt event of the assistant (stdin)"},
    {"sync-pull-async", "vell sync-pull-async --agent ID",
     "start a background sync of the agent's branch when sync is on"},
    {"sync-pull", "vell sync-pull --agent ID",
     "sync the agent's branch now, then print the sync status"},
    {"sync", "vell sync status [--json]", "print the sync settings"},
    {"sync", "vell sync enable URL", "turn sync on with URL as the remote"},
    {"sync", "vell sync disable", "turn sync off"},
    {"sync", "vell sync resume", "turn sync back on after failures, keeping the remote"},
    {"worktree", "vell worktree ID", "provision the agent's worktree and print its path"},
    {"commit", "vell commit ID [-m MESSAGE] [--] FILE...", "commit files of the agent's worktree"},
    {"migrate", "vell migrate", "set up the store, migrating a legacy layout, and tidy it"},
    {"help", "vell help | vell --help", "print this text"},
    {"--version", "vell --version", "print the version"},
};

constexpr std::string_view VERSION_TEXT = "vell " VELL_VERSION;

bool known_command(std::string_view command) {
    for (const auto& entry : SYNOPSES) {
        if (entry.command == command) return true;
    }
    return false;
}

int print_help() {
    std::cout << usage_text();
    return EXIT_OK;
}

int dispatch(std::string_view argv0, const std::vector<std::string>& all) {
    if (all.empty()) return usage_error("", "no command given");
    const std::string_view command = all.front();
    const Args rest = Args(all).subspan(1);

    if (command == "--help" || command == "help") {
        if (!rest.empty()) return usage_error("help", "unexpected argument '" + rest[0] + "'");
        return print_help();
    }
    if (command == "--version") {
        if (!rest.empty()) return usage_error("--version", "unexpected argument '" + rest[0] + "'");
        std::cout << VERSION_TEXT << '\n';
        return EXIT_OK;
    }
    if (command == "hook-prompt") return hook_prompt(rest);
    if (command == "sync-pull-async") return sync_pull_async(rest, argv0);
    if (command == "sync-pull") return sync_pull(rest);
    if (command == "sync") return sync(rest);
    if (command == "worktree") return worktree(rest);
    if (command == "commit") return commit(rest);
    if (command == "migrate") return migrate(rest);
    // Not in the help: git runs it as the store's credential helper, never a person.
    if (command == "credential") return credential(rest);
    return usage_error("", "unknown command '" + std::string(command) + "'");
}

}  // namespace

std::string usage_text() {
    std::string text = "usage: vell <command> [arguments]\n\ncommands:\n";
    constexpr std::size_t COLUMN = 44;
    for (const auto& entry : SYNOPSES) {
        std::string line = "  ";
        line += entry.usage;
        line += line.size() + 2 <= COLUMN ? std::string(COLUMN - line.size(), ' ')
                                          : "\n" + std::string(COLUMN, ' ');
        line += entry.summary;
        text += line + "\n";
    }
    text +=
        "\nThe home directory is KIV_HOME, or the platform's default when it is not set.\n"
        "Exit status: 0 success, 1 the operation failed, 2 usage error; 130, 143, 129 when\n"
        "interrupted (Ctrl-C, SIGTERM, SIGHUP).\n";
    return text;
}

std::string one_line(std::string_view text) {
    return git::one_line(text);
}

int fail(std::string_view message) {
    // Store errors carry git's standard error, which may span lines and ends in a line break, and
    // may quote a remote URL with its credentials.
    std::cerr << ERROR_PREFIX << one_line(vellery::hide_url_credentials(message)) << '\n';
    return EXIT_FAILED;
}

int usage_error(std::string_view command, std::string_view message) {
    std::cerr << ERROR_PREFIX << message << '\n';
    if (known_command(command)) {
        for (const auto& entry : SYNOPSES) {
            if (entry.command == command) std::cerr << "usage: " << entry.usage << '\n';
        }
    } else {
        std::cerr << "usage: vell <command> [arguments]\n";
    }
    std::cerr << "run 'vell --help' for every command\n";
    return EXIT_USAGE;
}

namespace {

int run_guarded(std::string_view argv0, const std::vector<std::string>& args) {
    // The library throws only when it cannot go on (no usable home directory); anything else
    // escaping is a fault, still reported in the same form rather than as an abort.
    try {
        return dispatch(argv0, args);
    } catch (const platform::FatalError& error) {
        return fail(error.what());
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// The hooks' commands answer 0 whatever happens, an interruption included.
bool always_succeeds(const std::vector<std::string>& args) {
    return !args.empty() && (args.front() == "hook-prompt" || args.front() == "sync-pull-async");
}

}  // namespace

int run(std::string_view argv0, const std::vector<std::string>& args) {
    // The store's git asks this very program for the remote's credentials.
    sync::use_credential_helper(own_executable_path(argv0));
    const int status = run_guarded(argv0, args);
    // Whatever the command made of the failures that followed an interruption, the status says
    // what stopped it, as a shell reports a command that the signal ended.
    if (const auto stop = platform::interruption(); stop && !always_succeeds(args)) {
        return platform::interrupted_exit_status(*stop);
    }
    return status;
}

}  // namespace vell::cli
