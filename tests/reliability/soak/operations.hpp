#pragma once
// What the soak does to its world: a schedule of operations drawn from the seed (operation i is
// the same for a seed whatever the timing), run by a few workers at once, and the ledger of
// everything written, what each vell answered, and what the oracle found wrong.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "world.hpp"

namespace vell::soak {

enum class OpKind {
    Commit,            // a file with a new token, committed
    Append,            // a token line appended to a file every home of the agent shares, committed
    Draft,             // a new file and a line of the home's draft, left uncommitted, then a sync
    CommitDrafts,      // what the drafts hold, committed later
    WriteDuringCycle,  // lines of the draft written while a sync-pull runs
    Pair,              // two vells on one agent of one home at once
    Pull,              // a sync-pull, in the foreground or the background
    RemoteAway,        // the remote taken away for a moment, brought back, resumed where needed
    FreshHome,         // a new machine's first uses racing each other
    // Another machine's change to a draft a home keeps writing, on a shared agent, committed
    // there: the draft deleted, turned into a directory (the draft's name with a file "x" in it),
    // and such a directory turned back into a file. The home whose draft it is must follow.
    // What the rules expect around them: a token committed with exit 0 stays in the histories
    // whatever later happens to its path (a deletion takes no commit back); a token the draft's
    // home wrote and had not committed was never seen by the other machine, so it is still the
    // agent's, in the draft or in any file of the worktree a cycle kept it in; what the changing
    // home had itself written in the path and not committed goes with its change (withdrawn);
    // every branch still ends as the remote's, and a draft's directory holds only "x".
    DeleteElsewhere,
    DirectoryElsewhere,
    FileElsewhere,
};
const char* op_name(OpKind kind);

struct Op {
    int index = 0;
    OpKind kind = OpKind::Commit;
    unsigned home_pick = 0;
    unsigned agent_pick = 0;
    bool background = false;      // Draft, Pull: sync-pull-async instead of sync-pull
    bool second_commits = false;  // Pair: a commit beside the commit, else a sync-pull
    unsigned file_pick = 0;       // *Elsewhere: which of the other homes' drafts
    Kill kill;
    Kill second_kill;
    std::chrono::milliseconds pause{0};
};

// Operation `index` of the schedule of `seed`.
Op op_at(std::uint64_t seed, int index);

struct Token {
    std::string text;
    std::string home;
    std::string agent;
    std::string file;
    int op = 0;
    bool promised = false;  // a commit that named its file exited 0 after it was written
    int promised_by = -1;   // that commit's operation
    // The home removed the file itself (turned it into a directory or back, deleted it): what it
    // held then and was never committed is the user's deletion, no loss of vell's.
    bool withdrawn = false;
};

struct Violation {
    std::string rule;
    std::string home;
    std::string agent;
    int op = -1;     // the operation it concerns, when one
    int until = -1;  // the last operation that may have caused it (-1: any up to the end)
    std::string detail;
};

// The oracle's rules, in the order the figures show them.
inline const std::vector<std::string> RULES = {"committed token lost",
                                               "written token lost",
                                               "appended line not in the current file",
                                               "branch differs from the remote's",
                                               "left behind",
                                               "store not sound",
                                               "record not clean",
                                               "past its bound",
                                               "first use failed",
                                               "remote lost"};

class Ledger {
  public:
    explicit Ledger(std::uint64_t seed) : seed_(seed) {}
    std::uint64_t seed() const { return seed_; }

    int add_token(Token token);
    void promise(const std::vector<int>& tokens, int op);
    // Tokens of the home's agent written into a draft and not yet promised.
    std::vector<int> pending_drafts(const std::string& home, const std::string& agent);
    // Drafts no longer to be committed: another machine's change took their file away.
    void drop_drafts(const std::vector<int>& tokens);
    // The home's tokens of the agent in `path` or under it, which the home itself removes.
    void withdraw(const std::string& home, const std::string& agent, const std::string& path);
    std::vector<Token> tokens();
    const Token token(int index);

    void note(int op, const std::string& home, const std::string& agent, const std::string& text);
    void violation(Violation found);
    std::vector<Violation> violations();
    // The journal's entries on the home's agent (any agent when empty) from operation `from` to
    // `until` (-1: from the start, to the end), the first and the last few when there are many;
    // the last few only when it has no first.
    std::string around(const std::string& home, const std::string& agent, int from, int until);

    // Figures.
    std::atomic<int> operations{0};
    std::atomic<int> vells{0};
    std::atomic<int> kills{0};
    std::atomic<int> commits_ok{0};
    std::atomic<int> commits_failed{0};
    std::atomic<int> commits_killed{0};
    std::atomic<int> remote_away{0};
    std::atomic<int> fresh_homes{0};
    // Temporary files of killed processes the store removes by age or never reads (the oracle).
    int killed_temporaries = 0;
    std::atomic<int> writes_refused{0};  // the soak's own writes the file system refused
    std::map<std::string, int> kinds();
    // The whole journal, one entry a line, in the order the entries were made.
    std::string journal();
    void count_kind(OpKind kind);

  private:
    struct Entry {
        int op;
        std::string home;
        std::string agent;
        std::string text;
    };

    std::uint64_t seed_;
    std::mutex mutex_;
    std::vector<Token> tokens_;
    std::vector<int> drafts_;  // tokens of drafts, not yet promised
    std::vector<Entry> journal_;
    std::vector<Violation> violations_;
    std::map<std::string, int> kinds_;
};

// Runs the operations of the schedule with `workers` threads until `end`.
void run_schedule(World& world, Ledger& ledger, int workers,
                  std::chrono::steady_clock::time_point end);

// A vell run of the soak: counted, noted in the journal, its bound and kill accounted.
VellRun run_vell(World& world, Ledger& ledger, int op, const Home& home, const std::string& agent,
                 const std::vector<std::string>& args, Kill kill = {});

}  // namespace vell::soak
