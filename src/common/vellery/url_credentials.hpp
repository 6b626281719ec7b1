#pragma once
// URLs are shown without their credentials. A remote URL may carry a user name and password, or
// a token standing in the user name ("https://token@host/x.git"); the stored URL keeps them
// (git needs them), but whatever vell shows hides the whole user-info part as "***", also where
// a URL appears inside git's error text.

#include <string>
#include <string_view>

namespace vell::vellery {

inline constexpr std::string_view HIDDEN_CREDENTIALS = "***";

// `text` with the user-info part of every "scheme://user-info@host" URL in it replaced by
// HIDDEN_CREDENTIALS. The scp-like form "user@host:path" has no scheme and names an account, not
// a secret: it is left as it is.
std::string hide_url_credentials(std::string_view text);

}  // namespace vell::vellery
