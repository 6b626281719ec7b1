#include "common/vellery/url_credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync_fixtures/sync_fixtures.hpp"
#include "platform/process.hpp"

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
         UrlCredentials{"https", "github.com", "ghp_token", std::nullopt}},
        {"https://u:@host/x", UrlCredentials{"https", "host", "u", ""}},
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

// Passwords with each character that ends a URL in a message, or that a URL's own syntax gives a
// meaning, raw and percent-encoded.
struct OddPassword {
    const char* raw;      // as it stands in the URL
    const char* decoded;  // the password it stands for
    // git's own reading of the URL takes the first "@" as the end of the user-info; ours, as the
    // URL's rule has it, the last one.
    bool git_reads_it_as_written = true;
};
const OddPassword ODD_PASSWORDS[] = {
    {"pa ss", "pa ss"},   {"pa\tss", "pa\tss"},         {"pa'ss", "pa'ss"},
    {"pa\"ss", "pa\"ss"}, {"pa<ss", "pa<ss"},           {"pa>ss", "pa>ss"},
    {"pa`ss", "pa`ss"},   {"pa@ss", "pa@ss", false},    {"pa:ss", "pa:ss"},
    {"pa%40ss", "pa@ss"}, {"pa%3Ass", "pa:ss"},         {"pa%2Fss", "pa/ss"},
    {"pa%20ss", "pa ss"}, {"'a b\"<c>`", "'a b\"<c>`"}, {"%25zz", "%zz"},
};

const std::string HOST = "127.0.0.1:8443";

std::string url_with(std::string_view user_info) {
    return "https://" + std::string(user_info) + "@" + HOST + "/x.git";
}

// Shown, stored, wired and judged by one reading of the URL: the whole user-info hidden, none of
// it wired, and the record its owner's alone.
TEST(UrlCredentials, AnyPasswordIsReadToTheAuthoritysLastAt) {
    for (const auto& p : ODD_PASSWORDS) {
        const std::string url = url_with(std::string("alice:") + p.raw);
        SCOPED_TRACE(url);
        EXPECT_EQ(shown_url(url), "https://***@" + HOST + "/x.git");
        EXPECT_TRUE(url_holds_user_info(url));
        EXPECT_EQ(url_without_secrets(url), "https://" + HOST + "/x.git");
        EXPECT_EQ(url_credentials(url), (UrlCredentials{"https", HOST, "alice", p.decoded}));
        EXPECT_EQ(hide_url_credentials("fatal: unable to access '" + url + "': refused", url),
                  "fatal: unable to access 'https://***@" + HOST + "/x.git': refused");
        const auto stored = url_with_password(url_with("alice"), p.decoded);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(url_credentials(*stored), (UrlCredentials{"https", HOST, "alice", p.decoded}))
            << *stored;
        EXPECT_EQ(shown_url(*stored), "https://***@" + HOST + "/x.git");
    }
}

TEST(UrlCredentials, ShownUrlHidesTheUserInfoOfAnyScheme) {
    struct Case {
        std::string url;
        std::string shown;
        bool holds_user_info;
    };
    const Case cases[] = {
        {"ssh://git@host:22/x.git", "ssh://***@host:22/x.git", true},
        {"https://a b@host/x?y@z", "https://***@host/x?y@z", true},
        {"https://host/x@y", "https://host/x@y", false},
        {"https://host?x@y", "https://host?x@y", false},
        {"https://host#x@y", "https://host#x@y", false},
        {"git@host:x.git", "git@host:x.git", false},
        {"/srv/a@b.git", "/srv/a@b.git", false},
        {"https://@host/x", "https://***@host/x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_url(c.url), c.shown) << c.url;
        EXPECT_EQ(url_holds_user_info(c.url), c.holds_user_info) << c.url;
    }
}

TEST(UrlCredentials, APasswordIsAddedOnlyToAUrlThatNamesTheUserAlone) {
    struct Case {
        std::string url;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"https://alice@host/x.git", "https://alice:p%20%40%3A%2F%25~._-w@host/x.git"},
        {"HTTP://al%40ice@host:8080", "HTTP://al%40ice:p%20%40%3A%2F%25~._-w@host:8080"},
        {"https://host/x.git", std::nullopt},
        {"https://alice:old@host/x.git", std::nullopt},
        {"https://:old@host/x.git", std::nullopt},
        {"https://@host/x.git", std::nullopt},
        {"ssh://git@host/x.git", std::nullopt},
        {"git@host:x.git", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto stored = url_with_password(c.url, "p @:/%~._-w");
        EXPECT_EQ(stored ? std::optional(*stored) : std::nullopt, c.stored) << c.url;
        EXPECT_FALSE(!stored && stored.error().empty()) << c.url;
    }
}

// What `git credential fill` makes of the URL, its helpers emptied: git's own parse.
std::optional<UrlCredentials> git_reading(const std::string& url) {
    platform::ProcessRequest run;
    run.program = "git";
    run.args = {"-c", "credential.helper=", "credential", "fill"};
    run.stdin_mode = platform::StdinMode::Bytes;
    run.stdin_bytes = "url=" + url + "\n\n";
    run.stdout_mode = platform::OutputMode::Capture;
    run.stderr_mode = platform::OutputMode::Capture;
    run.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    run.limit = std::chrono::seconds(30);
    const auto ran = platform::run_process(run);
    EXPECT_TRUE(ran.has_value() && ran->exit_code == 0) << url << (ran ? ran->err : "");
    if (!ran || ran->exit_code != 0) return std::nullopt;
    UrlCredentials read;
    std::string_view out = ran->out;
    while (!out.empty()) {
        const auto end = out.find('\n');
        const auto line = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto name = line.substr(0, equals);
        const std::string value(line.substr(equals + 1));
        if (name == "protocol") read.protocol = value;
        if (name == "host") read.host = value;
        if (name == "username") read.username = value;
        if (name == "password") read.password = value;
    }
    return read;
}

// git takes from the URL the user name and password we hand over, for each odd password as
// written, and for each as --password-stdin stores it.
TEST(UrlCredentials, GitReadsTheCredentialsWeRead) {
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    for (const auto& p : ODD_PASSWORDS) {
        std::vector<std::string> urls = {*url_with_password(url_with("alice"), p.decoded)};
        if (p.git_reads_it_as_written) urls.push_back(url_with(std::string("alice:") + p.raw));
        for (const auto& url : urls) {
            EXPECT_EQ(git_reading(url), url_credentials(url)) << url;
        }
    }
}

}  // namespace
}  // namespace vell::vellery
