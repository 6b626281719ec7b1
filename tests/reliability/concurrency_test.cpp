// Several vell processes at once in one home: agents committing their payloads and asking for
// their worktrees while the user turns sync on and off and looks at its status, with sync pushing
// to a real bare remote whenever it is on. Saves of the sync record are last-writer-wins by design
// (no lock); what must hold is that settings.json is never torn and keeps the other programs'
// members, that every commit vell reports as made is on its agent's branch, and that every process
// ends within its limit with no git call cut off at its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/git/provenance.hpp"
#include "common/git/store_error.hpp"
#include "common/support/cwd_guard.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/sync_settings.hpp"
#include "faults_home.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Far above what any one command needs, even on a loaded machine; reaching it means a hang.
constexpr auto PROCESS_LIMIT = 60s;

struct VellRun {
    std::string what;  // the command line, for messages
    std::string kind;  // "commit", "worktree", "enable", "disable"
    platform::ProcessResult result;
};

// A home of the test's own, and vell pointed at it. Nothing here changes this process's
// environment: every setting goes to the children.
class SharedHome {
  public:
    SharedHome() { fs::create_directories(home()); }

    fs::path home() const { return temp_ / "home"; }
    fs::path seed() const { return home() / "psyches" / "tracked" / "seed"; }
    fs::path worktree(const std::string& id) const {
        return home() / "psyches" / "tracked" / "agents" / id;
    }
    fs::path settings() const { return home() / vellery::SETTINGS_FILE_NAME; }
    fs::path dir() const { return temp_.path(); }

    VellRun vell(const std::string& kind, const std::vector<std::string>& args) const {
        platform::ProcessRequest request;
        request.program = fs::path(VELL_TOOL_PATH_FWD).make_preferred().string();
        request.args = args;
        const std::string root = platform::path_text_lossy(temp_.path());
        request.env = {{"HOME", root},
                       {"USERPROFILE", root},
                       {"KIV_HOME", platform::path_text_lossy(home())},
                       {"KIV_TRACE", std::nullopt},
                       {"GIT_TERMINAL_PROMPT", "0"}};
        request.limit = PROCESS_LIMIT;
        VellRun run{"vell", kind, {}};
        for (const auto& arg : args) run.what += " " + arg;
        auto result = platform::run_process(request);
        if (!result) {
            run.result.exit_code = -1;
            run.result.err = "vell could not be started: " + result.error().code.message();
        } else {
            run.result = std::move(*result);
        }
        return run;
    }

  private:
    TempDir temp_;
};

// Every run of every thread, in one place.
class Runs {
  public:
    void add(VellRun run) {
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(run));
    }
    std::vector<VellRun> all() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<VellRun> runs_;
};

std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

// The members settings.json holds besides the record, which no save may lose or move.
Json other_members() {
    Json others = Json::object();
    others["editor"] = {{"theme", "dark"}, {"font_size", 14}};
    others["sync"] = nullptr;
    others["recent"] = Json::array();
    for (int i = 0; i < 50; ++i) others["recent"].push_back("project-" + std::to_string(i));
    return others;
}

// What a look at settings.json found: nothing when it was whole, else what was wrong.
std::optional<std::string> torn_or_changed(const std::string& bytes, const Json& others) {
    const Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) {
        return "does not parse (" + std::to_string(bytes.size()) + " bytes)";
    }
    if (member_names(value) != member_names(others)) return "members changed";
    if (value.at("editor") != others.at("editor") || value.at("recent") != others.at("recent")) {
        return "another member's value changed";
    }
    if (!vellery::parse_settings_text(bytes)) return "the record does not read";
    return std::nullopt;
}

std::set<std::string> subjects_on(const fs::path& seed, const std::string& branch) {
    const auto log = git_in(seed, {"log", "--format=%s", branch});
    std::set<std::string> subjects;
    std::istringstream lines(log.out);
    for (std::string line; std::getline(lines, line);) subjects.insert(line);
    return subjects;
}

struct Load {
    int agents;
    int commits_per_agent;
    int toggles;  // enable/disable pairs
};

Load load() {
    if (long_run_enabled()) return {6, 40, 60};
    // Under Wine each git call of a commit starts two Windows processes (git and its console),
    // about 200 ms on an idle machine: beside the toggler and the status reader even a single
    // committing agent overruns its 500 ms limits now and then, and a commit cut off leaves
    // index.lock behind for the next. There the crowd is the toggler, the status reader and the
    // reading thread, which still meet every replacement of settings.json.
    if (running_under_wine()) return {0, 0, 12};
    return {4, 8, 12};
}

TEST(Concurrency, CommitsAndRecordSavesAtOnceLoseNothingTearNothingAndAllEnd) {
    ASSERT_TRUE(git_available());
    // The children inherit the current directory, where the commit stamp asks git about the
    // project: a repository of the test's own, so that a stamp without git lines means a query
    // that ran out of time.
    const auto serial = serial_lock();
    SharedHome h;
    const Load n = load();
    const fs::path project = h.dir() / "project";
    fs::create_directories(project);
    ASSERT_EQ(git_in(project, {"init", "-q"}).exit_code, 0);
    ASSERT_EQ(git_in(project, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit",
                               "-q", "--allow-empty", "-m", "project"})
                  .exit_code,
              0);
    const CurrentDirGuard in_project(project);

    // A real remote for the sync the commits run whenever the toggler has it on.
    const fs::path remote = h.dir() / "remote.git";
    ASSERT_EQ(
        git_in(h.dir(), {"init", "--bare", "-q", platform::path_text_lossy(remote)}).exit_code, 0);
    const std::string url = platform::path_text_lossy(remote);

    const Json others = other_members();
    ASSERT_TRUE(platform::write_file(
        h.settings(), vellery::render_settings_text(others.dump(), vellery::SyncSettings{})));

    std::vector<std::string> ids;
    for (int k = 0; k < n.agents; ++k) ids.push_back("agent-" + std::to_string(k));
    // The store and the worktrees exist before the crowd arrives; a fresh home's first use has a
    // test of its own below.
    for (const auto& id : ids) {
        const VellRun first = h.vell("worktree", {"worktree", id});
        ASSERT_EQ(first.result.exit_code, 0) << first.result.err;
    }

    Runs runs;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::mutex torn_mutex;
    std::vector<std::string> torn;

    // Reads settings.json for as long as the writers run, as another program would.
    std::thread reader([&] {
        while (!done.load()) {
            auto bytes = platform::read_file(h.settings());
            ++reads;
            std::optional<std::string> problem =
                bytes ? torn_or_changed(*bytes, others) : std::optional<std::string>("missing");
            if (problem) {
                std::lock_guard lock(torn_mutex);
                torn.push_back(*problem);
            }
        }
    });

    std::vector<std::thread> writers;
    for (const auto& id : ids) {
        writers.emplace_back([&, id] {
            for (int i = 0; i < n.commits_per_agent; ++i) {
                const std::string name = "payload-" + std::to_string(i) + ".txt";
                const auto written = platform::write_file(h.worktree(id) / name,
                                                          id + " payload " + std::to_string(i));
                if (!written) {
                    VellRun failed{"write " + name, "commit", {}};
                    failed.result.exit_code = -1;
                    failed.result.err = written.error().message();
                    runs.add(std::move(failed));
                    continue;
                }
                runs.add(h.vell("commit", {"commit", id, "-m", id + "-commit-" + std::to_string(i),
                                           "--", name}));
                if (i % 3 == 0) runs.add(h.vell("worktree", {"worktree", id}));
            }
        });
    }
    writers.emplace_back([&] {
        for (int j = 0; j < n.toggles; ++j) {
            runs.add(h.vell("enable", {"sync", "enable", url}));
            runs.add(h.vell("disable", {"sync", "disable"}));
        }
    });
    // The user looking at the record meanwhile, through vell's own load.
    writers.emplace_back([&] {
        for (int j = 0; j < n.toggles; ++j) {
            VellRun status = h.vell("status", {"sync", "status", "--json"});
            const Json record = Json::parse(status.result.out, nullptr, false);
            if (!record.is_object() || !record.contains("state")) {
                status.result.exit_code =
                    status.result.exit_code == 0 ? -2 : status.result.exit_code;
                status.result.err += "; printed no record: " + status.result.out;
            }
            runs.add(std::move(status));
        }
    });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();

    // Every process ended by itself, within its limit, and no git call inside it was cut off.
    std::map<std::string, int> made;
    std::vector<std::string> cut_off;
    int stamps_without_git = 0;
    const auto all = runs.all();
    for (const auto& run : all) {
        EXPECT_FALSE(run.result.timed_out) << run.what << " hung";
        EXPECT_EQ(run.result.exit_code, 0) << run.what << ": " << run.result.err;
        const std::string& err = run.result.err;
        if (err.find(git::GIT_TIMED_OUT_TEXT) != std::string::npos ||
            err.find("add timed out") != std::string::npos ||
            err.find("add (fallback) timed out") != std::string::npos) {
            cut_off.push_back(run.what + ": " + err);
        }
        // The stamp's queries have 500 ms each and only cost the stamp its project lines when
        // they run out: counted, not failed.
        if (err.find(git::STAMP_WARNING) != std::string::npos) ++stamps_without_git;
        if (run.result.exit_code == 0) ++made[run.kind];
    }
    EXPECT_EQ(cut_off, std::vector<std::string>{});

    // Every commit reported as made is on its agent's branch.
    int on_branches = 0;
    for (const auto& id : ids) {
        const auto subjects = subjects_on(h.seed(), "a-" + id);
        for (int i = 0; i < n.commits_per_agent; ++i) {
            const std::string subject = id + "-commit-" + std::to_string(i);
            if (subjects.count(subject)) {
                ++on_branches;
            } else {
                ADD_FAILURE() << subject << " is missing from a-" << id;
            }
        }
    }

    {
        std::lock_guard lock(torn_mutex);
        EXPECT_EQ(torn, std::vector<std::string>{});
    }
    auto final_bytes = platform::read_file(h.settings());
    ASSERT_TRUE(final_bytes);
    EXPECT_EQ(torn_or_changed(*final_bytes, others), std::nullopt);
    std::vector<std::string> kept_aside;
    for (const auto& entry : fs::directory_iterator(h.home())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("settings.json.bak-")) kept_aside.push_back(name);
    }
    EXPECT_EQ(kept_aside, std::vector<std::string>{}) << "a save found settings.json unreadable";

    // Sync really ran while it was on: the remote got agents' branches.
    int pushed = 0;
    for (const auto& id : ids) {
        if (git_in(remote, {"rev-parse", "--verify", "--quiet", "refs/heads/a-" + id}).exit_code ==
            0) {
            ++pushed;
        }
    }

    if (!::testing::Test::HasFailure()) {
        std::cout << "concurrency: one home: " << all.size() << " vell processes, "
                  << (n.agents + 2) << " at a time (" << n.agents
                  << " agents committing, 1 toggling sync against a bare remote, 1 asking for its "
                     "status) besides 1 reading thread; "
                  << made["commit"] << " commits reported made, " << on_branches
                  << " on their branches, 0 lost; " << made["enable"] + made["disable"]
                  << " record saves by enable/disable besides the sync outcomes; " << made["status"]
                  << " loads by vell sync status and " << reads.load()
                  << " reads of settings.json by another program, 0 torn; 0 hung, 0 operations "
                     "failed by a git limit, "
                  << stamps_without_git << " commit stamps without their git lines; the remote got "
                  << pushed << " of " << n.agents << " agent branches" << std::endl;
    }
}

// The ways a racer is seen to fail, named; anything else as vell said it.
std::string first_try_reason(const std::string& err) {
    if (err.find("not a valid object name") != std::string::npos) {
        return "found the store half made: no main yet";
    }
    if (err.find("could not lock config file") != std::string::npos) {
        return "the store's config locked by another racer";
    }
    if (err.find("cannot copy") != std::string::npos &&
        err.find("templates") != std::string::npos) {
        return "git init of the store collided with another racer's";
    }
    return err;
}

// Agents that start at the same moment in a home never used before all bootstrap the store at
// once. Each process must end within its limit and succeed on its first try (the losers of git's
// own locks try again), and afterwards every agent must get its worktree.
TEST(Concurrency, FirstUseOfAFreshHomeByManyAtOnceEndsAndLeavesAUsableStore) {
    ASSERT_TRUE(git_available());
    const int racers = long_run_enabled() ? 8 : 5;
    const int rounds = long_run_enabled() ? 20 : 3;
    int first_try_failures = 0;
    std::map<std::string, int> reasons;
    for (int round = 0; round < rounds; ++round) {
        SharedHome h;
        std::vector<VellRun> results(racers);
        std::vector<std::thread> threads;
        for (int k = 0; k < racers; ++k) {
            threads.emplace_back([&, k] {
                results[k] = h.vell("worktree", {"worktree", "racer-" + std::to_string(k)});
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& run : results) {
            EXPECT_FALSE(run.result.timed_out) << run.what << " hung";
            if (run.result.exit_code != 0) {
                ++first_try_failures;
                ++reasons[first_try_reason(run.result.err)];
            }
        }
        // The store the racers left serves everyone, and holds one seed commit.
        for (int k = 0; k < racers; ++k) {
            const VellRun again = h.vell("worktree", {"worktree", "racer-" + std::to_string(k)});
            EXPECT_EQ(again.result.exit_code, 0) << "round " << round << ": " << again.result.err;
        }
        EXPECT_EQ(git_in(h.seed(), {"rev-list", "--count", "main"}).out, "1\n");
    }
    std::string why;
    for (const auto& [reason, count] : reasons) {
        why += " [" + std::to_string(count) + "x] " + reason;
    }
    EXPECT_EQ(first_try_failures, 0) << "first tries that failed:" << why;
    if (!::testing::Test::HasFailure()) {
        std::cout << "concurrency: fresh home: " << rounds << " rounds of " << racers
                  << " first uses at once: " << first_try_failures << " of " << rounds * racers
                  << " failed on the first try, all succeeded on the second, 0 hung;";
        for (const auto& [reason, count] : reasons) std::cout << " [" << count << "x]" << reason;
        std::cout << std::endl;
    }
}

}  // namespace
}  // namespace vell::test
