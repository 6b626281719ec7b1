// A remote behind Basic authentication, its user name and password in the URL the user enabled:
// vell's commits and sync-pulls fetch and push through vell's own credential helper, and the
// secret is nowhere but in settings.json (its owner's alone): not in the store's config, not in
// any other file of the home, and not on the command line of any process while they run.

#ifndef _WIN32  // the server is a POSIX socket, and the process list is /proc

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/support/files.hpp"
#include "common/support/store_home.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "remotes_servers.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;

const std::string AGENT = "vintu";
const std::string BRANCH = "a-vintu";
const std::string USER = "vell-user-x7q2";
const std::string PASSWORD = "pw-9Zk4-secret";

bool holds_secret(std::string_view text) {
    return text.find(USER) != std::string_view::npos ||
           text.find(PASSWORD) != std::string_view::npos;
}

// Every process's command line, read while a client of the server waits for its answer.
class CommandLineWatch {
  public:
    void start() { watching_ = true; }
    void stop() { watching_ = false; }

    void look() {
        if (!watching_) return;
        std::vector<std::string> seen;
        bool git_running = false;
        std::error_code error;
        for (fs::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            const auto name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that ends while it is read fails the read (ESRCH): it is not looked at.
            auto read = platform::read_file(it->path() / "cmdline");
            if (!read) continue;
            std::string line = std::move(*read);
            for (auto& c : line) c = c == '\0' ? ' ' : c;
            if (line.find("git") != std::string::npos) git_running = true;
            if (holds_secret(line)) seen.push_back(vellery::hide_url_credentials(line));
        }
        const std::lock_guard lock(mutex_);
        ++looks_;
        if (git_running) ++looks_at_git_;
        exposed_.insert(exposed_.end(), seen.begin(), seen.end());
    }

    int looks_at_git() {
        const std::lock_guard lock(mutex_);
        return looks_at_git_;
    }
    std::vector<std::string> exposed() {
        const std::lock_guard lock(mutex_);
        return exposed_;
    }

  private:
    std::atomic<bool> watching_{false};
    std::mutex mutex_;
    int looks_ = 0;
    int looks_at_git_ = 0;
    std::vector<std::string> exposed_;
};

platform::ProcessResult vell(const StoreHome& home, const std::vector<std::string>& args,
                             const std::optional<std::string>& input = std::nullopt) {
    platform::ProcessRequest request;
    if (input) {
        request.stdin_mode = platform::StdinMode::Bytes;
        request.stdin_bytes = *input;
    }
    request.program = fs::path(VELL_TOOL_PATH_FWD).make_preferred().string();
    request.args = args;
    request.env = {{"KIV_HOME", platform::path_text_lossy(home.home())}};
    request.stdout_mode = platform::OutputMode::Capture;
    request.stderr_mode = platform::OutputMode::Capture;
    request.limit = 4 * git::in_force(git::LIMIT_SYNC_STEP);
    auto ran = platform::run_process(request);
    EXPECT_TRUE(ran.has_value()) << "vell could not be started";
    return ran ? std::move(*ran) : platform::ProcessResult{};
}

// Files under the home, settings.json aside, that hold the user name or the password.
std::vector<std::string> files_with_secret(const fs::path& home) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file() || entry.path() == home / "settings.json") continue;
        const auto bytes = platform::read_file(entry.path());
        if (bytes && holds_secret(*bytes)) found.push_back(entry.path().string());
    }
    return found;
}

TEST(RemoteCredentials, FetchAndPushTakeTheUrlsCredentialsFromVellsOwnHelperAlone) {
    StoreHome home;
    const auto base = home.root() / "served";
    fs::create_directories(base);
    home.git_out(base, {"init", "-q", "--bare", "origin.git"});
    CommandLineWatch watch;
    LoopbackHttpServer server(LoopbackHttpServer::Mode::GitBackend, base, 0,
                              LoopbackHttpServer::BasicAuth{USER, PASSWORD},
                              [&watch] { watch.look(); });
    const std::string plain = server.url("origin.git");
    const std::string url = "http://" + USER + ":" + PASSWORD + "@" + plain.substr(7);
    // The user's own helper, which must never be asked for (nor handed) the record's secret.
    const auto asked = home.root() / "users-helper-asked";
    home.set_user_config("credential.helper", "!f() { cat >> '" + asked.string() + "'; }; f");

    // A home made before, open to everyone, as an older vell or the user left it.
    fs::create_directories(home.home());
    fs::permissions(home.home(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    write_text(home.home() / "settings.json", "{}\n");
    fs::permissions(home.home() / "settings.json", fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read |
                                                       fs::perms::others_read);
    home.enable_sync(url);
    ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
    home.write(AGENT, "notes.md", "first\n");

    watch.start();
    const auto committed = vell(home, {"commit", AGENT, "-m", "first", "--", "notes.md"});
    watch.stop();
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    const auto local = home.git_out(home.worktree(AGENT), {"rev-parse", BRANCH});
    EXPECT_EQ(home.git_out(base / "origin.git", {"rev-parse", BRANCH}), local) << "not pushed";

    EXPECT_FALSE(fs::exists(asked)) << "the user's helper was asked: " << read_text(asked);

    // Another machine moves the branch on: the next sync-pull fetches, replays and pushes. That
    // machine's git is the test's own, and hands the URL's credentials to the user's helper.
    home.push_from_elsewhere(url, BRANCH, "theirs.md", "theirs\n");
    fs::remove(asked);
    home.write(AGENT, "notes.md", "second\n");
    ASSERT_EQ(vell(home, {"commit", AGENT, "-m", "second", "--", "notes.md"}).exit_code, 0);
    watch.start();
    const auto pulled = vell(home, {"sync-pull", "--agent", AGENT});
    watch.stop();
    EXPECT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
    EXPECT_EQ(home.read(AGENT, "theirs.md"), "theirs\n");
    EXPECT_EQ(home.git_out(base / "origin.git", {"show", BRANCH + ":notes.md"}), "second");

    const auto record = home.record();
    EXPECT_EQ(record.remote_url, url);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_GE(server.authorized(), 4);  // the fetches and the pushes
    EXPECT_EQ(home.git_out(home.worktree(AGENT), {"remote", "get-url", "origin"}), plain);
    EXPECT_EQ(files_with_secret(home.home()), std::vector<std::string>{});
    EXPECT_EQ(fs::status(home.home() / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_GT(watch.looks_at_git(), 0) << "no request was seen while a git ran";
    EXPECT_EQ(watch.exposed(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(asked)) << "the user's helper was asked: " << read_text(asked);
}

// A served bare repository behind Basic authentication, and an agent with a file to commit.
struct GuardedRemote {
    explicit GuardedRemote(const std::string& password)
        : base(make_base(home)),
          server(LoopbackHttpServer::Mode::GitBackend, base, 0,
                 LoopbackHttpServer::BasicAuth{USER, password}) {}

    static fs::path make_base(StoreHome& home) {
        const auto base = home.root() / "served";
        fs::create_directories(base);
        home.git_out(base, {"init", "-q", "--bare", "origin.git"});
        return base;
    }

    // "http://<user-info>@127.0.0.1:<port>/origin.git"
    std::string url(const std::string& user_info) const {
        return "http://" + user_info + "@" + server.url("origin.git").substr(7);
    }

    // The agent's first commit, and whether it reached the remote.
    void expect_commit_synced() {
        ASSERT_TRUE(tracked::ensure_worktree(AGENT).has_value());
        home.write(AGENT, "notes.md", "first\n");
        const auto committed = vell(home, {"commit", AGENT, "-m", "first", "--", "notes.md"});
        EXPECT_EQ(committed.exit_code, 0) << committed.err;
        EXPECT_EQ(home.git_out(base / "origin.git", {"rev-parse", BRANCH}),
                  home.git_out(home.worktree(AGENT), {"rev-parse", BRANCH}))
            << "not pushed: " << home.record().last_failure_reason.value_or("");
        EXPECT_EQ(home.record().last_failure_reason, std::nullopt);
        EXPECT_GE(server.authorized(), 2);  // the fetch and the push
    }

    StoreHome home;
    fs::path base;
    LoopbackHttpServer server;
};

// A URL that names the user alone leaves the password to the user's own credential helper, as
// plain git does; vell's own helper comes after it and does not undo what it found.
TEST(RemoteCredentials, AUserNameAloneTakesThePasswordFromTheUsersOwnHelper) {
    struct Case {
        const char* name;
        std::string answer;  // what the user's helper says to "get"
    };
    const Case cases[] = {
        {"password alone", "password=" + PASSWORD},
        {"user name and password", "username=" + USER + "\\npassword=" + PASSWORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedRemote remote(PASSWORD);
        const auto asked = remote.home.root() / "users-helper-asked";
        remote.home.set_user_config("credential.helper", "!f() { cat >> '" + asked.string() +
                                                             "'; [ \"$1\" = get ] && printf '" +
                                                             c.answer + "\\n'; true; }; f");
        remote.home.enable_sync(remote.url(USER));
        ASSERT_NO_FATAL_FAILURE(remote.expect_commit_synced());
        EXPECT_TRUE(fs::exists(asked)) << "the user's helper was never asked";
    }
}

// A password given on standard input is stored percent-encoded in the URL, whatever it holds,
// the record is its owner's alone, and sync logs in with it.
TEST(RemoteCredentials, APasswordFromStandardInputIsStoredEncodedAndSyncs) {
    const std::string password = "p w'\"<x>`@:/%40#?";
    GuardedRemote remote(password);
    const auto given = remote.url(USER);
    const auto enabled =
        vell(remote.home, {"sync", "enable", "--password-stdin", given}, password + "\r\nrest\n");
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_EQ(enabled.out.find(password), std::string::npos) << enabled.out;
    const auto stored = remote.home.record().remote_url.value_or("");
    EXPECT_EQ(stored, remote.url(USER + ":p%20w%27%22%3Cx%3E%60%40%3A%2F%2540%23%3F"));
    EXPECT_EQ(fs::status(remote.home.home() / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_NO_FATAL_FAILURE(remote.expect_commit_synced());
    EXPECT_EQ(files_with_secret(remote.home.home()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vell::test

#endif  // _WIN32
