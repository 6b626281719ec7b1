#include "common/sync/origin_credentials.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_repos.hpp"
#include "common/support/fake_git.hpp"
#include "common/support/files.hpp"
#include "common/sync/pull_cycle.hpp"
#include "common/sync/sync_gate.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace vell::sync {
namespace {

namespace fs = std::filesystem;
using vellery::SyncState;

const std::string SECRET_URL = "https://agent%40corp:pa%3Ass@git.example.org:8443/store.git";

// git's request and what the helper answers: the record's credentials for its own protocol and
// host only, never for another server and never to store or erase.
TEST(CredentialAnswer, OnlyTheRecordsProtocolAndHostGetItsCredentials) {
    struct Case {
        const char* name;
        std::string action;
        std::string request;
        std::optional<std::string> url;
        std::string answer;
    };
    const std::string granted = "username=agent@corp\npassword=pa:ss\n";
    const Case cases[] = {
        {"same protocol and host", "get",
         "protocol=https\nhost=git.example.org:8443\npath=store.git\n\n", SECRET_URL, granted},
        {"host in another case", "get", "protocol=HTTPS\nhost=GIT.example.org:8443\n", SECRET_URL,
         granted},
        {"request with CRLF", "get", "protocol=https\r\nhost=git.example.org:8443\r\n\r\n",
         SECRET_URL, granted},
        {"another port", "get", "protocol=https\nhost=git.example.org\n", SECRET_URL, ""},
        {"another host", "get", "protocol=https\nhost=evil.example\n", SECRET_URL, ""},
        {"plain http", "get", "protocol=http\nhost=git.example.org:8443\n", SECRET_URL, ""},
        {"no host", "get", "protocol=https\n", SECRET_URL, ""},
        {"after the request's end", "get", "protocol=https\n\nhost=git.example.org:8443\n",
         SECRET_URL, ""},
        {"store", "store", "protocol=https\nhost=git.example.org:8443\n", SECRET_URL, ""},
        {"erase", "erase", "protocol=https\nhost=git.example.org:8443\n", SECRET_URL, ""},
        {"URL without credentials", "get", "protocol=https\nhost=git.example.org\n",
         "https://git.example.org/store.git", ""},
        {"no URL", "get", "protocol=https\nhost=git.example.org\n", std::nullopt, ""},
        {"token alone", "get", "protocol=https\nhost=github.com\n",
         "https://ghp_tok@github.com/u/x.git", "username=ghp_tok\npassword=\n"},
        {"user name alone, the user's helper found the password", "get",
         "protocol=https\nhost=github.com\npassword=from-user\n",
         "https://alice@github.com/u/x.git", "username=alice\n"},
        {"an empty password given", "get", "protocol=https\nhost=github.com\npassword=x\n",
         "https://alice:@github.com/u/x.git", "username=alice\npassword=\n"},
        {"a password with a space", "get", "protocol=https\nhost=h\n", "https://u:a b'c@h/x",
         "username=u\npassword=a b'c\n"},
        {"a line break in the password", "get", "protocol=https\nhost=h\n",
         "https://u:a%0Apassword=b@h/x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(credential_answer(c.action, c.request, c.url), c.answer);
    }
}

TEST(OriginConfig, OnlyAUrlWithCredentialsTakesOverTheHelperList) {
    EXPECT_TRUE(origin_config_args(std::nullopt).empty());
    EXPECT_TRUE(origin_config_args("https://git.example.org/store.git").empty());
    EXPECT_TRUE(origin_config_args("/srv/store.git").empty());
    EXPECT_TRUE(origin_config_args("ssh://git@host/store.git").empty());
    const auto args = origin_config_args(SECRET_URL);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-c");
    EXPECT_EQ(args[1], "credential.https://git.example.org:8443.helper=");
    for (const auto& arg : args) {
        EXPECT_EQ(arg.find("pa"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("agent"), std::string::npos) << arg;
    }
}

// A user name alone leaves the user's helpers in place, ours after them.
TEST(OriginConfig, AUserNameAloneAppendsOurHelperToTheUsers) {
    use_credential_helper("/opt/vell");
    for (const std::string url :
         {"https://alice@git.example.org/x.git", "https://tok en'@git.example.org/x.git"}) {
        const auto args = origin_config_args(url);
        ASSERT_EQ(args.size(), 2u) << url;
        EXPECT_EQ(args[0], "-c");
        EXPECT_EQ(args[1], "credential.https://git.example.org.helper=" +
                               credential_helper_command("/opt/vell"));
    }
}

#ifndef _WIN32
// The helper as git runs it, through the shell: a path with spaces, quotes and "$" still names
// the program; and the user's own helper is neither asked nor handed anything for the record's
// URL, while it still serves every other URL.
TEST(OriginConfig, GitAsksOurHelperAloneForTheRecordsUrl) {
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    test::AgentRepos repos;
    const fs::path odd = repos.root() / "a dir \"with\" $HOME and `x` \\ too";
    fs::create_directories(odd);
    const fs::path ours = odd / "vell";
    test::write_text(ours,
                     "#!/bin/sh\n"
                     "[ \"$1 $2\" = \"credential get\" ] || exit 1\n"
                     "cat >/dev/null\n"
                     "printf 'username=from-ours\\npassword=ours-secret\\n'\n");
    fs::permissions(ours, fs::perms::owner_all);
    const fs::path users = repos.root() / "users-helper";
    const fs::path asked = repos.root() / "users-helper-asked";
    test::write_text(users, "#!/bin/sh\ncat >> '" + asked.string() +
                                "'\nprintf 'username=from-user\\npassword=user-secret\\n'\n");
    fs::permissions(users, fs::perms::owner_all);
    const auto global = repos.root() / "global-gitconfig";
    test::write_text(global, "[credential]\n\thelper = \"!'" + users.string() + "'\"\n");
    const test::EnvGuard config("GIT_CONFIG_GLOBAL", global.string());
    use_credential_helper(ours);

    const auto fill = [&](const std::string& url, const std::string& request) {
        std::vector<std::string> args = origin_config_args(url);
        args.insert(args.end(), {"credential", "fill"});
        platform::ProcessRequest run;
        run.program = "git";
        run.args = args;
        run.stdin_mode = platform::StdinMode::Bytes;
        run.stdin_bytes = request;
        run.stdout_mode = platform::OutputMode::Capture;
        run.stderr_mode = platform::OutputMode::Capture;
        run.env = {{"GIT_TERMINAL_PROMPT", "0"}};
        run.limit = std::chrono::seconds(30);
        auto ran = platform::run_process(run);
        EXPECT_TRUE(ran.has_value());
        return ran ? ran->out : std::string();
    };

    const auto answer = fill(SECRET_URL, "protocol=https\nhost=git.example.org:8443\n\n");
    EXPECT_NE(answer.find("username=from-ours\npassword=ours-secret\n"), std::string::npos)
        << answer;
    EXPECT_FALSE(fs::exists(asked)) << "the user's helper was asked for the record's URL";

    const auto other =
        fill("https://elsewhere.example/x.git", "protocol=https\nhost=elsewhere.example\n\n");
    EXPECT_NE(other.find("username=from-user"), std::string::npos) << other;
    EXPECT_TRUE(fs::exists(asked));
}

// For a URL that names the user alone git asks the user's helpers first and ours last: what
// theirs find stands, and ours answers only what is still missing.
TEST(OriginConfig, AUserNameAloneAsksTheUsersHelpersBeforeOurs) {
    if (!test::git_available()) GTEST_SKIP() << "git not available";
    struct Case {
        const char* name;
        std::string users_answer;  // printf format of the user's helper to "get"
        std::string filled;        // what git settles on
        std::string asked;         // who was asked, in order
    };
    const Case cases[] = {
        {"theirs knows the password", "password=user-secret\\n",
         "username=alice\npassword=user-secret\n", "user\nours(password known)\n"},
        {"theirs knows both", "username=bob\\npassword=bobs\\n", "username=bob\npassword=bobs\n",
         "user\n"},
        {"theirs knows nothing", "", "username=alice\npassword=\n", "user\nours\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentRepos repos;
        const auto log = repos.root() / "asked";
        // Ours answers as credential_answer does for the record (its own table above).
        const fs::path ours = repos.root() / "vell";
        test::write_text(ours,
                         "#!/bin/sh\n"
                         "[ \"$1 $2\" = \"credential get\" ] || exit 0\n"
                         "if grep -q '^password=' ; then\n"
                         "  echo 'ours(password known)' >> '" +
                             log.string() +
                             "'\n"
                             "  printf 'username=alice\\n'\n"
                             "else\n"
                             "  echo ours >> '" +
                             log.string() +
                             "'\n"
                             "  printf 'username=alice\\npassword=\\n'\n"
                             "fi\n");
        fs::permissions(ours, fs::perms::owner_all);
        const fs::path users = repos.root() / "users-helper";
        test::write_text(users,
                         "#!/bin/sh\n[ \"$1\" = get ] || exit 0\ncat >/dev/null\n"
                         "echo user >> '" +
                             log.string() + "'\nprintf '" + c.users_answer + "'\n");
        fs::permissions(users, fs::perms::owner_all);
        const auto global = repos.root() / "global-gitconfig";
        test::write_text(global, "[credential]\n\thelper = \"!'" + users.string() + "'\"\n");
        const test::EnvGuard config("GIT_CONFIG_GLOBAL", global.string());
        use_credential_helper(ours);

        std::vector<std::string> args = origin_config_args("https://alice@git.example.org/x.git");
        args.insert(args.end(), {"credential", "fill"});
        platform::ProcessRequest run;
        run.program = "git";
        run.args = args;
        run.stdin_mode = platform::StdinMode::Bytes;
        run.stdin_bytes = "protocol=https\nhost=git.example.org\n\n";
        run.stdout_mode = platform::OutputMode::Capture;
        run.stderr_mode = platform::OutputMode::Capture;
        run.env = {{"GIT_TERMINAL_PROMPT", "0"}};
        run.limit = std::chrono::seconds(30);
        const auto ran = platform::run_process(run);
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->out, "protocol=https\nhost=git.example.org\n" + c.filled) << ran->err;
        EXPECT_EQ(test::read_text(log), c.asked);
    }
}
#endif

class OriginWiring : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::git_available()) GTEST_SKIP() << "git not available";
        wt_ = repos_.add_agent("vintu");
    }

    std::string origin_in_config() {
        return repos_.git_out(wt_, {"config", "--get", "remote.origin.url"});
    }

    test::AgentRepos repos_;
    fs::path wt_;
};

// No part of the user-info reaches the store's config; the record keeps the URL as given.
TEST_F(OriginWiring, OriginIsWiredWithoutTheUrlsUserInfo) {
    const std::string url = "http://user:s3cret@127.0.0.1:9/store.git";
    repos_.save(test::record_with(SyncState::Enabled, url));
    ensure_origin_remote(wt_);
    EXPECT_EQ(origin_in_config(), "http://127.0.0.1:9/store.git");
    EXPECT_EQ(repos_.record().remote_url, url);
    const auto config = test::read_text(repos_.seed() / "config");
    EXPECT_EQ(config.find("s3cret"), std::string::npos) << config;
    EXPECT_EQ(config.find("user"), std::string::npos) << config;
}

// A store an older version wired with the URL's credentials is wired again by the next cycle,
// whoever started it, and even when that cycle then fails.
TEST_F(OriginWiring, AnOriginWiredWithCredentialsIsRewiredByTheNextCycle) {
    const std::string url = "http://user:s3cret@127.0.0.1:9/store.git";
    repos_.git_out(wt_, {"remote", "add", "origin", url});
    repos_.save(test::record_with(SyncState::Enabled, url));
    (void)run_cycle("a-vintu", wt_);
    EXPECT_EQ(origin_in_config(), "http://127.0.0.1:9/store.git");
    EXPECT_EQ(test::read_text(repos_.seed() / "config").find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vell::sync
