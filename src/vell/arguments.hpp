#pragma once
// The one reading of a subcommand's arguments: options anywhere before "--", their values as the
// next argument or after "=", everything after "--" plain data. Nothing that begins with "-"
// before "--" is ever taken as an id, a URL or a file name: it is an option or a usage error, so
// that a mistyped flag cannot become an agent, a branch or the remote.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell::cli {

inline constexpr std::string_view END_OF_OPTIONS = "--";

enum class OptionValue {
    None,  // a flag: "--json"
    Text,  // any text, one beginning with "-" included: "-m MESSAGE"
    // An agent id or a URL: given as the next argument it must not begin with "-", which would
    // far more likely be a forgotten value followed by the next option than a name; attached
    // after "=" it is taken as it stands.
    Name,
};

struct KnownOption {
    std::string_view name;  // "-m", "--agent", "--json"
    OptionValue value = OptionValue::None;
};

struct ParsedArgs {
    // Each option given, in order, with its value (empty for a flag).
    std::vector<std::pair<std::string, std::string>> options;
    // The other arguments, those after "--" included, in order.
    std::vector<std::string> positionals;

    // The value of `name` when given once; the caller has already refused a repetition.
    std::optional<std::string> option(std::string_view name) const;
    bool has(std::string_view name) const { return option(name).has_value(); }
};

// True when "-h" or "--help" stands among `args` before any "--".
bool asks_for_help(std::span<const std::string> args);

// The arguments read by `options`, or the usage error's message. `dash_hint` follows the message
// of an unknown option and says what to do instead when a value that begins with "-" was meant
// (", an agent id that begins with '-' goes after '--'"); it may be empty. An option given twice
// is an error.
std::expected<ParsedArgs, std::string> parse_args(std::span<const std::string> args,
                                                  std::span<const KnownOption> options,
                                                  std::string_view dash_hint);

// For a command that takes no arguments: nothing, or the usage error's message for the first.
std::optional<std::string> no_arguments(std::span<const std::string> args);

}  // namespace vell::cli
