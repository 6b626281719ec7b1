#include "oracle.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_work_home.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace vell::soak {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_ROUNDS = 8;

std::string branch_of(const std::string& agent) {
    return "a-" + agent;
}

std::string tip(const fs::path& repo, const std::string& agent) {
    const auto ran =
        test::plain_git(repo, {"rev-parse", "-q", "--verify", "refs/heads/" + branch_of(agent)});
    return ran.exit_code == 0 ? ran.out : std::string("(none)");
}

// Every branch of every home and of the remote.
std::string snapshot(World& world) {
    std::string text;
    for (Home* home : world.homes()) {
        for (const auto& agent : home->agents) {
            text += home->name + "/" + agent + " " + tip(home->worktree(agent), agent);
        }
    }
    text += test::plain_git(world.bare(), {"for-each-ref"}).out;
    return text;
}

// The whole history of the agent's branch with every change, where tokens are looked for.
std::string history(const fs::path& repo, const std::string& agent) {
    const auto ran = test::plain_git(repo, {"log", "-p", "--text", "--format=commit %H",
                                            "refs/heads/" + branch_of(agent), "--"});
    return ran.exit_code == 0 ? ran.out : std::string();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool known_file(const std::string& name) {
    return (name.starts_with("t-") || name.starts_with("u-") || name.starts_with("draft-") ||
            name == SHARED_FILE) &&
           name.ends_with(".md");
}

// Where vell keeps the agent's bytes that met the other machine's (a file where the other made
// a directory, or the reverse): beside their place, under a name it says. Such a name stands for
// the file it was kept from.
std::string kept_from(const std::string& name) {
    static const std::regex kept(R"((.*)\.(from-[0-9a-f]{8}|agent-kept)(-[0-9]+)?)");
    std::smatch found;
    return std::regex_match(name, found, kept) ? found[1].str() : name;
}

bool conflict_marked(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("<<<<<<<") || line.starts_with(">>>>>>>") || line == "=======") {
            return true;
        }
    }
    return false;
}

// What a home's agent left that nothing should leave: git's states and locks, stash entries,
// conflict markers, files nobody wrote. A draft another machine turned into a directory holds
// the one file "x".
std::vector<std::string> left_in(const Home& home, const std::string& agent) {
    const auto worktree = home.worktree(agent);
    auto found = test::leftovers(worktree, branch_of(agent));
    const auto look = [&](const fs::path& file, const std::string& name) {
        if (conflict_marked(read_all(file))) {
            found.push_back("conflict markers in the worktree's " + name);
        }
    };
    std::error_code error;
    for (fs::directory_iterator it(worktree, error), end; !error && it != end;
         it.increment(error)) {
        const auto shown = it->path().filename().string();
        const auto name = kept_from(shown);
        if (name == ".git") continue;
        std::error_code status_error;
        const bool directory = fs::is_directory(fs::symlink_status(it->path(), status_error));
        if (!known_file(name) || (directory && !name.starts_with("draft-"))) {
            found.push_back("a file nobody wrote is in the worktree: " + shown);
        } else if (!directory) {
            look(it->path(), shown);
        } else {
            std::error_code inner_error;
            for (fs::directory_iterator inner(it->path(), inner_error), inner_end;
                 !inner_error && inner != inner_end; inner.increment(inner_error)) {
                const auto inner_name = shown + "/" + inner->path().filename().string();
                std::error_code kind_error;
                if (inner->path().filename() != "x" ||
                    !fs::is_regular_file(fs::symlink_status(inner->path(), kind_error))) {
                    found.push_back("a file nobody wrote is in the worktree: " + inner_name);
                } else {
                    look(inner->path(), inner_name);
                }
            }
        }
    }
    const auto marked = test::plain_git(worktree, {"grep", "-a", "-l", "-E", "^(<<<<<<<|>>>>>>>) ",
                                                   "refs/heads/" + branch_of(agent)});
    if (marked.exit_code == 0) found.push_back("conflict markers committed: " + marked.out);
    return found;
}

// What the home's store as a whole keeps: stash entries (one list for every agent), temporary
// files anywhere in the home (a save or a write of git's that never finished). A process killed
// while it wrote leaves its temporary file whatever vell does; those the store removes by age
// later (a save's sibling younger than platform::STALE_TEMP_AGE) and those of git's object store,
// which no command reads, are counted in `killed_temporaries` instead.
std::vector<std::string> left_in_store(const Home& home, int& killed_temporaries) {
    std::vector<std::string> found;
    const auto seed = home.kiv() / "psyches" / "tracked" / "seed";
    const auto stash = test::plain_git(seed, {"stash", "list", "--format=%gd %gs"});
    if (const auto entries = test::lines_of(stash.out); !entries.empty()) {
        std::string listed;
        for (const auto& entry : entries) listed += (listed.empty() ? "" : "; ") + entry;
        found.push_back(std::to_string(entries.size()) + " stash entries are left: " + listed);
    }
    std::error_code error;
    for (fs::recursive_directory_iterator it(home.kiv(), error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.find(".tmp") == std::string::npos && !name.starts_with("tmp_") &&
            !name.starts_with("tmp-")) {
            continue;
        }
        const auto relative = it->path().lexically_relative(seed / "objects");
        const bool in_objects = !relative.empty() && *relative.begin() != "..";
        std::error_code age_error;
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(*it, age_error);
        const bool save_to_be_removed =
            name.find(platform::REPLACE_TEMP_INFIX) != std::string::npos && !age_error &&
            age < platform::STALE_TEMP_AGE;
        if (in_objects || save_to_be_removed) {
            ++killed_temporaries;
        } else {
            found.push_back("a temporary file is left: " + it->path().string());
        }
    }
    return found;
}

// Every file of the agent's worktree but git's, one after another: where the agent's bytes may
// be when a cycle kept them beside a path another machine changed.
std::string all_files(const fs::path& worktree) {
    std::string text;
    std::error_code error;
    for (fs::recursive_directory_iterator it(worktree, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind_error;
        if (fs::is_regular_file(fs::symlink_status(it->path(), kind_error))) {
            text += read_all(it->path());
            text += '\n';
        }
    }
    return text;
}

bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);) {
        if (each == line) return true;
    }
    return false;
}

// A store nothing is missing from: git's own check of every object the refs, the worktrees'
// HEADs and indexes reach. Limited in time, as every git call; a check that does not end within
// its limit is a finding too.
std::optional<std::string> unsound(const fs::path& repo) {
    platform::ProcessRequest request;
    request.program = "git";
    request.args = {"-C", repo.string(), "fsck", "--no-dangling", "--no-progress"};
    request.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    request.limit = std::chrono::seconds(60);
    const auto ran = platform::run_process(request);
    if (!ran) return "git fsck could not be started";
    if (ran->timed_out) return "git fsck did not end within 60 s";
    // With dangling objects left out, anything fsck prints on its standard output is a fault.
    const auto said = test::lines_of(ran->out + ran->err);
    if (ran->exit_code == 0 && test::lines_of(ran->out).empty()) return std::nullopt;
    std::string text = "git fsck exited " + std::to_string(ran->exit_code);
    for (std::size_t i = 0; i < said.size() && i < 3; ++i) text += (i == 0 ? ": " : "; ") + said[i];
    if (said.size() > 3) text += "; and " + std::to_string(said.size() - 3) + " more lines";
    return text;
}

}  // namespace

int quiet_down(World& world, Ledger& ledger) {
    (void)world.bring_remote_back();  // back already, or what is lost is found by every rule
    // A git that served a push as the remote went away may have died holding the branch's lock
    // there; vell removes such a lock by its age, a minute, and not before.
    if (const auto back = world.remote_back_at()) {
        const auto clear = *back + std::chrono::seconds(61);
        if (const auto now = std::chrono::steady_clock::now(); now < clear) {
            const auto wait = std::chrono::ceil<std::chrono::seconds>(clear - now);
            ledger.note(-1, "quiet", "",
                        "waited " + std::to_string(wait.count()) +
                            " s: a lock left in the remote as it went away goes by its age");
            std::this_thread::sleep_for(clear - now);
        }
    }
    if (!world.wait_for_background()) {
        ledger.note(-1, "quiet", "", "background vells still ran when the quiet phase began");
    }
    for (Home* home : world.homes()) {
        const auto status = world.vell(*home, {"sync", "status", "--json"});
        if (const auto failure = test::failure_in_record(status.out)) {
            ledger.note(-1, home->name, "", "backed off before the quiet phase: " + *failure);
            run_vell(world, ledger, -1, *home, "", {"sync", "resume"});
        }
    }
    auto before = snapshot(world);
    for (int round = 1; round <= MAX_ROUNDS; ++round) {
        for (Home* home : world.homes()) {
            for (const auto& agent : home->agents) {
                run_vell(world, ledger, -1, *home, agent, {"sync-pull", "--agent", agent});
            }
        }
        auto after = snapshot(world);
        if (after == before) return round;
        before = std::move(after);
    }
    ledger.note(-1, "quiet", "", "branches still moved after every round");
    return MAX_ROUNDS;
}

int check(World& world, Ledger& ledger) {
    std::map<std::string, Home*> by_name;
    std::map<std::string, std::string> home_history;
    std::map<std::string, std::string> remote_history;
    std::map<std::string, std::string> home_files;
    for (Home* home : world.homes()) {
        by_name[home->name] = home;
        for (const auto& agent : home->agents) {
            home_history[home->name + "/" + agent] = history(home->worktree(agent), agent);
            if (!remote_history.contains(agent)) {
                remote_history[agent] = history(world.bare(), agent);
            }
        }
    }

    const auto tokens = ledger.tokens();
    for (const auto& token : tokens) {
        const Home* home = by_name.at(token.home);
        const auto& in_home = home_history[token.home + "/" + token.agent];
        const bool at_home = in_home.find(token.text) != std::string::npos;
        if (token.promised) {
            if (remote_history[token.agent].find(token.text) == std::string::npos) {
                ledger.violation({"committed token lost", token.home, token.agent, token.op,
                                  token.promised_by,
                                  token.text + " of " + token.file + ", committed by op " +
                                      std::to_string(token.promised_by) +
                                      " with exit 0, is in no commit of the remote's " +
                                      branch_of(token.agent)});
            }
            if (!at_home) {
                ledger.violation(
                    {"committed token lost", token.home, token.agent, token.op, token.promised_by,
                     token.text + " of " + token.file + ", committed by op " +
                         std::to_string(token.promised_by) +
                         " with exit 0, is in no commit of the home's " + branch_of(token.agent)});
            }
        }
        // A token the home removed itself with the path that held it (standing for another
        // machine) is not expected anywhere. Any other is in its file or, where another
        // machine's change took the path (a directory now, or gone), in some file of the agent's:
        // bytes a cycle kept beside their place are not lost.
        if (at_home || token.withdrawn) continue;
        const auto worktree = home->worktree(token.agent);
        if (read_all(worktree / token.file).find(token.text) != std::string::npos) continue;
        const auto key = token.home + "/" + token.agent;
        if (!home_files.contains(key)) home_files[key] = all_files(worktree);
        if (home_files[key].find(token.text) == std::string::npos) {
            ledger.violation({"written token lost", token.home, token.agent, token.op, -1,
                              token.text + " written to " + token.file +
                                  " is neither in the worktree nor in the home's history"});
        }
    }

    // Lines appended to the file every home shares and committed are all in the file as the
    // remote's branch holds it now and as every home that has the agent holds it on disk: the
    // history keeping a line is not enough when a merge left it out of the file.
    std::map<std::string, std::optional<std::string>> remote_shared;
    std::map<std::string, std::string> home_shared;
    for (const auto& token : tokens) {
        if (token.file != SHARED_FILE || !token.promised) continue;
        const auto said = token.text + " appended to " + SHARED_FILE + " by " + token.home +
                          ", committed by op " + std::to_string(token.promised_by) +
                          " with exit 0, ";
        if (!remote_shared.contains(token.agent)) {
            const auto shown =
                test::plain_git(world.bare(), {"show", branch_of(token.agent) + ":" + SHARED_FILE});
            remote_shared[token.agent] =
                shown.exit_code == 0 ? std::optional<std::string>(shown.out) : std::nullopt;
        }
        if (const auto& file = remote_shared[token.agent]; !file || !has_line(*file, token.text)) {
            ledger.violation({"appended line not in the current file", token.home, token.agent,
                              token.op, -1,
                              said + "is not in " + SHARED_FILE + " at the tip of the remote's " +
                                  branch_of(token.agent)});
        }
        for (Home* home : world.homes()) {
            const auto& agents = home->agents;
            if (std::find(agents.begin(), agents.end(), token.agent) == agents.end()) continue;
            const auto key = home->name + "/" + token.agent;
            if (!home_shared.contains(key)) {
                home_shared[key] = read_all(home->worktree(token.agent) / SHARED_FILE);
            }
            if (!has_line(home_shared[key], token.text)) {
                ledger.violation(
                    {"appended line not in the current file", home->name, token.agent, token.op, -1,
                     said + "is not in " + home->name + "'s " + SHARED_FILE + " on disk"});
            }
        }
    }

    for (Home* home : world.homes()) {
        for (const auto& agent : home->agents) {
            const auto mine = tip(home->worktree(agent), agent);
            const auto theirs = tip(world.bare(), agent);
            if (mine != theirs) {
                ledger.violation({"branch differs from the remote's", home->name, agent, -1, -1,
                                  branch_of(agent) + " is " + test::lines_of(mine).at(0) +
                                      " here, " + test::lines_of(theirs).at(0) + " on the remote"});
            }
            for (const auto& left : left_in(*home, agent)) {
                ledger.violation({"left behind", home->name, agent, -1, -1, left});
            }
        }
        for (const auto& left : left_in_store(*home, ledger.killed_temporaries)) {
            ledger.violation({"left behind", home->name, "", -1, -1, left});
        }
        if (const auto fault = unsound(home->kiv() / "psyches" / "tracked" / "seed")) {
            ledger.violation({"store not sound", home->name, "", -1, -1, *fault});
        }
        const auto status = world.vell(*home, {"sync", "status", "--json"});
        if (const auto failure = test::failure_in_record(status.out)) {
            ledger.violation({"record not clean", home->name, "", -1, -1, *failure});
        }
    }
    for (const auto& past : world.background_past_bound()) {
        ledger.violation({"past its bound", "", "", -1, -1, past});
    }
    return static_cast<int>(tokens.size());
}

}  // namespace vell::soak
