// The soak: three machines of one user (and fresh ones joining) work on shared agents and agents
// of their own through one remote served by path, "git daemon" and smart HTTP, for a bounded
// time, while vells are killed, the remote goes away and comes back, and several vells run at
// once. Afterwards an oracle checks that nothing written was lost, no home was left stuck or
// apart from the remote, and no vell ran past its bound. A seed fixes the operations; the timing
// may differ from run to run.
//
// Usage: vell_soak [--seconds N] [--seed S] [--vell PATH] [--workers N] [--keep DIR]
// Exit 0 clean, 1 a rule was broken (each violation printed with the seed and the operations
// around it), 2 usage error or a world that could not be set up.

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "common/git/time_limits.hpp"
#include "operations.hpp"
#include "oracle.hpp"
#include "world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vell;
using namespace vell::soak;

struct Options {
    int seconds = 60;
    std::uint64_t seed = 0;
    bool seeded = false;
    fs::path vell = fs::path(VELL_TOOL_PATH_FWD).make_preferred();
    int workers = 3;
    std::optional<fs::path> keep;  // where the world is copied for a look afterwards
};

template <typename Number>
bool parse_number(const std::string& text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--seconds") {
            if (!parse_number(value, options.seconds) || options.seconds < 1) return std::nullopt;
        } else if (arg == "--seed") {
            if (!parse_number(value, options.seed)) return std::nullopt;
            options.seeded = true;
        } else if (arg == "--vell") {
            // Each vell starts in its home's directory: a relative path would name nothing there.
            options.vell = fs::absolute(value);
        } else if (arg == "--keep") {
            options.keep = fs::path(value);
        } else if (arg == "--workers") {
            if (!parse_number(value, options.workers) || options.workers < 1) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!options.seeded) {
        std::random_device entropy;
        options.seed = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
    }
    return options;
}

// Everything one vell may spend on git before it must have ended: the store's set-up and
// worktree, the wait for a cycle's swap, what a dead cycle left and its own cycle (each a whole
// cycle's deadline), the wiring of origin twice, the commit itself, its second run with twice
// the limit after a time-out and the look-ups at the branch after each (one, then at most four);
// and a margin for the process starts around them.
std::chrono::milliseconds vell_bound() {
    using namespace std::chrono_literals;
    const auto limit = [](std::chrono::milliseconds constant) { return git::in_force(constant); };
    const auto cycle = 4 * limit(git::LIMIT_SYNC_STEP) + limit(git::LIMIT_REBASE_ABORT);
    return limit(git::LIMIT_STORE_CREATE) + limit(git::LIMIT_WORKTREE_ADD) +
           4 * limit(git::LIMIT_STORE_QUERY) + limit(git::LIMIT_SYNC_STEP) + 2 * cycle +
           2 * limit(git::LIMIT_REMOTE_WIRING) + 3 * limit(git::LIMIT_PAYLOAD_COMMIT) +
           5 * limit(git::LIMIT_STORE_QUERY) + 10s;
}

// A home joins: sync on, the worktree of each of its agents made and synced once, one at a time.
bool join(World& world, Ledger& ledger, Home& home) {
    bool ok = run_vell(world, ledger, -1, home, "", {"sync", "enable", home.url}).ok();
    for (const auto& agent : home.agents) {
        ok = run_vell(world, ledger, -1, home, agent, {"worktree", agent}).ok() && ok;
        ok = run_vell(world, ledger, -1, home, agent, {"sync-pull", "--agent", agent}).ok() && ok;
    }
    world.admit(home);
    return ok;
}

void print_violations(Ledger& ledger) {
    for (const auto& found : ledger.violations()) {
        std::cout << "soak: violation [" << found.rule << "] " << found.home
                  << (found.agent.empty() ? "" : "/" + found.agent)
                  << (found.op >= 0 ? " op " + std::to_string(found.op) : "") << ": "
                  << found.detail << " (seed " << ledger.seed() << ")\n"
                  << "  the operations around it:\n"
                  << ledger.around(found.home, found.agent, found.op, found.until);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: vell_soak [--seconds N] [--seed S] [--vell PATH] [--workers N] "
                     "[--keep DIR]\n";
        return 2;
    }
    if (!fs::exists(options->vell)) {
        std::cerr << "vell_soak: no vell at " << options->vell << "\n";
        return 2;
    }
    std::cout << "soak: seed " << options->seed << " (again with --seed " << options->seed << "), "
              << options->seconds << " s of operations, " << options->workers << " workers, vell "
              << options->vell.string() << std::endl;

    const auto started = std::chrono::steady_clock::now();
    World world(options->vell, vell_bound());
    Ledger ledger(options->seed);
    // A by path, B by git daemon, C by smart HTTP; each with an agent of its own.
    bool joined = true;
    for (const auto& [name, url] :
         {std::pair{"A", world.url_by_path()}, std::pair{"B", world.url_by_daemon()},
          std::pair{"C", world.url_by_http()}}) {
        std::vector<std::string> agents = SHARED_AGENTS;
        agents.push_back(std::string(1, static_cast<char>(std::tolower(name[0]))) + "1");
        joined = join(world, ledger, world.add_home(name, url, agents)) && joined;
    }
    if (!joined) {
        std::cout << "soak: the homes could not be set up:\n"
                  << ledger.around("A", "", -1, -1) << ledger.around("B", "", -1, -1)
                  << ledger.around("C", "", -1, -1);
        return 2;
    }

    run_schedule(world, ledger, options->workers,
                 std::chrono::steady_clock::now() + std::chrono::seconds(options->seconds));
    const int rounds = quiet_down(world, ledger);
    const int checked = check(world, ledger);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);

    print_violations(ledger);
    if (options->keep) {
        std::error_code error;
        fs::copy(world.root(), *options->keep, fs::copy_options::recursive, error);
        std::ofstream(*options->keep / "journal.txt") << ledger.journal();
        std::cout << "soak: the world is kept in " << options->keep->string()
                  << (error ? " (copy failed: " + error.message() + ")" : "") << "\n";
    }
    std::string kinds;
    for (const auto& [kind, count] : ledger.kinds()) {
        kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    const auto violations = ledger.violations();
    std::cout << "soak: " << ledger.operations << " operations (" << kinds << ") by "
              << ledger.vells << " vells in " << took.count() << " s, quiet after " << rounds
              << " rounds of sync-pull\n"
              << "soak: " << ledger.kills << " kills landed, the remote away " << ledger.remote_away
              << " times, " << ledger.fresh_homes << " fresh homes\n"
              << "soak: commits: " << ledger.commits_ok << " exited 0, " << ledger.commits_failed
              << " failed, " << ledger.commits_killed << " killed\n"
              << "soak: " << checked << " tokens checked; " << ledger.killed_temporaries
              << " temporary files of killed processes, left for removal by age; "
              << ledger.writes_refused << " of the soak's writes refused\n";
    for (const auto& rule : RULES) {
        const auto count = std::count_if(violations.begin(), violations.end(),
                                         [&](const Violation& v) { return v.rule == rule; });
        std::cout << "soak: " << rule << ": " << count << " violations\n";
    }
    std::cout << "soak: seed " << options->seed << ": "
              << (violations.empty() ? "clean" : std::to_string(violations.size()) + " violations")
              << std::endl;
    return violations.empty() ? 0 : 1;
}
