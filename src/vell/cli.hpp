#pragma once
// The frame of the vell command line: dispatch to the subcommands, the usage texts, and the one
// way errors are reported ("vell: " and the message on standard error).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

inline constexpr std::string_view ERROR_PREFIX = "vell: ";

using Args = std::span<const std::string>;

// One line of the help: the help texts, the usage errors, the completion scripts and the man page
// all come from the table of these.
struct Synopsis {
    std::string_view command;
    std::string_view usage;
    std::string_view summary;
    // For "vell COMMAND --help": what a script or a person needs beyond the usage line.
    std::string_view details = {};
};

// Every line of "vell --help", in its order; a command with several forms ("sync") has several.
std::span<const Synopsis> synopses();

// The commands of synopses(), each once, in the order of the help.
std::vector<std::string_view> command_names();

// Runs one command line (`args` without the program name) and returns the exit status.
// `argv0` is the program name as started, the fallback for finding our own executable. Once the
// process was interrupted (platform/interrupt.hpp) the status is interrupted_exit_status (130
// for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), except for the hooks' commands, which answer 0.
int run(std::string_view argv0, const std::vector<std::string>& args);

// The usage of every subcommand, as printed by "vell --help".
std::string usage_text();

// Writes "vell: " and the message to standard error and returns EXIT_FAILED.
int fail(std::string_view message);

inline constexpr std::string_view GIT_NOT_FOUND_TEXT = "git not found on PATH";

// For the commands that cannot do anything without git: when no git is found on PATH, writes
// "vell: git not found on PATH" and gives EXIT_FAILED, before any of the library's own warnings
// could stand in for it; nothing otherwise.
std::optional<int> without_git();

// Text for a person's screen on one line (git::one_line), its control characters escaped as JSON
// escapes them ("\u001b", "\t"), DEL and the C1 controls included: text that came from git or a
// server can neither move the cursor, clear the screen nor set the terminal's title. Bytes that
// are not UTF-8 show as U+FFFD.
std::string shown_line(std::string_view text);

// Writes "vell: " and the message, then the usage line of `command` (every command's when it is
// empty or unknown) to standard error and returns EXIT_USAGE.
int usage_error(std::string_view command, std::string_view message);

// The one of `known` that `given` was most likely meant to be: where `given` (two characters at
// least) begins some of them, the shortest when it begins all the others, else none; otherwise
// the nearest within two edits (an insertion, a deletion, a substitution or the swap of two
// neighbours) and half the name's length. Nothing when `given` is one of them.
std::optional<std::string_view> did_you_mean(std::string_view given,
                                             std::span<const std::string_view> known);

// Text of many lines for a person's screen (a log, a diff): each line as shown_line shows it, but
// tabs and the line breaks kept.
std::string shown_lines(std::string_view text);

}  // namespace vell::cli
