/*
 * Turns a subcommand's raw arguments into options and positionals in one left-to-right pass,
 * checked against the table of options the caller passes in. The first problem ends the pass and
 * comes back as message text, so a caller gets either a complete result or an error, never a
 * partial one. Printing and exit statuses are left to the caller.
 */
#include "vell/arguments.hpp"

#include <algorithm>

namespace vell::cli {

namespace {

const KnownOption* find_option(std::span<const KnownOption> options, std::string_view name) {
    const auto found = std::ranges::find(options, name, &KnownOption::name);
    return found == options.end() ? nullptr : &*found;
}

// A lone "-" counts too, so it is refused as an unknown option unless it follows "--".
bool looks_like_option(std::string_view arg) {
    return arg.starts_with('-');
}

}  // namespace

std::optional<std::string> ParsedArgs::option(std::string_view name) const {
    for (const auto& [given, value] : options) {
        if (given == name) return value;
    }
    return std::nullopt;
}

bool asks_for_help(std::span<const std::string> args) {
    for (const auto& arg : args) {
        if (arg == END_OF_OPTIONS) return false;
        // Options are not interpreted here, so even the "-h" in "-m -h" asks for help.
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

std::expected<ParsedArgs, std::string> parse_args(std::span<const std::string> args,
                                                  std::span<const KnownOption> options,
                                                  std::string_view dash_hint) {
    ParsedArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == END_OF_OPTIONS) {
            const auto data = args.subspan(i + 1);
            parsed.positionals.insert(parsed.positionals.end(), data.begin(), data.end());
            break;
        }
        if (!looks_like_option(arg)) {
            parsed.positionals.push_back(arg);
            continue;
        }
        // "--name=value" for long options only: a short one's "=" would be part of its value.
        std::string name = arg;
        // Kept apart from an empty value: "--json=" holds an empty string and is refused for a
        // flag, while "--json" holds nothing.
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            // Splits at the first "=", so "--agent=a=b" gives "--agent" and "a=b".
            if (const auto equals = arg.find('='); equals != std::string::npos) {
                name = arg.substr(0, equals);
                attached = arg.substr(equals + 1);
            }
        }
        // A short option is looked up whole, so "-mtext" is unknown even where "-m" is known.
        const KnownOption* known = find_option(options, name);
        if (known == nullptr) {
            return std::unexpected("unknown option '" + arg + "'" + std::string(dash_hint));
        }
        if (parsed.has(name)) return std::unexpected(name + " given more than once");
        if (known->value == OptionValue::None) {
            if (attached) return std::unexpected(name + " takes no value");
            // The empty string still makes has() true, which is how a repeated flag is caught.
            parsed.options.emplace_back(name, std::string());
            continue;
        }
        if (attached) {
            parsed.options.emplace_back(name, *attached);
            continue;
        }
        // "--" is not taken as a value, even for Text.
        if (i + 1 == args.size() || args[i + 1] == END_OF_OPTIONS) {
            return std::unexpected(name + " needs a value");
        }
        const std::string& value = args[++i];
        if (known->value == OptionValue::Name && looks_like_option(value)) {
            return std::unexpected(name + " needs a value, not '" + value +
                                   "'; a value that begins with '-' is written " + name + "=" +
                                   value);
        }
        parsed.options.emplace_back(name, value);
    }
    return parsed;
}

std::optional<std::string> no_arguments(std::span<const std::string> args) {
    // With no known options, only positionals can get through; a lone "--" passes.
    const auto parsed = parse_args(args, {}, "");
    if (!parsed) return parsed.error();
    if (!parsed->positionals.empty()) {
        return "unexpected argument '" + parsed->positionals.front() + "'";
    }
    return std::nullopt;
}

}  // namespace vell::cli
