#include "operations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent_work_home.hpp"

namespace vell::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* op_name(OpKind kind) {
    switch (kind) {
        case OpKind::Commit:
            return "commit";
        case OpKind::Append:
            return "append";
        case OpKind::Draft:
            return "draft";
        case OpKind::CommitDrafts:
            return "commit-drafts";
        case OpKind::WriteDuringCycle:
            return "write-during-cycle";
        case OpKind::Pair:
            return "pair";
        case OpKind::Pull:
            return "pull";
        case OpKind::RemoteAway:
            return "remote-away";
        case OpKind::FreshHome:
            return "fresh-home";
        case OpKind::DeleteElsewhere:
            return "delete-elsewhere";
        case OpKind::DirectoryElsewhere:
            return "directory-elsewhere";
        case OpKind::FileElsewhere:
            return "file-elsewhere";
    }
    return "?";
}

Op op_at(std::uint64_t seed, int index) {
    std::seed_seq mixed{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(index)};
    std::mt19937 random(mixed);
    const auto below = [&](unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(random);
    };
    const auto kill = [&]() {
        Kill drawn;
        if (below(100) < 20) {
            drawn.mode =
                std::array{KillMode::Kill, KillMode::Interrupt, KillMode::KillGroup}[below(3)];
            // Most of a commit or a cycle is over within a few hundred milliseconds here; now and
            // then a kill comes late, into a slow cycle or a retry.
            drawn.after = std::chrono::milliseconds(below(4) == 0 ? below(2000) : below(400));
        }
        return drawn;
    };
    // Weights of the kinds, in their order.
    static constexpr std::array<unsigned, 12> WEIGHTS = {23, 14, 14, 9, 8, 8, 10, 4, 4, 2, 2, 2};
    unsigned pick = below(100);
    unsigned kind = 0;
    while (pick >= WEIGHTS[kind]) pick -= WEIGHTS[kind++];

    Op op;
    op.index = index;
    op.kind = static_cast<OpKind>(kind);
    op.home_pick = below(1000);
    op.agent_pick = below(1000);
    op.background = below(2) == 0;
    op.second_commits = below(2) == 0;
    op.kill = kill();
    op.second_kill = kill();
    op.pause = std::chrono::milliseconds(op.kind == OpKind::RemoteAway ? 300 + below(2200)
                                                                       : 10 + below(140));
    op.file_pick = below(1000);
    return op;
}

// ---- the ledger ----

int Ledger::add_token(Token token) {
    const std::lock_guard lock(mutex_);
    // Only the home's own draft: another machine's token in it is committed at once, or given up.
    const bool draft = token.file == "draft-" + token.home + ".md" || token.file.starts_with("u-");
    tokens_.push_back(std::move(token));
    const int index = static_cast<int>(tokens_.size()) - 1;
    if (draft) drafts_.push_back(index);
    return index;
}

// The indices must be valid, so a refused write's -1 has to be filtered out before. Erasing from
// the drafts does nothing for a token that was not one, and a second promise just replaces the
// operation that made it.
void Ledger::promise(const std::vector<int>& tokens, int op) {
    const std::lock_guard lock(mutex_);
    for (const int index : tokens) {
        tokens_[index].promised = true;
        tokens_[index].promised_by = op;
        std::erase(drafts_, index);
    }
}

// A snapshot in the order of writing. The lock is released on return, so two workers may be handed
// the same drafts and both commit them.
std::vector<int> Ledger::pending_drafts(const std::string& home, const std::string& agent) {
    const std::lock_guard lock(mutex_);
    std::vector<int> found;
    for (const int index : drafts_) {
        if (tokens_[index].home == home && tokens_[index].agent == agent) found.push_back(index);
    }
    return found;
}

void Ledger::drop_drafts(const std::vector<int>& tokens) {
    const std::lock_guard lock(mutex_);
    for (const int index : tokens) std::erase(drafts_, index);
}

void Ledger::withdraw(const std::string& home, const std::string& agent, const std::string& path) {
    const std::lock_guard lock(mutex_);
    for (auto& token : tokens_) {
        if (token.home == home && token.agent == agent &&
            (token.file == path || token.file.starts_with(path + "/"))) {
            token.withdrawn = true;
        }
    }
}

std::vector<Token> Ledger::tokens() {
    const std::lock_guard lock(mutex_);
    return tokens_;
}

// Returns a copy because another worker's add_token may move the vector's storage once the lock is
// released.
const Token Ledger::token(int index) {
    const std::lock_guard lock(mutex_);
    return tokens_[index];
}

void Ledger::note(int op, const std::string& home, const std::string& agent,
                  const std::string& text) {
    const std::lock_guard lock(mutex_);
    journal_.push_back({op, home, agent, text});
}

void Ledger::violation(Violation found) {
    const std::lock_guard lock(mutex_);
    violations_.push_back(std::move(found));
}

std::vector<Violation> Ledger::violations() {
    const std::lock_guard lock(mutex_);
    return violations_;
}

std::string Ledger::around(const std::string& home, const std::string& agent, int from, int until) {
    constexpr std::size_t EACH_END = 5;
    const std::lock_guard lock(mutex_);
    std::vector<const Entry*> picked;
    // The pointers collected here lead into journal_, so the lock must be held until the text is
    // built.
    for (const auto& entry : journal_) {
        // The quiet phase's entries (operation -1) come after every operation.
        const int op = entry.op < 0 ? std::numeric_limits<int>::max() : entry.op;
        // An entry without an agent, such as a sync enable, concerns the whole home and is shown
        // for each of its agents.
        const bool same =
            entry.home == home && (agent.empty() || entry.agent == agent || entry.agent.empty());
        // The remote's comings and goings are shown for whichever home is asked about, since they
        // may explain its failures.
        const bool remote = entry.home == "remote";
        if ((same || remote) && (from < 0 || op >= from) && (until < 0 || op <= until)) {
            picked.push_back(&entry);
        }
    }
    const auto line = [](const Entry& entry) {
        return "    op " + (entry.op < 0 ? std::string("quiet") : std::to_string(entry.op)) + " [" +
               entry.home + (entry.agent.empty() ? "" : "/" + entry.agent) + "] " + entry.text +
               "\n";
    };
    // Without a first operation the last ones matter: the first are the homes' set-up.
    if (from < 0 && picked.size() > 2 * EACH_END) {
        picked.erase(picked.begin(), picked.end() - 2 * EACH_END);
    }
    std::string text;
    for (std::size_t i = 0; i < picked.size(); ++i) {
        // With 14 entries this prints 0 to 4, then "4 more", and goes on at 9 to the end. After
        // the cut above exactly 10 are left, so the gap is not printed then.
        if (picked.size() > 2 * EACH_END && i == EACH_END) {
            text += "    ... " + std::to_string(picked.size() - 2 * EACH_END) + " more\n";
            i = picked.size() - EACH_END;
        }
        text += line(*picked[i]);
    }
    return text;
}

std::string Ledger::journal() {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& entry : journal_) {
        text += "op " + (entry.op < 0 ? std::string("quiet") : std::to_string(entry.op)) + " [" +
                entry.home + (entry.agent.empty() ? "" : "/" + entry.agent) + "] " + entry.text +
                "\n";
    }
    return text;
}

std::map<std::string, int> Ledger::kinds() {
    const std::lock_guard lock(mutex_);
    return kinds_;
}

void Ledger::count_kind(OpKind kind) {
    const std::lock_guard lock(mutex_);
    ++kinds_[op_name(kind)];
}

// ---- running vell ----

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

}  // namespace

// An op of -1 stands for runs outside the schedule, such as a home's set-up. The kill asked for
// and the kill that landed are kept apart: a vell that ended first is noted as "too late" and does
// not count as killed.
VellRun run_vell(World& world, Ledger& ledger, int op, const Home& home, const std::string& agent,
                 const std::vector<std::string>& args, Kill kill) {
    ++ledger.vells;
    const auto run = world.vell(home, args, kill);
    std::string text = "vell " + joined(args);
    if (kill.mode != KillMode::None) {
        text += " [" + std::string(kill_name(kill.mode)) + " at " +
                std::to_string(kill.after.count()) + " ms" + (run.killed ? "" : ", too late") + "]";
    }
    ledger.note(op, home.name, agent, text + ": " + run.summary());
    if (run.killed) ++ledger.kills;
    if (run.past_bound) {
        // The operation is both first and last of the range, so the report shows that operation's
        // entries alone.
        ledger.violation({"past its bound", home.name, agent, op, op,
                          "vell " + joined(args) + " still ran after " +
                              std::to_string(world.bound().count()) + " ms"});
    }
    return run;
}

namespace {

// The closing semicolon keeps one token from being found inside another: "token-3-1;" does not
// occur in "token-3-10;". Within one operation each write needs its own n.
std::string token_text(int op, int n) {
    return "token-" + std::to_string(op) + "-" + std::to_string(n) + ";";
}

// The agent's writes: whole new files, and lines appended with one write each. False when the
// file system refused, with errno telling why.
bool write_file(const fs::path& path, const std::string& text, bool append) {
    // O_APPEND puts each write at the file's current end, so lines from several workers do not
    // overwrite each other. O_CLOEXEC keeps the descriptor out of processes other threads start
    // meanwhile.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released after a short write
    // too.
    return ::close(fd) == 0 && whole;
}

// Drafts are the files another machine's change may take from under the home's writes.
bool movable(const std::string& file) {
    return file.starts_with("draft-");
}

bool holds(const fs::path& path, const std::string& text) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return false;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str().find(text) != std::string::npos;
}

class Runner {
  public:
    Runner(World& world, Ledger& ledger) : world_(world), ledger_(ledger) {}

    void run(const Op& op);

  private:
    // Writes a token as the agent does, into a new file or a line of an existing one. A write the
    // file system refused is noted and its token is not held against vell (-1).
    int write_token(const Op& op, const Home& home, const std::string& agent,
                    const std::string& file, int n, bool append) {
        const auto text = token_text(op.index, n);
        if (!write_file(home.worktree(agent) / file, text + "\n", append)) {
            ++ledger_.writes_refused;
            ledger_.note(op.index, home.name, agent,
                         "could not write " + text + " to " + file + ": " +
                             std::error_code(errno, std::generic_category()).message());
            return -1;
        }
        // Entered only now that the line is on disk; the false leaves it unpromised until a commit
        // succeeds.
        return ledger_.add_token({text, home.name, agent, file, op.index, false});
    }

    // Whether the token is in its file on disk; always so for files only the home writes.
    bool in_place(const Home& home, const Token& token) {
        return !movable(token.file) || holds(home.worktree(token.agent) / token.file, token.text);
    }

    // `vell commit` of the files; on exit 0 the tokens are promised. A draft's token may leave
    // its file by another machine's change that a cycle brings in before the commit or while it
    // runs (the path a directory now, the agent's bytes kept beside it), and then the commit
    // does not hold it: such a token is promised only when it was in its file before the commit
    // and is still there after it, and is otherwise left to the rule on written tokens.
    VellRun commit(const Op& op, const Home& home, const std::string& agent,
                   const std::vector<std::string>& files, const std::vector<int>& tokens,
                   Kill kill) {
        std::vector<std::string> args{"commit", agent, "-m", "soak op " + std::to_string(op.index),
                                      "--"};
        args.insert(args.end(), files.begin(), files.end());
        std::vector<int> written;
        for (const int token : tokens) {
            if (token >= 0 && in_place(home, ledger_.token(token))) written.push_back(token);
        }
        const auto run = run_vell(world_, ledger_, op.index, home, agent, args, kill);
        if (run.ok()) {
            std::erase_if(written, [&](int token) {
                if (in_place(home, ledger_.token(token))) return false;
                ledger_.note(
                    op.index, home.name, agent,
                    ledger_.token(token).text + " left its file during the commit: not held to it");
                return true;
            });
            ledger_.promise(written, op.index);
            ++ledger_.commits_ok;
        } else if (run.killed) {
            ++ledger_.commits_killed;
        } else {
            ++ledger_.commits_failed;
        }
        return run;
    }

    VellRun pull(const Op& op, const Home& home, const std::string& agent, bool background,
                 Kill kill) {
        // The kill is not passed on here, so a background pull runs without one.
        if (background) {
            return run_vell(world_, ledger_, op.index, home, agent,
                            {"sync-pull-async", "--agent", agent});
        }
        return run_vell(world_, ledger_, op.index, home, agent, {"sync-pull", "--agent", agent},
                        kill);
    }

    void remote_away(const Op& op);
    void fresh_home(const Op& op);
    void elsewhere(const Op& op, const Home& home);

    World& world_;
    Ledger& ledger_;
};

// Shared by the Runners of all workers. The increment in fresh_home hands out distinct numbers, so
// just two operations get 1 and 2; it keeps rising afterwards.
std::atomic<int> fresh_made{0};
constexpr int MAX_FRESH_HOMES = 2;

void Runner::run(const Op& op) {
    const auto homes = world_.homes();
    const Home& home = *homes[op.home_pick % homes.size()];
    const std::string agent = home.agents[op.agent_pick % home.agents.size()];
    const std::string draft = "draft-" + home.name + ".md";
    ++ledger_.operations;
    // A fresh home past the last one is a pull; another machine's change counts itself.
    const bool counts_itself = op.kind == OpKind::DeleteElsewhere ||
                               op.kind == OpKind::DirectoryElsewhere ||
                               op.kind == OpKind::FileElsewhere;
    if (!counts_itself) {
        ledger_.count_kind(
            op.kind == OpKind::FreshHome && fresh_made >= MAX_FRESH_HOMES ? OpKind::Pull : op.kind);
    }

    switch (op.kind) {
        case OpKind::Commit: {
            const auto file = "t-" + std::to_string(op.index) + ".md";
            const int token = write_token(op, home, agent, file, 0, false);
            commit(op, home, agent, {file}, {token}, op.kill);
            break;
        }
        case OpKind::Append: {
            const std::string shared = SHARED_AGENTS[op.agent_pick % SHARED_AGENTS.size()];
            const int token = write_token(op, home, shared, SHARED_FILE, 0, true);
            commit(op, home, shared, {SHARED_FILE}, {token}, op.kill);
            break;
        }
        case OpKind::Draft: {
            write_token(op, home, agent, "u-" + std::to_string(op.index) + ".md", 0, false);
            write_token(op, home, agent, draft, 1, true);
            pull(op, home, agent, op.background, op.kill);
            break;
        }
        case OpKind::CommitDrafts: {
            auto pending = ledger_.pending_drafts(home.name, agent);
            // A draft token another machine's change took from its file is not committed from
            // it any more (its file may be gone, or a directory now).
            std::vector<int> gone;
            std::erase_if(pending, [&](int index) {
                const bool away = !in_place(home, ledger_.token(index));
                if (away) gone.push_back(index);
                return away;
            });
            if (!gone.empty()) {
                ledger_.drop_drafts(gone);
                ledger_.note(op.index, home.name, agent,
                             std::to_string(gone.size()) +
                                 " draft tokens are no longer in their files: not committed");
            }
            if (pending.empty()) {
                pull(op, home, agent, op.background, op.kill);
                break;
            }
            std::vector<std::string> files;
            for (const int index : pending) {
                const auto file = ledger_.token(index).file;
                if (std::find(files.begin(), files.end(), file) == files.end()) {
                    files.push_back(file);
                }
            }
            commit(op, home, agent, files, pending, op.kill);
            break;
        }
        case OpKind::WriteDuringCycle: {
            std::thread cycle([&] { pull(op, home, agent, false, {}); });
            for (int n = 0; n < 3; ++n) {
                std::this_thread::sleep_for(op.pause * (n + 1));
                write_token(op, home, agent, draft, n, true);
            }
            cycle.join();
            break;
        }
        case OpKind::Pair: {
            const auto file = "t-" + std::to_string(op.index) + ".md";
            const int token = write_token(op, home, agent, file, 0, false);
            std::thread second([&] {
                if (op.second_commits) {
                    const auto other = "t-" + std::to_string(op.index) + "-b.md";
                    const int other_token = write_token(op, home, agent, other, 1, false);
                    commit(op, home, agent, {other}, {other_token}, op.second_kill);
                } else {
                    pull(op, home, agent, false, op.second_kill);
                }
            });
            commit(op, home, agent, {file}, {token}, op.kill);
            second.join();
            break;
        }
        case OpKind::Pull:
            pull(op, home, agent, op.background, op.kill);
            break;
        case OpKind::RemoteAway:
            remote_away(op);
            break;
        case OpKind::FreshHome:
            fresh_home(op);
            break;
        case OpKind::DeleteElsewhere:
        case OpKind::DirectoryElsewhere:
        case OpKind::FileElsewhere:
            elsewhere(op, home);
            break;
    }
}

// The home stands for another machine of the user's: it changes a draft of another home's in
// its own worktree of a shared agent and commits the change with vell, so that the draft's home
// gets it by sync while it goes on writing the draft. Nothing to change (no such draft here
// yet): a pull instead.
void Runner::elsewhere(const Op& op, const Home& home) {
    const std::string agent = SHARED_AGENTS[op.agent_pick % SHARED_AGENTS.size()];
    const auto worktree = home.worktree(agent);
    const bool turns_back = op.kind == OpKind::FileElsewhere;
    const std::string own = "draft-" + home.name + ".md";
    std::vector<std::string> drafts;
    std::error_code error;
    for (fs::directory_iterator it(worktree, error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with("draft-") || !name.ends_with(".md") || name == own) continue;
        std::error_code status_error;
        const auto status = fs::symlink_status(it->path(), status_error);
        if (turns_back ? fs::is_directory(status) : fs::is_regular_file(status)) {
            drafts.push_back(name);
        }
    }
    if (drafts.empty()) {
        ledger_.count_kind(OpKind::Pull);
        ledger_.note(op.index, home.name, agent,
                     std::string("no other home's draft is a ") +
                         (turns_back ? "directory" : "file") + " here: a pull instead");
        pull(op, home, agent, op.background, op.kill);
        return;
    }
    ledger_.count_kind(op.kind);
    std::sort(drafts.begin(), drafts.end());
    const auto name = drafts[op.file_pick % drafts.size()];
    const auto path = worktree / name;
    // What this home wrote there itself goes with the change.
    ledger_.withdraw(home.name, agent, name);
    std::vector<int> tokens;
    std::string named = name;
    std::string what;
    error.clear();
    switch (op.kind) {
        case OpKind::DeleteElsewhere:
            what = "deleted";
            fs::remove(path, error);
            break;
        case OpKind::DirectoryElsewhere:
            what = "turned into a directory";
            named = name + "/x";
            if (fs::remove(path, error); !error) fs::create_directory(path, error);
            if (!error) tokens.push_back(write_token(op, home, agent, named, 0, false));
            break;
        default:
            what = "turned back into a file";
            if (fs::remove_all(path, error); !error) {
                tokens.push_back(write_token(op, home, agent, name, 0, false));
            }
            break;
    }
    if (error) {
        // The home's own cycle may have changed the path meanwhile.
        ++ledger_.writes_refused;
        ledger_.note(op.index, home.name, agent,
                     "could not change " + name + " (" + what + "): " + error.message());
        return;
    }
    ledger_.note(op.index, home.name, agent, "another machine's change: " + name + " " + what);
    commit(op, home, agent, {named}, tokens, op.kill);
}

void Runner::remote_away(const Op& op) {
    if (!world_.take_remote_away()) {
        ledger_.note(op.index, "remote", "", "already away: left to the operation that took it");
        return;
    }
    ++ledger_.remote_away;
    ledger_.note(op.index, "remote", "",
                 "taken away for " + std::to_string(op.pause.count()) + " ms");
    std::this_thread::sleep_for(op.pause);
    if (const auto failed = world_.bring_remote_back()) {
        ledger_.violation({"remote lost", "remote", "", op.index, op.index,
                           "the remote could not be brought back: " + *failed});
        return;
    }
    ledger_.note(op.index, "remote", "", "brought back");
    // Where a home backed off or stopped meanwhile, the user resumes it.
    for (Home* home : world_.homes()) {
        const auto status = world_.vell(*home, {"sync", "status", "--json"});
        if (const auto failure = test::failure_in_record(status.out)) {
            ledger_.note(op.index, home->name, "", "backed off: " + *failure);
            run_vell(world_, ledger_, op.index, *home, "", {"sync", "resume"});
        }
    }
}

void Runner::fresh_home(const Op& op) {
    const int number = ++fresh_made;
    if (number > MAX_FRESH_HOMES) {
        const auto homes = world_.homes();
        const Home& home = *homes[op.home_pick % homes.size()];
        pull(op, home, home.agents[op.agent_pick % home.agents.size()], op.background, op.kill);
        return;
    }
    ++ledger_.fresh_homes;
    const std::string url = number == 1 ? world_.url_by_daemon() : world_.url_by_path();
    Home& home = world_.add_home("F" + std::to_string(number), url, SHARED_AGENTS);
    // The machine's first uses, all at once: sync turned on while two agents' worktrees are made.
    std::vector<std::vector<std::string>> firsts{{"sync", "enable", url}};
    for (const auto& agent : SHARED_AGENTS) firsts.push_back({"worktree", agent});
    std::vector<VellRun> runs(firsts.size());
    {
        std::vector<std::thread> racing;
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            racing.emplace_back([&, i] {
                const std::string agent = firsts[i][0] == "worktree" ? firsts[i][1] : "";
                runs[i] = run_vell(world_, ledger_, op.index, home, agent, firsts[i]);
            });
        }
        for (auto& thread : racing) thread.join();
    }
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        if (runs[i].ok()) continue;
        const std::string agent = firsts[i][0] == "worktree" ? firsts[i][1] : "";
        // A remote reached by path that is away just then is refused by "sync enable", as it
        // should be: the user enables it again once it is back, and so does the home.
        if (firsts[i][0] == "sync" && runs[i].exit_code == 1 &&
            runs[i].err.find("no path that exists") != std::string::npos) {
            ledger_.note(op.index, home.name, "", "sync enable refused while the remote was away");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::error_code error;
            while (!fs::exists(world_.bare(), error) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (run_vell(world_, ledger_, op.index, home, agent, firsts[i]).ok()) continue;
        }
        ledger_.violation({"first use failed", home.name, agent, op.index, op.index,
                           "vell " + joined(firsts[i]) +
                               " racing the home's other first uses: " + runs[i].summary()});
        // Made again one at a time, so that the home can still take part.
        run_vell(world_, ledger_, op.index, home, agent, firsts[i]);
    }
    world_.admit(home);
}

}  // namespace

void run_schedule(World& world, Ledger& ledger, int workers,
                  std::chrono::steady_clock::time_point end) {
    // Each index goes to one worker. How many are reached depends on timing, but what an index
    // means does not. The time is checked before an index is taken, so an operation begun before
    // the end is finished and the schedule can run somewhat past it.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            Runner runner(world, ledger);
            while (std::chrono::steady_clock::now() < end) runner.run(op_at(ledger.seed(), next++));
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace vell::soak
