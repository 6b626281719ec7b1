// run_git against the least a caller could do to run the same git command: spawn it with both
// outputs on pipes, read them to the end one after the other, reap it. The ratio of the two is
// what the runner's time limit, concurrent draining and decoding cost per call.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/git/commit_identity.hpp"
#include "common/git/git_runner.hpp"
#include "common/git/store_error.hpp"
#include "common/support/temp_dir.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using namespace std::chrono_literals;
using vell::git::run_git;

// One repository with one commit for the whole run.
struct Repo {
    vell::test::TempDir temp;
    std::string path = (temp / "repo").string();

    Repo() {
        auto init = run_git({"init", "-q", path}, std::nullopt, 10s);
        std::vector<std::string> commit = {"-C", path};
        for (const auto& arg : vell::git::commit_identity_args()) commit.push_back(arg);
        for (const char* arg : {"commit", "-q", "--allow-empty", "-m", "bench"}) {
            commit.emplace_back(arg);
        }
        auto made = run_git(commit, std::nullopt, 10s);
        if (!init || !made) std::abort();
    }
};

Repo& repo() {
    static Repo instance;
    return instance;
}

// 0: "--version"; 1: "-C", repo, "rev-parse", "HEAD".
std::vector<std::string> args_for(int which) {
    if (which == 0) return {"--version"};
    return {"-C", repo().path, "rev-parse", "HEAD"};
}

void BM_RunGit(benchmark::State& state, int which) {
    const auto args = args_for(which);
    for (auto _ : state) {
        auto result = run_git(args, std::nullopt, 30s);
        if (!result) {
            state.SkipWithError("git failed");
            break;
        }
        benchmark::DoNotOptimize(result->data());
    }
}

#if !defined(_WIN32)
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Small outputs only: reading one pipe after the other cannot block here.
bool bare_spawn(const std::vector<std::string>& args, std::string& out) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    ::posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<char*> argv = {const_cast<char*>("git")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned == 0) {
        out = read_all(out_pipe[0]);
        read_all(err_pipe[0]);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_BareSpawn(benchmark::State& state, int which) {
    const auto args = args_for(which);
    std::string out;
    for (auto _ : state) {
        if (!bare_spawn(args, out)) {
            state.SkipWithError("git failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK_CAPTURE(BM_BareSpawn, version, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareSpawn, rev_parse, 1)->UseRealTime();
#endif

BENCHMARK_CAPTURE(BM_RunGit, version, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunGit, rev_parse, 1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
