#include "vell/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <vector>

#include "common/git/quoting.hpp"
#include "common/git/store_error.hpp"
#include "common/sync/origin_credentials.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fatal_error.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vell/arguments.hpp"
#include "vell/commands.hpp"
#include "vell/self_path.hpp"

// The build passes the project's version; a bare compile (syntax checks of other targets) may not.
#ifndef VELL_VERSION
#define VELL_VERSION "unknown"
#endif

namespace vell::cli {

namespace {

// One entry per subcommand; the help texts and the usage errors all come from here.
constexpr Synopsis SYNOPSES[] = {
    {"hook-prompt", "vell hook-prompt", "handle one prompt event of the assistant (stdin)",
     "Reads the event from standard input, says nothing and exits 0 whatever it is given.\n"},
    {"sync-pull-async", "vell sync-pull-async --agent ID",
     "start a background sync of the agent's branch when sync is on",
     "Says nothing and exits 0 whatever it is given; anything but one valid agent id starts\n"
     "nothing. --agent=ID works as well.\n"},
    {"sync-pull", "vell sync-pull --agent ID",
     "sync the agent's branch now, then print the sync status",
     "--agent=ID works as well; an id that begins with '-' is written --agent=-ID.\n"
     "Exit status 1 when the record shows a failure afterwards, also when the sync was\n"
     "skipped inside the retry window (after 'vell sync resume' the next one tries at once);\n"
     "0 with sync off, which runs nothing.\n"},
    {"sync", "vell sync status [-v] [--json]",
     "say where sync stands and what to do next; -v adds the record's fields (UTC)",
     "--json prints one object with every member always present, in one order; exit status 1\n"
     "when settings.json does not read (its member settings_error says why).\n"},
    {"sync", "vell sync enable URL [--password-stdin]", "turn sync on with URL as the remote",
     "A URL that begins with '-' goes after '--': vell sync enable -- URL.\n"
     "--password-stdin reads the password or token from the first line of standard input and\n"
     "stores it with the URL, which must then name the user (https://USER@host/...).\n"},
    {"sync", "vell sync disable", "turn sync off"},
    {"sync", "vell sync resume",
     "turn sync back on after failures, keeping the remote; the next sync tries at once"},
    {"worktree", "vell worktree ID", "provision the agent's worktree and print its path",
     "An id that begins with '-' goes after '--': vell worktree -- ID.\n"},
    {"commit", "vell commit ID [-m MESSAGE] [--] FILE...", "commit files of the agent's worktree",
     "-m may stand before or after ID; without it the subject names the files. Everything after\n"
     "'--' is data: the id (unless it came before) and the file names, even those that begin\n"
     "with '-'. An agent without a worktree is refused. Each FILE is a literal path\n"
     "in the worktree: relative to the current directory inside the worktree, else to its root;\n"
     "one outside the worktree is refused. When none of the named files holds a change, nothing\n"
     "is committed and the exit status is 1 with \"nothing to commit\".\n"},
    {"agents", "vell agents [--json]",
     "list the agents: worktree, commits not yet on the remote, last commit, sync in progress",
     "One line per agent, in the order of their ids; \"sync off\" where no remote URL is set.\n"
     "--json prints an array of one object per agent with the members id, worktree,\n"
     "unpushed_commits, last_commit, last_commit_ts (UTC), last_commit_subject and\n"
     "sync_in_progress, each always there (null when absent).\n"},
    {"log", "vell log ID [FILE] [-p]", "show the agent's history (of FILE), with -p its diffs",
     "One line per commit (short id, local date, subject), its provenance stamp indented below\n"
     "it. FILE is a literal path in the agent's worktree, relative to the current directory\n"
     "inside the worktree, else to the worktree's root. The output is plain: pipe it into a\n"
     "pager if you like.\n"},
    {"completion", "vell completion bash|zsh", "print the shell's completion script",
     "bash: source <(vell completion bash); zsh: save it as _vell in a directory of $fpath.\n"
     "'cmake --install' installs both.\n"},
    {"migrate", "vell migrate", "set up the store, migrating a legacy layout, and tidy it"},
    {"help", "vell help [COMMAND] | vell --help | vell -h", "print this text, or one command's"},
    {"--version", "vell --version", "print the version"},
};

constexpr std::string_view VERSION_TEXT = "vell " VELL_VERSION;

bool known_command(std::string_view command) {
    return std::ranges::find(SYNOPSES, command, &Synopsis::command) != std::end(SYNOPSES);
}

// "  <usage>   <summary>", the summary in its column or on the next line.
std::string synopsis_line(const Synopsis& entry) {
    constexpr std::size_t COLUMN = 44;
    std::string line = "  ";
    line += entry.usage;
    line += line.size() + 2 <= COLUMN ? std::string(COLUMN - line.size(), ' ')
                                      : "\n" + std::string(COLUMN, ' ');
    line += entry.summary;
    return line + "\n";
}

// The entries "vell help COMMAND [WHAT]" is about: every line of COMMAND, or of "sync" the one
// whose usage names WHAT when there is one.
std::vector<const Synopsis*> entries_of(std::string_view command, std::string_view what) {
    std::vector<const Synopsis*> all;
    std::vector<const Synopsis*> named;
    for (const auto& entry : SYNOPSES) {
        if (entry.command != command) continue;
        all.push_back(&entry);
        const std::string prefix = "vell " + std::string(command) + " " + std::string(what);
        if (!what.empty() && (entry.usage == prefix || entry.usage.starts_with(prefix + " "))) {
            named.push_back(&entry);
        }
    }
    return named.empty() ? all : named;
}

int print_command_help(std::string_view command, std::string_view what) {
    std::string text = "usage:\n";
    std::string details;
    for (const Synopsis* entry : entries_of(command, what)) {
        text += synopsis_line(*entry);
        details += entry->details;
    }
    if (!details.empty()) text += "\n" + details;
    std::cout << text;
    return EXIT_OK;
}

int print_help() {
    std::cout << usage_text();
    return EXIT_OK;
}

// "vell help", "vell help COMMAND [WHAT]", and the same after "--help" or "-h".
int help(Args rest) {
    if (rest.empty()) return print_help();
    const std::string& command = rest[0];
    if (!known_command(command)) {
        std::string message = "no command '" + command + "' to give help on";
        if (const auto meant = did_you_mean(command, command_names())) {
            message += "; did you mean '" + std::string(*meant) + "'?";
        }
        return usage_error("help", message);
    }
    if (rest.size() > 2 || (rest.size() == 2 && command != "sync")) {
        return usage_error("help", "unexpected argument '" + rest.back() + "'");
    }
    if (rest.size() == 2) {
        const auto named = entries_of(command, rest[1]);
        if (named.size() == 1) return print_command_help(command, rest[1]);
        return usage_error("help", "no command 'sync " + rest[1] + "' to give help on");
    }
    return print_command_help(command, "");
}

int dispatch(std::string_view argv0, const std::vector<std::string>& all) {
    if (all.empty()) return usage_error("", "no command given");
    const std::string_view command = all.front();
    const Args rest = Args(all).subspan(1);

    if (command == "--help" || command == "-h" || command == "help") return help(rest);
    // Help is asked for before anything is read or checked, so that asking can change nothing
    // and cannot fail on the other arguments.
    if (known_command(command) && asks_for_help(rest)) {
        const bool names_what = command == "sync" && !rest.empty() && !rest[0].starts_with('-');
        return print_command_help(command, names_what ? std::string_view(rest[0]) : "");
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
    if (command == "agents") return agents(rest);
    if (command == "log") return log(rest);
    if (command == "completion") return completion(rest);
    if (command == "migrate") return migrate(rest);
    // Not in the help: git runs it as the store's credential helper, never a person.
    if (command == "credential") return credential(rest);
    std::string message = "unknown command '" + std::string(command) + "'";
    if (const auto meant = did_you_mean(command, command_names())) {
        message += "; did you mean '" + std::string(*meant) + "'?";
    }
    return usage_error("", message);
}

// The edits that turn `a` into `b`, each an insertion, a deletion, a substitution or the swap of
// two neighbours (a typing slip swaps them as often as it misses one).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::span<const Synopsis> synopses() {
    return SYNOPSES;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& entry : SYNOPSES) {
        if (std::ranges::find(names, entry.command) == names.end()) names.push_back(entry.command);
    }
    return names;
}

std::optional<std::string_view> did_you_mean(std::string_view given,
                                             std::span<const std::string_view> known) {
    constexpr std::size_t MOST_EDITS = 2;
    // Shorter than this, everything is within two edits of everything.
    constexpr std::size_t SHORTEST_PREFIX = 2;
    if (std::ranges::find(known, given) != known.end()) return std::nullopt;
    // A beginning is a command cut short: of those it begins, the one that begins every other
    // ("syn": "sync", not "sync-pull"); where they part ways ("co": commit, completion), none.
    std::vector<std::string_view> begun;
    for (const auto name : known) {
        if (given.size() >= SHORTEST_PREFIX && name.starts_with(given)) begun.push_back(name);
    }
    if (!begun.empty()) {
        const auto shortest =
            *std::ranges::min_element(begun, {}, [](std::string_view name) { return name.size(); });
        const bool begins_all = std::ranges::all_of(
            begun, [&](std::string_view name) { return name.starts_with(shortest); });
        return begins_all ? std::optional(shortest) : std::nullopt;
    }
    std::optional<std::string_view> nearest;
    std::size_t nearest_edits = MOST_EDITS + 1;
    for (const auto name : known) {
        const auto edits = edit_distance(given, name);
        // Two edits make any two short words alike ("foo" and "log"): at most half the word.
        if (edits < nearest_edits && edits <= std::min(MOST_EDITS, name.size() / 2)) {
            nearest = name;
            nearest_edits = edits;
        }
    }
    return nearest;
}

std::string usage_text() {
    std::string text = "usage: vell <command> [arguments]\n\ncommands:\n";
    for (const auto& entry : SYNOPSES) text += synopsis_line(entry);
    text +=
        "\n'vell help COMMAND' or 'vell COMMAND --help' prints one command's usage and does\n"
        "nothing else. An agent id, URL or file name that begins with '-' goes after '--'.\n"
        "The home directory is KIV_HOME, or the platform's default when it is not set.\n"
        "Exit status: 0 success, 1 the operation failed (vell commit: \"nothing to commit\"\n"
        "too), 2 usage error; 130, 143, 129 when interrupted (Ctrl-C, SIGTERM, SIGHUP).\n"
        "On a terminal, a command that runs longer than 2 s shows its agent, step and seconds on\n"
        "standard error; text that came from git or a server is shown with its control\n"
        "characters escaped.\n";
    return text;
}

namespace {

// `line`, valid UTF-8, with its controls escaped; tabs and line breaks stay where `keep_layout`
// says so.
std::string escaped_controls(const std::string& line, bool keep_layout) {
    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        unsigned code = 0x100;  // none: the byte stays
        if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < line.size()) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
            const auto next = static_cast<unsigned char>(line[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                ++i;
            }
        }
        if (code == 0x100 || (keep_layout && (code == '\t' || code == '\n'))) {
            out.push_back(line[i]);
        } else if (code == '\t') {
            out += "\\t";
        } else {
            out += "\\u00";
            out.push_back(HEX[code >> 4]);
            out.push_back(HEX[code & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::string shown_line(std::string_view text) {
    return escaped_controls(git::one_line(platform::decode_utf8_lossy(text)), false);
}

std::string shown_lines(std::string_view text) {
    return escaped_controls(platform::decode_utf8_lossy(text), true);
}

int fail(std::string_view message) {
    // Store errors carry git's standard error, which may span lines and ends in a line break, may
    // hold a server's control characters, and may quote a remote URL with its credentials.
    std::cerr << ERROR_PREFIX << shown_line(vellery::hide_url_credentials(message)) << '\n';
    return EXIT_FAILED;
}

std::optional<int> without_git() {
    // Looked up once, before the command starts: the store would otherwise say that the tracked
    // directory is not versioned, and a sync would count the missing program as the remote's
    // failure, neither of which tells the person what to fix.
    if (platform::program_found("git")) return std::nullopt;
    return fail(GIT_NOT_FOUND_TEXT);
}

int usage_error(std::string_view command, std::string_view message) {
    std::cerr << ERROR_PREFIX << shown_line(message) << '\n';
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

std::string read_input(std::size_t keep) {
    std::string input;
    char buffer[16 * 1024];
    for (;;) {
        const std::size_t got = platform::read_standard_input(buffer, sizeof buffer);
        if (got == 0) break;
        if (input.size() < keep) input.append(buffer, std::min(got, keep - input.size()));
    }
    return input;
}

}  // namespace vell::cli
