#pragma once
// URLs are shown without their credentials. A remote URL may carry a user name and password, or
// a token standing in the user name ("https://token@host/x.git"); the stored URL keeps them
// (git needs them), but whatever vell shows hides the whole user-info part as "***", also where
// a URL appears inside git's error text.

#include <optional>
#include <string>
#include <string_view>

namespace vell::vellery {

inline constexpr std::string_view HIDDEN_CREDENTIALS = "***";

// `text` with the user-info part of every "scheme://user-info@host" URL in it replaced by
// HIDDEN_CREDENTIALS. The scp-like form "user@host:path" has no scheme and names an account, not
// a secret: it is left as it is.
std::string hide_url_credentials(std::string_view text);

// The credentials a "scheme://user:password@host/..." URL carries, percent-decoded as git decodes
// them, for the schemes whose credentials git asks a credential helper for (http, https, ftp,
// ftps). A URL with a user name and no password (a token standing in the user name) has an empty
// password: the token alone is the credential.
struct UrlCredentials {
    std::string protocol;  // lower case, as git names it to a credential helper
    std::string host;      // with ":port" when the URL names one
    std::string username;
    std::string password;

    bool operator==(const UrlCredentials&) const = default;
};
std::optional<UrlCredentials> url_credentials(std::string_view url);

// The URL as the store's git config holds it: for a URL with credentials (url_credentials) the
// whole user-info part is left out, since a credential helper hands them over instead; for any
// other scheme only a password is left out, the user name being the account to log in as
// ("ssh://git@host/x"). Anything else comes back as it is.
std::string url_without_secrets(std::string_view url);

}  // namespace vell::vellery
