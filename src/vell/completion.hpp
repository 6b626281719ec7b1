#pragma once
// The shells' completion scripts, made from the table the help prints (cli::synopses), so that
// what a shell offers is what the help lists: the commands, their options, the words of "sync",
// the agents' ids where a usage says ID and files where it says FILE.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vell::cli {

inline constexpr std::string_view COMPLETION_SHELLS[] = {"bash", "zsh"};

// What one usage line lets a shell complete.
struct CompletionForm {
    std::string command;
    std::string word;  // the first word after the command ("status" of "sync status"), or none
    std::vector<std::string> options;         // "-m", "--json"
    std::vector<std::string> valued_options;  // those of `options` that take a value
    std::vector<std::string> id_options;      // those of `valued_options` whose value is an ID
    // What each positional argument after `word` is: "ID", "FILE", "FILE..." (any number),
    // "COMMAND", "URL", or alternatives "bash|zsh".
    std::vector<std::string> positionals;
};

// Every form of every command of the help, in its order; the help's own alternatives ("vell
// --help | vell -h") are commands of their own.
std::vector<CompletionForm> completion_forms();

// The words a shell offers right after "vell", in the help's order.
std::vector<std::string> completion_commands();

// The script for `shell`, one of COMPLETION_SHELLS; the usage error's message otherwise.
std::expected<std::string, std::string> completion_script(std::string_view shell);

}  // namespace vell::cli
