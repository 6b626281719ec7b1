#include "world.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent_work_home.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace vell::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kill_name(KillMode mode) {
    switch (mode) {
        case KillMode::None:
            return "none";
        case KillMode::Kill:
            return "SIGKILL";
        case KillMode::Interrupt:
            return "SIGINT";
        case KillMode::KillGroup:
            return "SIGKILL to its group";
    }
    return "?";
}

std::string VellRun::summary() const {
    std::ostringstream text;
    if (past_bound) {
        text << "still running at its bound, killed";
    } else if (signal) {
        text << "died of signal " << *signal;
    } else {
        text << "exit " << exit_code;
    }
    text << " after " << took.count() << " ms";
    // vell's own line says what happened; the library's notes before it matter less.
    std::string said;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (said.empty() || line.starts_with("vell: ")) said = line;
    }
    if (!said.empty()) text << " (" << said << ")";
    return text.str();
}

namespace {

std::optional<std::string> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

World::World(fs::path vell, std::chrono::milliseconds bound)
    : vell_(std::move(vell)),
      bound_(bound),
      bare_(dir_ / "remotes" / "store.git"),
      aside_(dir_ / "remotes" / "store.git.away") {
    std::error_code error;
    vell_real_ = fs::canonical(vell_, error);
    fs::create_directories(dir_ / "remotes");
    fs::create_directories(dir_ / "logs");
    test::git_ok(dir_ / "remotes", {"init", "-q", "--bare", "store.git"});
    daemon_ = std::make_unique<test::GitDaemon>(dir_ / "remotes");
    http_ = std::make_unique<test::LoopbackHttpServer>(test::LoopbackHttpServer::Mode::GitBackend,
                                                       dir_ / "remotes");
    watcher_ = std::thread([this] { watch_background(); });
}

World::~World() {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
}

std::string World::url_by_path() const {
    return bare_.string();
}
std::string World::url_by_daemon() const {
    return daemon_->url("store.git");
}
std::string World::url_by_http() const {
    return http_->url("store.git");
}

Home& World::add_home(const std::string& name, const std::string& url,
                      std::vector<std::string> agents) {
    const std::lock_guard lock(mutex_);
    Home& home = all_.emplace_back(Home{name, dir_ / ("home-" + name), url, std::move(agents)});
    fs::create_directories(home.kiv());
    return home;
}

std::vector<Home*> World::homes() {
    const std::lock_guard lock(mutex_);
    return admitted_;
}

void World::admit(Home& home) {
    const std::lock_guard lock(mutex_);
    admitted_.push_back(&home);
}

VellRun World::vell(const Home& home, const std::vector<std::string>& args, Kill kill) {
    const int number = ++runs_;
    const auto err_path = dir_ / "logs" / (std::to_string(number) + ".err");
    const auto out_path = dir_ / "logs" / (std::to_string(number) + ".out");

    // The soak's own environment (git already kept from the machine's config), with the home's.
    std::vector<std::string> env;
    const std::string root_text = home.root.string();
    const auto replaced = [](std::string_view text) {
        for (const char* name : {"HOME=", "KIV_HOME=", "KIV_TRACE=", "GIT_TERMINAL_PROMPT="}) {
            if (text.starts_with(name)) return true;
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) env.emplace_back(*entry);
    }
    env.push_back("HOME=" + root_text);
    env.push_back("KIV_HOME=" + home.kiv().string());
    env.push_back("GIT_TERMINAL_PROMPT=0");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{vell_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_addchdir_np(&actions, root_text.c_str());
    // A group of its own, so that a kill of the group takes it and nothing of the soak's.
    ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);

    VellRun run;
    pid_t pid = -1;
    const auto started = Clock::now();
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        run.err = "vell could not be started: " + std::to_string(spawned);
        return run;
    }

    bool kill_sent = false;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0) {
            run.err = "waitpid failed";
            return run;
        }
        const auto now = Clock::now();
        if (kill.mode != KillMode::None && !kill_sent && now >= started + kill.after) {
            kill_sent = true;
            switch (kill.mode) {
                case KillMode::Kill:
                    ::kill(pid, SIGKILL);
                    break;
                case KillMode::Interrupt:
                    ::kill(pid, SIGINT);
                    break;
                case KillMode::KillGroup:
                    ::killpg(pid, SIGKILL);
                    break;
                case KillMode::None:
                    break;
            }
        }
        if (!run.past_bound && now >= started + bound_) {
            run.past_bound = true;
            ::killpg(pid, SIGKILL);
        }
        std::this_thread::sleep_for(5ms);
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    run.killed = kill_sent;
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
        run.exit_code = 128 + *run.signal;
    } else {
        run.exit_code = WEXITSTATUS(status);
    }
    run.out = slurp(out_path).value_or("");
    run.err = slurp(err_path).value_or("");
    std::error_code error;
    fs::remove(out_path, error);
    fs::remove(err_path, error);
    return run;
}

bool World::take_remote_away() {
    std::error_code error;
    fs::rename(bare_, aside_, error);
    return !error;
}

std::optional<std::string> World::bring_remote_back() {
    std::error_code error;
    fs::rename(aside_, bare_, error);
    if (!error) {
        remote_back_at_ = Clock::now();
        return std::nullopt;
    }
    std::string why = error.message() + "; in its place:";
    std::error_code listing_error;
    for (fs::directory_iterator it(bare_, listing_error), end; !listing_error && it != end;
         it.increment(listing_error)) {
        why += " " + it->path().filename().string();
    }
    // A git that served a push as the remote was renamed away goes on writing its incoming
    // objects by the remote's old absolute path, and makes "objects" there anew. That is no
    // repository, and no server coming back would have it: the remote itself is aside, whole.
    std::error_code inner;
    bool only_objects = !listing_error;
    for (fs::directory_iterator it(bare_, inner), end; !inner && it != end; it.increment(inner)) {
        if (it->path().filename() != "objects") only_objects = false;
    }
    if (!only_objects || inner) return why;
    fs::remove_all(bare_, inner);
    fs::rename(aside_, bare_, error);
    if (!error) {
        remote_back_at_ = Clock::now();
        return std::nullopt;
    }
    return why + "; " + error.message();
}

// ---- vells in the background ----

namespace {

struct Seen {
    pid_t pid;
    std::string args;
};

}  // namespace

void World::watch_background() {
    const std::string marker = "KIV_HOME=" + root().string() + "/";
    const pid_t self = ::getpid();
    while (!stopping_) {
        std::vector<Seen> seen;
        std::error_code error;
        for (fs::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            const auto name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::error_code link_error;
            if (fs::read_symlink(it->path() / "exe", link_error) != vell_real_ || link_error) {
                continue;
            }
            const auto environ_text = slurp(it->path() / "environ");
            if (!environ_text || environ_text->find(marker) == std::string::npos) continue;
            const auto stat = slurp(it->path() / "stat");
            if (!stat) continue;
            const auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat->substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            // The soak's own children are the foreground vells, bounded where they are waited for.
            if (state == 'Z' || parent == self) continue;
            auto args = slurp(it->path() / "cmdline").value_or("");
            std::replace(args.begin(), args.end(), '\0', ' ');
            seen.push_back({static_cast<pid_t>(std::stol(name)), args});
        }
        {
            const std::lock_guard lock(watched_mutex_);
            std::map<pid_t, Clock::time_point> still;
            const auto now = Clock::now();
            for (const auto& process : seen) {
                const auto found = watched_.find(process.pid);
                const auto first = found == watched_.end() ? now : found->second;
                still[process.pid] = first;
                if (now - first > bound_) {
                    background_past_.push_back("background vell " + std::to_string(process.pid) +
                                               " (" + process.args + ") ran past " +
                                               std::to_string(bound_.count()) + " ms");
                    ::kill(process.pid, SIGKILL);
                    still.erase(process.pid);
                }
            }
            watched_ = std::move(still);
        }
        std::this_thread::sleep_for(100ms);
    }
}

int World::background_running() {
    const std::lock_guard lock(watched_mutex_);
    return static_cast<int>(watched_.size());
}

std::vector<std::string> World::background_past_bound() {
    const std::lock_guard lock(watched_mutex_);
    return background_past_;
}

bool World::wait_for_background() {
    const auto deadline = Clock::now() + bound_ + 2s;
    // Two looks in a row without one: a vell just started by sync-pull-async shows up late.
    int quiet = 0;
    while (Clock::now() < deadline) {
        quiet = background_running() == 0 ? quiet + 1 : 0;
        if (quiet >= 3) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

}  // namespace vell::soak
