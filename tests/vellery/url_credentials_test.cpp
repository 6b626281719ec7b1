#include "common/vellery/url_credentials.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vell::vellery
