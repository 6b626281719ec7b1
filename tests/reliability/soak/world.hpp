#pragma once
// The soak's world: one bare remote served by path, by "git daemon" and by smart HTTP; homes
// standing for the user's machines, each reaching the remote by its own transport; the vell
// under test started in a process group of its own, under a bound, and killed when asked.
// POSIX only.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/support/temp_dir.hpp"
#include "remotes_servers.hpp"

namespace vell::soak {

// Agents every home works on, and each base home's agent of its own.
inline const std::vector<std::string> SHARED_AGENTS = {"s1", "s2"};
// The file of each shared agent that every home appends lines to, and no operation removes.
inline const std::string SHARED_FILE = "shared.md";

struct Home {
    std::string name;  // "A", "B", "C"; fresh homes "F1", "F2"
    std::filesystem::path root;
    std::string url;  // how this machine reaches the remote
    std::vector<std::string> agents;

    std::filesystem::path kiv() const { return root / "kiv"; }
    std::filesystem::path worktree(const std::string& agent) const {
        return kiv() / "psyches" / "tracked" / "agents" / agent;
    }
};

// How a vell is ended before its time.
enum class KillMode { None, Kill, Interrupt, KillGroup };
const char* kill_name(KillMode mode);

struct Kill {
    KillMode mode = KillMode::None;
    std::chrono::milliseconds after{0};
};

struct VellRun {
    int exit_code = -1;
    std::optional<int> signal;
    bool past_bound = false;  // still running at its bound: killed with its group
    bool killed = false;      // the kill asked for reached it while it ran
    std::chrono::milliseconds took{0};
    std::string out;
    std::string err;

    bool ok() const { return !past_bound && !signal && exit_code == 0; }
    std::string summary() const;
};

class World {
  public:
    World(std::filesystem::path vell, std::chrono::milliseconds bound);
    ~World();

    const std::filesystem::path& root() const { return dir_.path(); }
    const std::filesystem::path& bare() const { return bare_; }
    std::chrono::milliseconds bound() const { return bound_; }

    // A home of the world, stable for the world's life.
    Home& add_home(const std::string& name, const std::string& url,
                   std::vector<std::string> agents);
    // Homes taking part so far (fresh ones join once their first use is over).
    std::vector<Home*> homes();
    void admit(Home& home);
    // A fresh home's URL: the transports in turn.
    std::string url_by_path() const;
    std::string url_by_daemon() const;
    std::string url_by_http() const;

    // vell with the home's environment, from the home's root; waited for to its end or bound.
    VellRun vell(const Home& home, const std::vector<std::string>& args, Kill kill = {});

    // The remote taken away (renamed aside) and brought back; false when it was already so.
    bool take_remote_away();
    // Why it could not be brought back, naming what stood in its place; nothing when it was.
    std::optional<std::string> bring_remote_back();
    // When the remote last came back; nothing while it never went away.
    std::optional<std::chrono::steady_clock::time_point> remote_back_at() const {
        return remote_back_at_;
    }

    // Background vells (started by sync-pull-async) of this world still running, and those seen
    // running past the bound, which are killed.
    int background_running();
    std::vector<std::string> background_past_bound();
    // Waits for the background vells to end, at most the bound; false when some still run.
    bool wait_for_background();

  private:
    void watch_background();

    test::TempDir dir_;
    std::filesystem::path vell_;
    std::filesystem::path vell_real_;
    std::chrono::milliseconds bound_;
    std::filesystem::path bare_;
    std::filesystem::path aside_;
    std::optional<std::chrono::steady_clock::time_point> remote_back_at_;
    std::unique_ptr<test::GitDaemon> daemon_;
    std::unique_ptr<test::LoopbackHttpServer> http_;
    std::mutex mutex_;
    std::deque<Home> all_;
    std::vector<Home*> admitted_;
    std::atomic<int> runs_{0};

    // The watcher of background vells: first sight of each, and those past their bound.
    std::mutex watched_mutex_;
    std::map<pid_t, std::chrono::steady_clock::time_point> watched_;
    std::vector<std::string> background_past_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};

}  // namespace vell::soak
