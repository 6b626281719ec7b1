#pragma once
// URLs are shown without their credentials. A remote URL may carry a user name and password, or
// a token standing in the user name ("https://token@host/x.git"); the stored URL keeps them
// (git needs them), but whatever vell shows hides the whole user-info part as "***", also where
// a URL appears inside git's error text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vell::vellery {

inline constexpr std::string_view HIDDEN_CREDENTIALS = "***";

// `url` as shown to a person: its whole user-info, by the URL's own rule (what stands before the
// last "@" of the authority, which ends at the first "/", "?" or "#"), as HIDDEN_CREDENTIALS,
// whatever characters it holds. Any scheme: "ssh://git@host" shows as "ssh://***@host".
std::string shown_url(std::string_view url);

// Whether `url` has a user-info part at all (shown_url would hide something): a record with such
// a URL is its owner's alone.
bool url_holds_user_info(std::string_view url);

// `url`, which names a user name and no password ("https://alice@host/x.git"), with `password`
// added percent-encoded ("https://alice:p%40ss@host/x.git"), so that every reader of the URL,
// git included, takes the same password from it; or why it cannot take one.
std::expected<std::string, std::string> url_with_password(std::string_view url,
                                                          std::string_view password);

// `text` with the user-info part of every "scheme://user-info@host" URL in it replaced by
// HIDDEN_CREDENTIALS. The scp-like form "user@host:path" has no scheme and names an account, not
// a secret: it is left as it is.
std::string hide_url_credentials(std::string_view text);

// The same, and the user-info of `known_url` (the record's remote) hidden wherever it is quoted
// after "://", whatever characters it holds.
std::string hide_url_credentials(std::string_view text, std::string_view known_url);

// The credentials a "scheme://user:password@host/..." URL carries, percent-decoded as git decodes
// them, for the schemes whose credentials git asks a credential helper for (http, https, ftp,
// ftps). A URL with a user name and no password ("https://alice@host", or a token standing in
// the user name) has none: the user's own helpers may know it, else the token alone is the
// credential. "user:@host" has an empty one.
struct UrlCredentials {
    std::string protocol;  // lower case, as git names it to a credential helper
    std::string host;      // with ":port" when the URL names one
    std::string username;
    std::optional<std::string> password;

    bool operator==(const UrlCredentials&) const = default;
};
std::optional<UrlCredentials> url_credentials(std::string_view url);

// The URL as the store's git config holds it: for a URL with credentials (url_credentials) the
// whole user-info part is left out, since a credential helper hands them over instead; for any
// other scheme only a password is left out, the user name being the account to log in as
// ("ssh://git@host/x"). Anything else comes back as it is.
std::string url_without_secrets(std::string_view url);

}  // namespace vell::vellery
