#include "common/support/store_home.hpp"

#include <gtest/gtest.h>

#include "common/support/fake_git.hpp"
#include "common/support/serial_lock.hpp"
#include "common/sync/agent_sync_state.hpp"
#include "common/vellery/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace vell::test {

StoreHome::StoreHome() : lock_(serial_lock()) {
    // Found once from the PATH the process started with, before any fault replaces it.
    (void)real_git_path();
    const auto set = [this](const char* name, std::optional<std::string> value) {
        env_.push_back(std::make_unique<EnvGuard>(name, std::move(value)));
    };
    // No configuration of the machine's user (credential helpers, URL rewrites, hooks) and no
    // prompt of any kind: a git that wanted to ask for a password fails at once instead.
    set("GIT_CONFIG_GLOBAL", global_config().string());
    set("GIT_CONFIG_NOSYSTEM", "1");
    set("GIT_TERMINAL_PROMPT", "0");
    set("GIT_ASKPASS", std::nullopt);
    set("SSH_ASKPASS", std::nullopt);
    // No identity either, not even one the machine's environment sets: the store's commits must
    // carry the one the store gives them.
    for (const char* name :
         {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
        set(name, std::nullopt);
    }
    std::filesystem::create_directories(home());
    home_guard_.emplace(HomeEnvGuard::set(home()));
}

void StoreHome::set_user_config(const std::string& name, const std::string& value) {
    git_out(root(), {"config", "--file", global_config().string(), name, value});
}

std::string StoreHome::seed_text() const {
    return platform::path_text_lossy(seed());
}

std::filesystem::path StoreHome::worktree(const std::string& id) const {
    return tracked() / "agents" / platform::path_from_text(id);
}

std::filesystem::path StoreHome::make_bare(const std::string& name) {
    git_out(root(), {"init", "-q", "--bare", name});
    return root() / name;
}

void StoreHome::enable_sync(const std::string& url) {
    vellery::SyncSettings settings;
    settings.state = vellery::SyncState::Enabled;
    settings.remote_url = url;
    save(settings);
}

vellery::SyncSettings StoreHome::record() const {
    return vellery::load_sync_settings();
}

void StoreHome::save(const vellery::SyncSettings& settings) const {
    auto saved = vellery::save_sync_settings(settings);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
}

void StoreHome::let_retry_window_pass() {
    auto settings = record();
    const auto passed = vellery::rfc3339_utc(vellery::utc_now() - std::chrono::seconds(1));
    settings.next_retry_after_ts = passed;
    save(settings);
    // And each agent's own window.
    std::error_code error;
    for (std::filesystem::directory_iterator it(worktree("x").parent_path(), error), end;
         !error && it != end; it.increment(error)) {
        auto own = sync::load_agent_state(it->path());
        if (!own.next_retry_after_ts) continue;
        own.next_retry_after_ts = passed;
        ASSERT_TRUE(sync::save_agent_state(it->path(), own).has_value());
    }
}

void StoreHome::write(const std::string& id, const std::string& name, const std::string& content) {
    auto written = platform::write_file(worktree(id) / name, content);
    ASSERT_TRUE(written.has_value()) << written.error().message();
}

std::optional<std::string> StoreHome::read(const std::string& id, const std::string& name) const {
    auto bytes = platform::read_file(worktree(id) / name);
    if (!bytes) return std::nullopt;
    return *bytes;
}

std::string StoreHome::git_out(const std::filesystem::path& dir,
                               const std::vector<std::string>& args,
                               std::optional<std::string> input) {
    // The fixture's own git calls must not meet the fault on PATH.
    platform::ProcessRequest request;
    request.program = real_git_path();
    request.args = {"-C", dir.string()};
    request.args.insert(request.args.end(), args.begin(), args.end());
    // Its commits stand for another machine's, under a name the store never uses.
    request.env = {{"GIT_AUTHOR_NAME", OTHER_NAME},
                   {"GIT_AUTHOR_EMAIL", OTHER_EMAIL},
                   {"GIT_COMMITTER_NAME", OTHER_NAME},
                   {"GIT_COMMITTER_EMAIL", OTHER_EMAIL}};
    request.limit = std::chrono::seconds(60);
    if (input) {
        request.stdin_mode = platform::StdinMode::Bytes;
        request.stdin_bytes = std::move(*input);
    }
    auto ran = platform::run_process(request);
    if (!ran) {
        ADD_FAILURE() << "git could not be started";
        return {};
    }
    EXPECT_TRUE(ran->succeeded()) << "git " << testing::PrintToString(args) << ": " << ran->err;
    return std::string(platform::trim_unicode_whitespace(platform::decode_utf8_lossy(ran->out)));
}

std::string StoreHome::remote_head(const std::string& url, const std::string& branch) {
    const auto listed = git_out(root(), {"ls-remote", url, "refs/heads/" + branch});
    return listed.substr(0, listed.find_first_of(" \t"));
}

void StoreHome::push_from_elsewhere(const std::string& url, const std::string& branch,
                                    const std::string& name, const std::string& content) {
    const auto clone = "elsewhere-" + std::to_string(++clones_);
    git_out(root(), {"clone", "-q", "-b", branch, url, clone});
    auto written = platform::write_file(root() / clone / name, content);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    git_out(root() / clone, {"add", "--", name});
    git_out(root() / clone, {"commit", "-q", "-m", "elsewhere: " + name});
    git_out(root() / clone, {"push", "-q", "origin", branch});
}

}  // namespace vell::test
