#include "common/sync/origin_credentials.hpp"

#include <mutex>

#include "common/vellery/url_credentials.hpp"
#include "platform/fs.hpp"
#include "platform/text_lines.hpp"

namespace vell::sync {

namespace {

std::mutex helper_mutex;
std::optional<std::filesystem::path> helper_program;

std::optional<std::filesystem::path> current_helper() {
    const std::lock_guard lock(helper_mutex);
    return helper_program;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The config name of the helper list for the URL's protocol and host. A host that "-c" could not
// carry intact (an "=" ends the name there) takes the list of every URL instead: the command talks
// to origin alone either way.
std::string helper_key(const vellery::UrlCredentials& credentials) {
    if (credentials.host.find_first_of("=\n") != std::string::npos) return "credential.helper";
    return "credential." + credentials.protocol + "://" + credentials.host + ".helper";
}

}  // namespace

void use_credential_helper(const std::filesystem::path& program) {
    const std::lock_guard lock(helper_mutex);
    helper_program = program;
}

std::string credential_helper_command(const std::filesystem::path& program) {
    // git hands a "!" helper to the shell (Git for Windows to its own): inside double quotes only
    // these four keep a meaning, and a backslash before them takes it away.
    std::string quoted = "!\"";
    for (const char c : platform::path_text_lossy(program)) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\" credential";
}

std::vector<std::string> origin_config_args(const std::optional<std::string>& remote_url) {
    if (!remote_url) return {};
    const auto credentials = vellery::url_credentials(*remote_url);
    if (!credentials) return {};
    const auto key = helper_key(*credentials);
    std::vector<std::string> args;
    // An empty value empties the list gathered so far; "-c" comes after every config file. A URL
    // with a user name alone leaves the password to the user's own helpers, ours coming last.
    if (credentials->password) args = {"-c", key + "="};
    if (const auto program = current_helper()) {
        args.insert(args.end(), {"-c", key + "=" + credential_helper_command(*program)});
    }
    return args;
}

std::string wired_origin_url(const std::string& remote_url) {
    return vellery::url_without_secrets(remote_url);
}

std::string credential_answer(std::string_view action, std::string_view request,
                              const std::optional<std::string>& remote_url) {
    if (action != "get" || !remote_url) return {};
    const auto credentials = vellery::url_credentials(*remote_url);
    if (!credentials) return {};
    std::optional<std::string_view> protocol;
    std::optional<std::string_view> host;
    bool password_known = false;
    for (const auto line : platform::split_lines(request, platform::CarriageReturn::Dropped)) {
        if (line.empty()) break;  // the end of git's request
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto name = line.substr(0, equals);
        const auto value = line.substr(equals + 1);
        if (name == "protocol") protocol = value;
        if (name == "host") host = value;
        if (name == "password") password_known = true;
    }
    // Never the record's secret for another server: a redirect, or a URL rewritten elsewhere.
    if (!protocol || !host || !same_text_ignoring_case(*protocol, credentials->protocol) ||
        !same_text_ignoring_case(*host, credentials->host)) {
        return {};
    }
    // A value with a line break would end the answer early and let the rest read as a key of its
    // own: such a credential is not handed over.
    const std::string password = credentials->password.value_or("");
    if (credentials->username.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos ||
        password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        return {};
    }
    // A URL with a user name alone: a password one of the user's helpers found before us stands;
    // with none, the user name is a token that needs no password.
    if (!credentials->password && password_known) return "username=" + credentials->username + "\n";
    return "username=" + credentials->username + "\npassword=" + password + "\n";
}

}  // namespace vell::sync
