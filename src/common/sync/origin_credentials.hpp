#pragma once
// Credentials of the remote stay out of the store's git config and off every command line. The
// record keeps the URL as the user gave it; origin is wired without its user-info, and the git
// commands that talk to origin get the credentials from a credential helper of our own (git's
// credential helper protocol), which answers from the record. Only for a URL that carries
// credentials: the user's own helpers keep serving every other URL.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::sync {

// The program git runs as the credential helper, as `<program> credential <action>`: the program
// embedding the store (vell) names itself once at start. Without it a URL's credentials reach
// no git at all, and a remote that wants them fails as one that asks for a password.
void use_credential_helper(const std::filesystem::path& program);

// The helper as credential.helper takes it: "!" and the program's path in double quotes (a path
// with spaces), then the helper's subcommand; git appends the action.
std::string credential_helper_command(const std::filesystem::path& program);

// "-c" pairs that go before the subcommand of a git command talking to origin. For a URL with a
// password: the helper list for that URL emptied (no helper of the user's is handed the record's
// secret, nor asked in its stead), then ours. For a URL with a user name alone: ours after the
// user's helpers, which git asks first. Nothing for any other URL.
std::vector<std::string> origin_config_args(const std::optional<std::string>& remote_url);

// The URL as origin is wired in the store's git config (vellery::url_without_secrets).
std::string wired_origin_url(const std::string& remote_url);

// What the helper writes for one request of git's: `action` is git's ("get", "store", "erase"),
// `request` the key=value lines git wrote. Only "get" for the protocol and host of the record's
// URL is answered, with its user name and password lines; for a URL with a user name alone the
// password is empty, and left out where the request already holds one (a helper of the user's
// found it). Anything else gets nothing.
std::string credential_answer(std::string_view action, std::string_view request,
                              const std::optional<std::string>& remote_url);

}  // namespace vell::sync
