// The commands a person reaches for to look around: "vell agents", "vell log", the completion
// scripts, and the guess at a mistyped command. The real vell, git, bash and bare repositories.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/git/worktree_guard.hpp"
#include "common/support/temp_dir.hpp"
#include "common/support/time_limits.hpp"
#include "common/sync_fixtures/sync_fixtures.hpp"
#include "common/vellery/home.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "sync_noop/fixtures.hpp"
#include "vell/agents_view.hpp"
#include "vell/cli.hpp"
#include "vell/completion.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto RUN_LIMIT = 60s;

// A throw-away home (KIV_HOME = T/.kiv) and the tool pointed at it.
struct Home {
    TempDir dir;

    fs::path worktree(std::string_view id) const {
        return dir / ".kiv" / "psyches" / "tracked" / "agents" / std::string(id);
    }

    platform::ProcessResult run(std::vector<std::string> args,
                                std::optional<fs::path> in = std::nullopt) const {
        auto child = tool_command(dir.path());
        child.args = std::move(args);
        child.working_dir = std::move(in);
        child.limit = RUN_LIMIT * test::limit_stretch();
        auto result = platform::run_process(child);
        if (!result) {
            ADD_FAILURE() << "cannot run vell: " << result.error().code.message();
            platform::ProcessResult failed;
            failed.exit_code = -1;
            return failed;
        }
        EXPECT_FALSE(result->timed_out) << "vell did not finish within its limit";
        return *result;
    }

    // A worktree for `id` with `file` committed in it holding `text`.
    void commit(std::string_view id, const std::string& file, const std::string& text,
                const std::string& message) const {
        ASSERT_EQ(run({"worktree", std::string(id)}).exit_code, 0);
        const auto path = worktree(id) / platform::path_from_text(file);
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(platform::write_file(path, text).has_value());
        const auto committed = run({"commit", std::string(id), "-m", message, "--", file});
        ASSERT_EQ(committed.exit_code, 0) << committed.err;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// vell agents

TEST(Agents, ListsEveryAgentInIdOrderWithItsLastCommitAndSyncOff) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    struct Case {
        std::vector<std::string> ids;  // in the order they are made
    };
    const Case cases[] = {{{}}, {{"vintu"}}, {{"vintu", "bob"}}};
    for (const auto& c : cases) {
        const Home home;
        for (const auto& id : c.ids) {
            ASSERT_NO_FATAL_FAILURE(home.commit(id, "notes.md", id + "\n", "note of " + id));
        }
        auto sorted = c.ids;
        std::ranges::sort(sorted);

        const auto shown = home.run({"agents"});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        const auto lines = lines_of(shown.out);
        if (sorted.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{std::string(cli::NO_AGENTS_TEXT)});
        } else {
            ASSERT_EQ(lines.size(), sorted.size()) << shown.out;
        }
        for (std::size_t i = 0; i < sorted.size() && i < lines.size(); ++i) {
            const auto& id = sorted[i];
            const std::string path = vellery::display_path(home.worktree(id));
            EXPECT_EQ(
                lines[i].rfind(
                    id + "  " + path + "  " + std::string(cli::AGENTS_SYNC_OFF_WORDS) + "  ", 0),
                0u)
                << lines[i];
            const auto head = git_in(home.worktree(id), {"rev-parse", "--short=7", "HEAD"}).out;
            EXPECT_TRUE(has(lines[i], head.substr(0, 7))) << lines[i];
            EXPECT_TRUE(lines[i].ends_with(" note of " + id)) << lines[i];
        }

        const auto json = home.run({"agents", "--json"});
        EXPECT_EQ(json.exit_code, 0) << json.err;
        const auto list = nlohmann::ordered_json::parse(json.out);
        ASSERT_TRUE(list.is_array());
        ASSERT_EQ(list.size(), sorted.size());
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const auto& entry = list[i];
            std::vector<std::string> members;
            for (const auto& [name, value] : entry.items()) members.push_back(name);
            EXPECT_EQ(members, (std::vector<std::string>{
                                   "id", "worktree", "unpushed_commits", "last_commit",
                                   "last_commit_ts", "last_commit_subject", "sync_in_progress"}));
            EXPECT_EQ(entry["id"], sorted[i]);
            EXPECT_TRUE(entry["unpushed_commits"].is_null());
            EXPECT_EQ(entry["last_commit"],
                      git_in(home.worktree(sorted[i]), {"rev-parse", "HEAD"}).out.substr(0, 40));
            EXPECT_EQ(entry["last_commit_subject"], "note of " + sorted[i]);
            EXPECT_TRUE(entry["last_commit_ts"].get<std::string>().ends_with("Z"));
            EXPECT_EQ(entry["sync_in_progress"], false);
        }
    }
}

// With a remote the count is what the remote lacks; an agent whose cycle holds its worktree is
// named as in progress, and looking takes nothing from that cycle.
TEST(Agents, CountsWhatTheRemoteLacksAndNamesASyncInProgress) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Home home;
    const TempDir remote;
    ASSERT_EQ(git_in(remote.path(), {"init", "--bare", "-q"}).exit_code, 0);
    ASSERT_EQ(home.run({"sync", "enable", platform::path_text_lossy(remote.path())}).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(home.commit("bob", "notes.md", "b\n", "pushed"));
    ASSERT_EQ(home.run({"worktree", "vintu"}).exit_code, 0);
    {
        auto held = git::WorktreeGuard::try_take(home.worktree("vintu"));
        ASSERT_TRUE(held.has_value()) << held.error().message();
        // The commit leaves its sync to the cycle that holds the worktree: nothing is pushed.
        ASSERT_NO_FATAL_FAILURE(home.commit("vintu", "notes.md", "v\n", "held back"));

        const auto shown = home.run({"agents"});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        const auto lines = lines_of(shown.out);
        ASSERT_EQ(lines.size(), 2u) << shown.out;
        EXPECT_TRUE(has(lines[0], "  0 commits not yet on the remote  ")) << lines[0];
        EXPECT_FALSE(has(lines[0], cli::IN_PROGRESS_AGENT_WORDS)) << lines[0];
        EXPECT_TRUE(has(lines[1], "  1 commit not yet on the remote  ")) << lines[1];
        EXPECT_TRUE(lines[1].ends_with("held back  " + std::string(cli::IN_PROGRESS_AGENT_WORDS)))
            << lines[1];

        const auto list = nlohmann::json::parse(home.run({"agents", "--json"}).out);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]["unpushed_commits"], 0);
        EXPECT_EQ(list[0]["sync_in_progress"], false);
        EXPECT_EQ(list[1]["unpushed_commits"], 1);
        EXPECT_EQ(list[1]["sync_in_progress"], true);
        EXPECT_FALSE(git::WorktreeGuard::try_take(home.worktree("vintu")).has_value());
    }
    const auto after = home.run({"agents"});
    EXPECT_FALSE(has(after.out, cli::IN_PROGRESS_AGENT_WORDS)) << after.out;
}

// ---------------------------------------------------------------------------------------------
// vell log

// An agent with three commits: the store's first, then notes.md, then sub/plan.md.
struct LoggedAgent : testing::Test {
    Home home;
    void SetUp() override {
        if (!git_available()) GTEST_SKIP() << "git not on PATH";
        ASSERT_NO_FATAL_FAILURE(home.commit("vintu", "notes.md", "hello notes\n", "first note"));
        ASSERT_NO_FATAL_FAILURE(home.commit("vintu", "sub/plan.md", "the plan\n", "a plan"));
    }
};

TEST_F(LoggedAgent, ShowsTheHistoryNewestFirstWithEachStamp) {
    const auto shown = home.run({"log", "vintu"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const auto plan = shown.out.find("  a plan\n");
    const auto notes = shown.out.find("  first note\n");
    ASSERT_NE(plan, std::string::npos) << shown.out;
    ASSERT_NE(notes, std::string::npos) << shown.out;
    EXPECT_LT(plan, notes);
    EXPECT_TRUE(has(shown.out, "\n    Machine: ")) << shown.out;
    EXPECT_FALSE(has(shown.out, "diff --git")) << shown.out;
    const auto head = git_in(home.worktree("vintu"), {"rev-parse", "--short=7", "HEAD"}).out;
    EXPECT_EQ(shown.out.rfind(head.substr(0, 7), 0), 0u) << shown.out;
}

TEST_F(LoggedAgent, OfAFileShowsOnlyItsCommitsAndWithPItsDiff) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<fs::path> in;  // the directory vell starts in, inside the worktree
        bool plan_shown;
        bool notes_shown;
        bool diff_shown;
    };
    const auto w = home.worktree("vintu");
    const Case cases[] = {
        {"root_relative", {"log", "vintu", "notes.md"}, std::nullopt, false, true, false},
        {"with_diff", {"log", "vintu", "notes.md", "-p"}, std::nullopt, false, true, true},
        {"p_first", {"log", "-p", "vintu", "sub/plan.md"}, std::nullopt, true, false, true},
        {"cwd_relative", {"log", "vintu", "plan.md"}, w / "sub", true, false, false},
        {"absolute",
         {"log", "vintu", platform::path_text_lossy(w / "notes.md")},
         std::nullopt,
         false,
         true,
         false},
        {"after_dashes", {"log", "vintu", "--", "notes.md"}, std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        const auto shown = home.run(c.args, c.in);
        ASSERT_EQ(shown.exit_code, 0) << c.name << ": " << shown.err;
        EXPECT_EQ(has(shown.out, "  a plan\n"), c.plan_shown) << c.name << ": " << shown.out;
        EXPECT_EQ(has(shown.out, "  first note\n"), c.notes_shown) << c.name << ": " << shown.out;
        EXPECT_EQ(has(shown.out, "\n+hello notes\n") || has(shown.out, "\n+the plan\n"),
                  c.diff_shown)
            << c.name << ": " << shown.out;
        // The store's first commit touched neither file.
        EXPECT_FALSE(has(shown.out, "init: tracked seed")) << c.name << ": " << shown.out;
    }
}

TEST_F(LoggedAgent, AFileNameIsLiteralAndControlsInASubjectAreEscaped) {
    ASSERT_NO_FATAL_FAILURE(home.commit("vintu", "[n]otes.md", "star\n", "red \x1b[31m alert"));
    const auto shown = home.run({"log", "vintu", "[n]otes.md"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(has(shown.out, "red \\u001b[31m alert")) << shown.out;
    EXPECT_FALSE(has(shown.out, "\x1b")) << shown.out;
    // A pattern would have matched notes.md as well ("*" is no name Windows takes).
    EXPECT_FALSE(has(shown.out, "first note")) << shown.out;
}

TEST_F(LoggedAgent, RefusesWhatItCannotShow) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const Case cases[] = {
        {"no_agent",
         {"log", "nobody"},
         1,
         "vell: no agent 'nobody' (vell worktree nobody makes it)"},
        {"invalid_id", {"log", "no/body"}, 1, "invalid id"},
        {"outside", {"log", "vintu", "../x.md"}, 1, "invalid path"},
        {"absolute_outside",
         {"log", "vintu", platform::path_text_lossy(home.dir / "x.md")},
         1,
         "invalid path"},
        {"no_id", {"log"}, 2, "missing agent id"},
        {"two_files", {"log", "vintu", "a", "b"}, 2, "unexpected argument 'b'"},
        {"unknown_option", {"log", "vintu", "--stat"}, 2, "unknown option '--stat'"},
    };
    for (const auto& c : cases) {
        const auto shown = home.run(c.args);
        EXPECT_EQ(shown.exit_code, c.exit_code) << c.name << ": " << shown.err;
        EXPECT_EQ(shown.out, "") << c.name;
        EXPECT_TRUE(has(shown.err, c.says)) << c.name << ": " << shown.err;
    }
}

// ---------------------------------------------------------------------------------------------
// vell completion

// The commands "vell --help" lists, in its order: the word after "vell" of every usage, the
// help's own alternatives ("vell --help | vell -h") included.
std::vector<std::string> help_commands(const std::string& help) {
    std::vector<std::string> commands;
    for (const auto& line : lines_of(help)) {
        if (!line.starts_with("  vell ")) continue;
        const auto usage = line.substr(2, line.find("  ", 2) - 2);
        std::istringstream words(usage);
        std::string word;
        bool after_vell = false;
        while (words >> word) {
            if (after_vell && std::ranges::find(commands, word) == commands.end()) {
                commands.push_back(word);
            }
            after_vell = word == "vell";
        }
    }
    return commands;
}

// The words of the script's line that begins with `start` and a quote, up to the next quote.
std::vector<std::string> quoted_words_after(const std::string& script, const std::string& start) {
    const auto at = script.find(start + "'");
    if (at == std::string::npos) return {};
    const auto from = at + start.size() + 1;
    std::istringstream in(script.substr(from, script.find('\'', from) - from));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(Completion, EachScriptOffersExactlyTheCommandsTheHelpLists) {
    const Home home;
    const auto help = home.run({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    const auto listed = help_commands(help.out);
    ASSERT_GE(listed.size(), 10u) << help.out;
    std::vector<std::string> sync_words;
    for (const auto& line : lines_of(help.out)) {
        if (line.starts_with("  vell sync ")) {
            std::istringstream in(line.substr(12));
            std::string word;
            in >> word;
            sync_words.push_back(word);
        }
    }
    for (const auto shell : cli::COMPLETION_SHELLS) {
        const auto script = home.run({"completion", std::string(shell)});
        ASSERT_EQ(script.exit_code, 0) << script.err;
        EXPECT_EQ(script.err, "");
        EXPECT_EQ(quoted_words_after(script.out, "local commands="), listed) << shell;
        EXPECT_EQ(quoted_words_after(script.out, "'sync') command_words="), sync_words) << shell;
        // Every option a usage names is offered.
        for (const char* option : {"--agent", "-m", "--json", "--password-stdin", "-p"}) {
            EXPECT_TRUE(has(script.out, std::string(" ") + option + " ") ||
                        has(script.out, std::string("'") + option + " "))
                << shell << ": " << option;
        }
    }
}

TEST(Completion, TheShellsAcceptTheirScripts) {
    const Home home;
    for (const auto shell : cli::COMPLETION_SHELLS) {
        if (!platform::program_found(std::string(shell))) {
            std::cout << "[ SKIPPED  ] " << shell << " is not installed\n";
            continue;
        }
        const auto script = home.run({"completion", std::string(shell)});
        ASSERT_EQ(script.exit_code, 0) << script.err;
        const auto path = home.dir / ("vell." + std::string(shell));
        ASSERT_TRUE(platform::write_file(path, script.out).has_value());
        platform::ProcessRequest check;
        check.program = std::string(shell);
        check.args = {"-n", platform::path_text_lossy(path)};
        check.limit = RUN_LIMIT;
        const auto checked = platform::run_process(check);
        ASSERT_TRUE(checked.has_value());
        EXPECT_TRUE(checked->succeeded()) << shell << ": " << checked->err;
        EXPECT_EQ(checked->err, "") << shell;
    }
}

// Runs the script's completion of `line` (shell words, the last one being completed, maybe '')
// in `shell`, and gives what it offers, separated by spaces. bash: the function the script
// registers, as "complete" would call it. zsh: the script as the completion system loads it, with
// compadd standing in for the system's own, matching what was typed as the system does.
const char* const BASH_RUNNER =
    "source \"$0\"; eval \"COMP_WORDS=($1)\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vell;"
    " printf '%s' \"${COMPREPLY[*]}\"";
const char* const ZSH_RUNNER =
    "compadd() { local -a offered; if [[ $1 == -a ]]; then offered=(${(P)2}); else"
    " [[ $1 == -- ]] && shift; offered=(\"$@\"); fi;"
    " found+=(${(M)offered:#${words[CURRENT]}*}); };"
    " _files() { found+=(FILES); }; local -a found; eval \"words=($1)\"; CURRENT=${#words};"
    " source \"$0\"; print -rn -- \"${found[*]}\"";

// What each shell offers at the end of a command line.
TEST(Completion, TheShellsOfferCommandsWordsOptionsAndTheAgentsIds) {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    const Home home;
    ASSERT_EQ(home.run({"worktree", "vintu"}).exit_code, 0);
    ASSERT_EQ(home.run({"worktree", "bob"}).exit_code, 0);
    // A directory that is no worktree is no agent.
    fs::create_directories(home.worktree("stray"));

    struct Case {
        std::string line;
        std::string offered;
    };
    const Case cases[] = {
        {"vell comm", "commit"},
        {"vell co", "commit completion"},
        {"vell commit ''", "bob vintu"},
        {"vell commit vi", "vintu"},
        {"vell commit vintu -m ''", ""},
        {"vell commit -m x ''", "bob vintu"},
        {"vell sync ''", "status enable disable resume"},
        {"vell sync st", "status"},
        {"vell sync status --", "--json --help"},
        {"vell sync enable x --", "--password-stdin --help"},
        {"vell sync-pull --agent ''", "bob vintu"},
        {"vell log b", "bob"},
        {"vell log bob -", "-p --help"},
        {"vell help wo", "worktree"},
        {"vell completion ''", "bash zsh"},
        {"vell agents -", "--json --help"},
    };
    for (const auto shell : cli::COMPLETION_SHELLS) {
        if (!platform::program_found(std::string(shell))) {
            std::cout << "[ SKIPPED  ] " << shell << " is not installed\n";
            continue;
        }
        const auto script = home.run({"completion", std::string(shell)});
        ASSERT_EQ(script.exit_code, 0);
        const auto path = home.dir / ("vell." + std::string(shell));
        ASSERT_TRUE(platform::write_file(path, script.out).has_value());
        for (const auto& c : cases) {
            platform::ProcessRequest run;
            run.program = std::string(shell);
            run.args = {"-c", shell == "bash" ? BASH_RUNNER : ZSH_RUNNER,
                        platform::path_text_lossy(path), c.line};
            run.env = {{"KIV_HOME", platform::path_text_lossy(home.dir / ".kiv")}};
            run.limit = RUN_LIMIT;
            const auto offered = platform::run_process(run);
            ASSERT_TRUE(offered.has_value());
            EXPECT_EQ(offered->exit_code, 0) << shell << " " << c.line << ": " << offered->err;
            EXPECT_EQ(offered->out, c.offered) << shell << " " << c.line;
        }
    }
}

TEST(Completion, AnUnknownShellIsAUsageError) {
    const Home home;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"completion"},
                                                 {"completion", "fish"},
                                                 {"completion", "bash", "zsh"}}) {
        const auto result = home.run(args);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(has(result.err, "usage: vell completion bash|zsh")) << result.err;
    }
}

// ---------------------------------------------------------------------------------------------
// did you mean

TEST(DidYouMean, NamesANearMissAndNothingForWhatIsFar) {
    struct Case {
        const char* given;
        std::optional<std::string_view> meant;
    };
    const Case cases[] = {
        {"comit", "commit"},
        {"commti", "commit"},
        {"comitt", "commit"},
        {"agnets", "agents"},
        {"agent", "agents"},
        {"lgo", "log"},
        {"lo", "log"},
        {"mig", "migrate"},
        {"worktre", "worktree"},
        {"sync-pul", "sync-pull"},
        {"hlep", "help"},
        {"--verison", "--version"},
        {"syn", "sync"},
        {"frobnicate", std::nullopt},
        {"foo", std::nullopt},
        {"co", std::nullopt},
        {"x", std::nullopt},
        {"sync-p", "sync-pull"},
        {"commit", std::nullopt},
        {"", std::nullopt},
        {"statuss", std::nullopt},
        {"sync-pull-asyn", "sync-pull-async"},
    };
    const auto names = cli::command_names();
    for (const auto& c : cases) {
        EXPECT_EQ(cli::did_you_mean(c.given, names), c.meant) << "'" << c.given << "'";
    }
}

TEST(DidYouMean, AMistypedCommandIsAUsageErrorThatSaysWhatWasMeant) {
    struct Case {
        const char* given;
        const char* says;  // empty: no guess at all
    };
    const Case cases[] = {{"comit", "did you mean 'commit'?"},
                          {"agnets", "did you mean 'agents'?"},
                          {"frobnicate", ""}};
    for (const auto& c : cases) {
        // As a command, and as the command "vell help" is asked about.
        for (const bool asked_for_help : {false, true}) {
            const Home home;
            const auto result =
                asked_for_help ? home.run({"help", c.given}) : home.run({c.given, "x"});
            EXPECT_EQ(result.exit_code, 2) << c.given;
            EXPECT_EQ(result.out, "");
            const auto first = lines_of(result.err).at(0);
            const std::string unknown =
                asked_for_help ? "vell: no command '" + std::string(c.given) + "' to give help on"
                               : "vell: unknown command '" + std::string(c.given) + "'";
            if (*c.says == '\0') {
                EXPECT_EQ(first, unknown);
            } else {
                EXPECT_EQ(first, unknown + "; " + c.says);
            }
            EXPECT_FALSE(fs::exists(home.dir / ".kiv")) << c.given;
        }
    }
}

}  // namespace
}  // namespace vell::test
