#include "common/sync/remote_check.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/git/git_runner.hpp"
#include "common/sync/origin_credentials.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "platform/text_lines.hpp"
#include "platform/utf8.hpp"

namespace vell::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SCHEME_END = "://";
constexpr std::string_view TRANSPORT_END = "::";

// The characters git allows in a scheme or transport name.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The name at the start of `text` made of scheme characters, when `end` follows it.
std::optional<std::string> name_before(std::string_view text, std::string_view end) {
    const auto stop = std::find_if_not(text.begin(), text.end(), is_scheme_char) - text.begin();
    if (stop == 0 || !text.substr(static_cast<std::size_t>(stop)).starts_with(end)) {
        return std::nullopt;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(stop)));
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// git looks for its remote helpers on PATH and in its own exec path.
bool helper_installed(const std::string& name) {
    std::vector<fs::path> also_in;
    if (auto exec_path =
            git::run_git({"--exec-path"}, std::nullopt, git::in_force(git::LIMIT_STORE_QUERY))) {
        also_in.push_back(platform::path_from_text(*exec_path));
    }
    return platform::program_installed("git-remote-" + name, also_in);
}

std::optional<std::string> authority_problem(std::string_view authority, bool host_needed) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "the host in brackets is not closed";
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return "text follows the bracketed host";
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        const auto host = authority.substr(0, colon);
        if (host.empty() && host_needed) return "it names no host";
        if (host.find_first_of("[] \t") != std::string_view::npos) {
            return "the host holds a character no host name has";
        }
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    }
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return "the port is not a number";
    }
    return std::nullopt;
}

std::expected<std::string, std::string> accept_scheme_url(const std::string& given,
                                                          const std::string& scheme) {
    const std::string known = lower(scheme);
    if (std::ranges::find(GIT_SCHEMES, known) == GIT_SCHEMES.end() && !helper_installed(known)) {
        return std::unexpected("git knows no scheme \"" + scheme + "\" (no git-remote-" + known +
                               " is installed)");
    }
    const std::string_view rest = std::string_view(given).substr(scheme.size() + SCHEME_END.size());
    const auto authority = rest.substr(0, rest.find('/'));
    if (auto problem = authority_problem(authority, known != "file")) {
        return std::unexpected(*problem);
    }
    return given;
}

bool starts_with_drive(std::string_view text) {
    return text.size() >= 3 &&
           ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
           text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

}  // namespace

std::expected<std::string, std::string> accept_remote(const std::string& given,
                                                      const fs::path& working_dir) {
    if (const auto scheme = name_before(given, SCHEME_END)) {
        return accept_scheme_url(given, *scheme);
    }
    if (const auto transport = name_before(given, TRANSPORT_END)) {
        if (!helper_installed(lower(*transport))) {
            return std::unexpected("git knows no transport \"" + *transport + "\" (no git-remote-" +
                                   lower(*transport) + " is installed)");
        }
        return given;
    }
    const auto colon = given.find(':');
    if (colon != std::string::npos && colon < given.find('/') && !starts_with_drive(given)) {
        if (colon == 0) return std::unexpected("it names no host before the \":\"");
        return given;
    }
    const fs::path named = platform::path_from_text(given);
    const fs::path absolute =
        (named.is_absolute() ? named : working_dir / named).lexically_normal();
    if (!platform::exists_following_links(absolute)) {
        return std::unexpected(
            "it is no URL git knows (ssh://, https://, ...), no host:path, and "
            "no path that exists (" +
            platform::path_text_lossy(absolute) + ")");
    }
    // Text that is no Unicode cannot go into the record; the path stays as given then.
    return platform::path_text_strict(absolute).value_or(given);
}

std::string remote_check_words(const std::string& url) {
    auto args = origin_config_args(url);
    args.insert(args.end(),
                {"ls-remote", "--quiet", std::string(git::END_OF_OPTIONS), wired_origin_url(url)});
    const auto looked = git::run_git(args, std::nullopt, git::in_force(git::LIMIT_REMOTE_CHECK));
    if (looked) return std::string(REACHABLE_WORDS);
    switch (looked.error().kind) {
        case git::GitRunError::Kind::SpawnFailed:
            return "git could not be started";
        case git::GitRunError::Kind::Timeout:
            return "no answer within " + std::to_string(git::LIMIT_REMOTE_CHECK.count() / 1000) +
                   " s";
        case git::GitRunError::Kind::Interrupted:
            return "interrupted";
        case git::GitRunError::Kind::Io:
            return "git's answer could not be read: " + platform::error_text(looked.error().io);
        case git::GitRunError::Kind::NonZero:
        case git::GitRunError::Kind::Refused:
            break;
    }
    for (const auto line :
         platform::split_lines(looked.error().said(), platform::CarriageReturn::Dropped)) {
        const auto words = platform::trim_unicode_whitespace(line);
        if (!words.empty()) return vellery::hide_url_credentials(std::string(words));
    }
    return "git failed without a word";
}

}  // namespace vell::sync
