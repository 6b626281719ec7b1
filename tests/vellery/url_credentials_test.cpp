#include "common/vellery/url_credentials.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vell::vellery {
namespace {

TEST(UrlCredentials, TheWholeUserInfoIsHiddenAndNothingElse) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"https://user:token@host/x.git", "https://***@host/x.git"},
        {"https://ghp_secret@github.com/u/x.git", "https://***@github.com/u/x.git"},
        {"ssh://git@host:2222/x.git", "ssh://***@host:2222/x.git"},
        {"https://u:p%40ss@w@host/x", "https://***@host/x"},
        {"https://host/x.git", "https://host/x.git"},
        {"https://host/user@example.com/x.git", "https://host/user@example.com/x.git"},
        // scp-like: an account name, not a secret.
        {"git@github.com:u/x.git", "git@github.com:u/x.git"},
        {"/srv/agents.git", "/srv/agents.git"},
        {"file:///srv/agents.git", "file:///srv/agents.git"},
        {"fatal: unable to access 'https://u:tok@h/x.git/': Could not resolve host: h\n",
         "fatal: unable to access 'https://***@h/x.git/': Could not resolve host: h\n"},
        {"remote http://a:b@h1/x and git+ssh://c@h2/y then",
         "remote http://***@h1/x and "
         "git+ssh://***@h2/y then"},
        {"fatal: could not read Username for 'http://127.0.0.1:80': terminal prompts disabled",
         "fatal: could not read Username for 'http://127.0.0.1:80': terminal prompts disabled"},
        {"://user@host", "://user@host"},
        {"https://tok@host", "https://***@host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hide_url_credentials(c.text), c.shown) << c.text;
    }
}

// The credentials git would take from the URL, as a credential helper hands them over: only for
// the schemes git asks helpers for, percent-decoded, the last "@" ending the user-info.
TEST(UrlCredentials, CredentialsAreThoseGitTakesFromTheUrl) {
    struct Case {
        std::string url;
        std::optional<UrlCredentials> credentials;
    };
    const Case cases[] = {
        {"https://user:s3cret@example.org/x.git",
         UrlCredentials{"https", "example.org", "user", "s3cret"}},
        {"HTTP://u:p@127.0.0.1:8080/x.git", UrlCredentials{"http", "127.0.0.1:8080", "u", "p"}},
        {"https://ghp_token@github.com/u/x.git",
         UrlCredentials{"https", "github.com", "ghp_token", ""}},
        {"https://me%40corp:p%3Aa%25ss@host", UrlCredentials{"https", "host", "me@corp", "p:a%ss"}},
        {"https://u:p@ss@host/x", UrlCredentials{"https", "host", "u", "p@ss"}},
        {"https://u:%zz@host/x", UrlCredentials{"https", "host", "u", "%zz"}},
        {"https://host/user@example.com/x.git", std::nullopt},
        {"https://host/x.git", std::nullopt},
        {"ssh://git:pw@host/x.git", std::nullopt},
        {"git@github.com:u/x.git", std::nullopt},
        {"/srv/a@b.git", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_credentials(c.url), c.credentials) << c.url;
    }
}

// What the store's git config holds: no user-info at all where a helper hands it over, only the
// account name where the transport logs in as it.
TEST(UrlCredentials, TheWiredUrlHoldsNoSecret) {
    struct Case {
        std::string url;
        std::string wired;
    };
    const Case cases[] = {
        {"https://user:s3cret@example.org/x.git", "https://example.org/x.git"},
        {"https://ghp_token@github.com/u/x.git", "https://github.com/u/x.git"},
        {"http://u:p@ss@127.0.0.1:80/x?y", "http://127.0.0.1:80/x?y"},
        {"ftps://u:p@host", "ftps://host"},
        {"ssh://git:pw@host:22/x.git", "ssh://git@host:22/x.git"},
        {"ssh://git@host/x.git", "ssh://git@host/x.git"},
        {"git@github.com:u/x.git", "git@github.com:u/x.git"},
        {"https://host/user@example.com/x.git", "https://host/user@example.com/x.git"},
        {"/srv/agents.git", "/srv/agents.git"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_without_secrets(c.url), c.wired) << c.url;
    }
}

}  // namespace
}  // namespace vell::vellery
