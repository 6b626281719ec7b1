#include "plain_git.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/support/fake_git.hpp"

namespace vell::test {

using namespace std::chrono_literals;

PlainGit::PlainGit(std::filesystem::path home, std::string ssh_command)
    : home_(std::move(home)), ssh_command_(std::move(ssh_command)) {
    std::filesystem::create_directories(home_);
}

platform::ProcessResult PlainGit::run(const std::filesystem::path& where,
                                      const std::vector<std::string>& args) const {
    platform::ProcessRequest request;
    request.program = real_git_path();
    if (!ssh_command_.empty()) request.args = {"-c", "core.sshCommand=" + ssh_command_};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.working_dir = where;
    request.env = {
        {"HOME", home_.string()},
        // A server that wants credentials gets none: git says so instead of asking.
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_ASKPASS", ""},
        {"SSH_ASKPASS", ""},
        {"GIT_AUTHOR_NAME", "plain"},
        {"GIT_AUTHOR_EMAIL", "plain@example.invalid"},
        {"GIT_COMMITTER_NAME", "plain"},
        {"GIT_COMMITTER_EMAIL", "plain@example.invalid"},
        // The same commits every run, so that ids in what git prints do not change.
        {"GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z"},
        {"GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z"},
        // The texts git shows are the ones a user reading English sees.
        {"LC_ALL", "C"},
        {"LANGUAGE", ""},
    };
    request.limit = 60s;
    auto ran = platform::run_process(request);
    if (!ran) {
        ADD_FAILURE() << "git did not start";
        return {};
    }
    return std::move(*ran);
}

std::string PlainGit::out(const std::filesystem::path& where,
                          const std::vector<std::string>& args) const {
    const auto ran = run(where, args);
    EXPECT_TRUE(ran.succeeded()) << "git " << testing::PrintToString(args) << ": " << ran.err;
    auto text = ran.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string PlainGit::commit(const std::filesystem::path& clone, const std::string& message) const {
    out(clone, {"commit", "-q", "--allow-empty", "-m", message});
    return out(clone, {"rev-parse", "HEAD"});
}

}  // namespace vell::test
