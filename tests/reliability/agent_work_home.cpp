#include "agent_work_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/support/fake_git.hpp"
#include "common/support/files.hpp"
#include "common/support/time_limits.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

#ifndef _WIN32
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace vell::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Far above what any one command of these tests needs; reaching it means a hang.
constexpr auto RUN_LIMIT = 60s;

// The identity of the test's own commits: another machine's, or a person's by hand.
constexpr const char* OTHER_NAME = "elsewhere";
constexpr const char* OTHER_EMAIL = "elsewhere@example.invalid";

std::string trimmed(const std::string& bytes) {
    return std::string(platform::trim_unicode_whitespace(platform::decode_utf8_lossy(bytes)));
}

// The file below the branch's tip, or nothing when the branch or the file is not there.
std::optional<std::string> file_at(const fs::path& repo, const std::string& rev,
                                   const std::string& name) {
    const auto shown = plain_git(repo, {"show", rev + ":" + name});
    if (shown.exit_code != 0) return std::nullopt;
    return shown.out;
}

std::vector<std::string> subjects_of(const fs::path& repo, const std::string& rev) {
    const auto log = plain_git(repo, {"log", "--format=%s", rev, "--"});
    if (log.exit_code != 0) return {};
    return lines_of(log.out);
}

}  // namespace

platform::ProcessResult plain_git(const fs::path& dir, const std::vector<std::string>& args) {
    platform::ProcessRequest request;
    request.program = "git";
    request.args = {"-C", platform::path_text_lossy(dir)};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.env = {{"GIT_AUTHOR_NAME", OTHER_NAME},    {"GIT_AUTHOR_EMAIL", OTHER_EMAIL},
                   {"GIT_COMMITTER_NAME", OTHER_NAME}, {"GIT_COMMITTER_EMAIL", OTHER_EMAIL},
                   {"GIT_TERMINAL_PROMPT", "0"},       {"GIT_EDITOR", "true"},
                   {"GIT_SEQUENCE_EDITOR", "true"}};
    request.limit = RUN_LIMIT * limit_stretch();
    auto ran = platform::run_process(request);
    if (!ran) {
        ADD_FAILURE() << "git could not be started";
        platform::ProcessResult failed;
        failed.exit_code = -1;
        return failed;
    }
    return *ran;
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
    const auto ran = plain_git(dir, args);
    EXPECT_TRUE(ran.succeeded()) << "git " << testing::PrintToString(args) << " in " << dir << ": "
                                 << ran.err << ran.out;
    return trimmed(ran.out);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

bool has(const std::vector<std::string>& subjects, const std::string& subject) {
    return std::find(subjects.begin(), subjects.end(), subject) != subjects.end();
}

// ---- the remote ----

Remote::Remote() : bare_(dir_ / "remote.git") {
    git_ok(dir_.path(), {"init", "-q", "--bare", "remote.git"});
}

std::string Remote::url() const {
    return platform::path_text_lossy(bare_);
}

std::vector<std::string> Remote::subjects() const {
    return subjects_of(bare_, "refs/heads/" + AGENT_BRANCH);
}

std::optional<std::string> Remote::file(const std::string& name) const {
    return file_at(bare_, "refs/heads/" + AGENT_BRANCH, name);
}

void Remote::push_from_elsewhere(const std::vector<std::pair<std::string, std::string>>& files,
                                 const std::string& subject) {
    const auto clone = "elsewhere-" + std::to_string(++clones_);
    git_ok(dir_.path(), {"clone", "-q", "-b", AGENT_BRANCH, url(), clone});
    for (const auto& [name, content] : files) {
        write_text(dir_ / clone / platform::path_from_text(name), content);
        git_ok(dir_ / clone, {"add", "--", name});
    }
    git_ok(dir_ / clone, {"commit", "-q", "-m", subject});
    git_ok(dir_ / clone, {"push", "-q", "origin", AGENT_BRANCH});
}

// ---- a machine ----

Machine::Machine() {
    fs::create_directories(home());
}

fs::path Machine::worktree() const {
    return home() / "psyches" / "tracked" / "agents" / platform::path_from_text(AGENT_ID);
}

platform::ProcessRequest Machine::command(std::vector<std::string> args) const {
    platform::ProcessRequest request;
    request.program = fs::path(VELL_TOOL_PATH_FWD).make_preferred().string();
    request.args = std::move(args);
    const auto root_text = platform::path_text_lossy(root());
    request.env = {{"HOME", root_text},
                   {"USERPROFILE", root_text},
                   {"KIV_HOME", platform::path_text_lossy(home())},
                   {"KIV_TRACE", std::nullopt},
                   {"GIT_TERMINAL_PROMPT", "0"}};
    request.working_dir = root();
    request.limit = RUN_LIMIT * limit_stretch();
    return request;
}

platform::ProcessResult Machine::run(const platform::ProcessRequest& request) const {
    auto result = platform::run_process(request);
    if (!result) {
        ADD_FAILURE() << "vell could not be started: " << result.error().code.message();
        platform::ProcessResult failed;
        failed.exit_code = -1;
        return failed;
    }
    EXPECT_FALSE(result->timed_out) << "vell " << testing::PrintToString(request.args)
                                    << " did not end within " << RUN_LIMIT.count() << " s";
    return *result;
}

platform::ProcessResult Machine::vell(std::vector<std::string> args) const {
    return run(command(std::move(args)));
}

void Machine::vell_ok(std::vector<std::string> args) const {
    const auto what = testing::PrintToString(args);
    const auto result = vell(std::move(args));
    EXPECT_EQ(result.exit_code, 0) << "vell " << what << ": " << result.err << result.out;
}

void Machine::join(const std::string& url) const {
    vell_ok({"sync", "enable", url});
    vell_ok({"worktree", AGENT_ID});
}

bool Machine::commit(const std::string& subject, const std::vector<std::string>& files) const {
    std::vector<std::string> args{"commit", AGENT_ID, "-m", subject, "--"};
    args.insert(args.end(), files.begin(), files.end());
    const auto result = vell(args);
    EXPECT_EQ(result.exit_code, 0)
        << "the commit \"" << subject << "\" was not made: " << result.err << result.out;
    return result.exit_code == 0;
}

void Machine::commit_unsynced(const std::string& url, const std::string& subject,
                              const std::vector<std::string>& files) const {
    vell_ok({"sync", "disable"});
    commit(subject, files);
    vell_ok({"sync", "enable", url});
}

void Machine::write(const std::string& name, const std::string& content) const {
    write_text(worktree() / platform::path_from_text(name), content);
}

void Machine::append(const std::string& name, const std::string& content) const {
    std::ofstream out(worktree() / platform::path_from_text(name),
                      std::ios::binary | std::ios::app);
    out << content;
    out.close();
    EXPECT_TRUE(out) << "cannot append to " << name;
}

std::optional<std::string> Machine::read(const std::string& name) const {
    auto bytes = platform::read_file(worktree() / platform::path_from_text(name));
    if (!bytes) return std::nullopt;
    return *bytes;
}

std::string Machine::git(const std::vector<std::string>& args) const {
    return git_ok(worktree(), args);
}

fs::path Machine::git_dir() const {
    return platform::path_from_text(git({"rev-parse", "--absolute-git-dir"}));
}

fs::path Machine::common_dir() const {
    const fs::path common = platform::path_from_text(git({"rev-parse", "--git-common-dir"}));
    return common.is_absolute() ? common : (worktree() / common).lexically_normal();
}

std::vector<std::string> Machine::subjects() const {
    return subjects_of(worktree(), "refs/heads/" + AGENT_BRANCH);
}

std::optional<std::string> Machine::on_branch(const std::string& name) const {
    return file_at(worktree(), "refs/heads/" + AGENT_BRANCH, name);
}

std::optional<std::string> Machine::record_failure() const {
    return failure_in_record(vell({"sync", "status", "--json"}).out);
}

std::optional<std::string> failure_in_record(const std::string& status_json) {
    const auto record = nlohmann::json::parse(status_json, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return "vell sync status --json printed no record: " + status_json;
    const bool clean = record.value("state", "") == "enabled" &&
                       record.value("consecutive_failures", -1) == 0 &&
                       record.value("last_failure_reason", nlohmann::json()).is_null() &&
                       record.value("last_failure_ts", nlohmann::json()).is_null() &&
                       record.value("next_retry_after_ts", nlohmann::json()).is_null();
    // And no agent with a failure of its own (commits not on the remote yet are no failure).
    bool agents_clean = true;
    if (const auto agents = record.find("agents"); agents != record.end() && agents->is_object()) {
        for (const auto& [id, agent] : agents->items()) {
            if (!agent.is_object() || agent.value("consecutive_failures", -1) != 0 ||
                !agent.value("last_failure_reason", nlohmann::json()).is_null()) {
                agents_clean = false;
            }
        }
    }
    if (clean && agents_clean) return std::nullopt;
    return record.dump();
}

// ---- what a cycle may leave ----

namespace {

// git's own lock files below `dir` (vell's operating-system locks, "vell-*.lock", are meant to
// stay); with `recursive` false only the entries of `dir` itself.
void find_git_locks(const fs::path& dir, bool recursive, std::vector<std::string>& found) {
    std::error_code error;
    const auto look = [&](const fs::directory_entry& entry) {
        const auto name = platform::path_text_lossy(entry.path().filename());
        if (name.ends_with(".lock") && !name.starts_with("vell-")) {
            found.push_back("git's lock file " + platform::path_text_lossy(entry.path()) +
                            " is left");
        }
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
             it.increment(error)) {
            look(*it);
        }
    } else {
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            look(*it);
        }
    }
}

}  // namespace

std::vector<std::string> leftovers(const Machine& machine) {
    return leftovers(machine.worktree(), AGENT_BRANCH);
}

std::vector<std::string> leftovers(const fs::path& worktree, const std::string& branch) {
    std::vector<std::string> found;
    const auto asked = [&](const char* what) -> std::optional<fs::path> {
        const auto ran = plain_git(worktree, {"rev-parse", what});
        if (ran.exit_code != 0) {
            found.push_back("git rev-parse " + std::string(what) + " fails in " +
                            platform::path_text_lossy(worktree) + ": " + trimmed(ran.err));
            return std::nullopt;
        }
        const fs::path dir = platform::path_from_text(trimmed(ran.out));
        return dir.is_absolute() ? dir : (worktree / dir).lexically_normal();
    };
    const auto git_dir = asked("--absolute-git-dir");
    const auto common = asked("--git-common-dir");
    if (!git_dir || !common) return found;
    for (const char* state : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD"}) {
        if (platform::symlink_metadata(*git_dir / state)) {
            found.push_back(std::string("unfinished git state ") + state + " is left in " +
                            platform::path_text_lossy(*git_dir));
        }
    }
    const auto head = plain_git(worktree, {"symbolic-ref", "-q", "HEAD"});
    if (head.exit_code != 0) {
        found.push_back("HEAD is detached at " +
                        trimmed(plain_git(worktree, {"rev-parse", "HEAD"}).out) +
                        ": commits made now land on no branch");
    } else if (trimmed(head.out) != "refs/heads/" + branch) {
        found.push_back("HEAD is on " + trimmed(head.out) + ", not on " + branch);
    }
    find_git_locks(*git_dir, true, found);
    find_git_locks(*common, false, found);
    find_git_locks(*common / "refs", true, found);
    return found;
}

namespace {

std::string header_text(const std::string& header) {
    std::string text = header + "\n";
    // Enough lines between the header and the end that a change at either end merges cleanly
    // with a change at the other.
    for (int i = 1; i <= 10; ++i) text += "filler " + std::to_string(i) + "\n";
    return text;
}

}  // namespace

void part_ways(const Machine& machine, Remote& remote) {
    machine.write(HEADER_FILE, header_text("header: base"));
    machine.write(NOTES_FILE, "notes: base\n");
    machine.commit(BASE_SUBJECT, {HEADER_FILE, NOTES_FILE});
    machine.write(MINE_FILE, "the agent's own file\n");
    machine.commit_unsynced(remote.url(), LOCAL_SUBJECTS[0], {MINE_FILE});
    machine.write(HEADER_FILE, header_text("header: the agent's"));
    machine.commit_unsynced(remote.url(), LOCAL_SUBJECTS[1], {HEADER_FILE});
    remote.push_from_elsewhere({{HEADER_FILE, header_text("header: the other machine's")},
                                {ELSEWHERE_FILE, ELSEWHERE_TEXT}},
                               REMOTE_SUBJECT);
    EXPECT_FALSE(has(remote.subjects(), LOCAL_SUBJECTS[0])) << "the local commits were pushed";
}

void leave_stopped_rebase(const Machine& machine, bool on_conflict) {
    // -x stops the rebase after the first replayed commit, as a kill between two would; without
    // it the rebase stops on the second local commit, whose header the remote changed too.
    std::vector<std::string> rebase{"rebase"};
    if (!on_conflict) rebase.insert(rebase.end(), {"-x", "false"});
    rebase.push_back("origin/" + AGENT_BRANCH);
    git_ok(machine.worktree(), {"fetch", "-q", "origin"});
    const auto stopped = plain_git(machine.worktree(), rebase);
    ASSERT_NE(stopped.exit_code, 0) << "the rebase did not stop: " << stopped.out;
    ASSERT_TRUE(platform::symlink_metadata(machine.git_dir() / "rebase-merge"))
        << "no rebase state after the stop: " << stopped.err;
    ASSERT_NE(plain_git(machine.worktree(), {"symbolic-ref", "-q", "HEAD"}).exit_code, 0)
        << "HEAD is still on the branch";
}

#ifndef _WIN32

// ---- a git that stops at one step ----

PausedGit::PausedGit(const std::string& subcommand) : subcommand_(subcommand) {
    const auto real = trimmed(plain_git(dir_.path(), {"--exec-path"}).out) + "/git";
    const auto here = single_quoted(platform::path_text_lossy(dir_.path()));
    // The subcommand is the first argument that is not an option; "-C dir" and "-c name=value"
    // take the next one with them. Only the first call of the subcommand stops (mkdir is the
    // claim), so that a retry in the same cycle goes through.
    write_text(dir_ / "git",
               "#!/bin/sh\n"
               "sub=\n"
               "skip=0\n"
               "for a in \"$@\"; do\n"
               "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
               "  case \"$a\" in\n"
               "    -C|-c) skip=1; continue;;\n"
               "    -*) continue;;\n"
               "  esac\n"
               "  sub=$a\n"
               "  break\n"
               "done\n"
               "if [ \"$sub\" = " +
                   single_quoted(subcommand) + " ] && mkdir " + here +
                   "/claimed 2>/dev/null; then\n"
                   "  echo \"$$ $PPID\" > " +
                   here + "/stopped.tmp && mv " + here + "/stopped.tmp " + here +
                   "/stopped\n"
                   "  while [ ! -e " +
                   here +
                   "/release ]; do sleep 0.02; done\n"
                   "fi\n"
                   "exec " +
                   single_quoted(real) + " \"$@\"\n");
    fs::permissions(dir_ / "git", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
}

std::string PausedGit::path_value() const {
    const char* path = std::getenv("PATH");
    return platform::path_text_lossy(dir_.path()) + ":" + (path ? path : "");
}

std::optional<PausedGit::Stop> PausedGit::wait_for_stop(const std::function<bool()>& ended,
                                                        std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto text = platform::read_file(dir_ / "stopped")) {
            std::istringstream fields(*text);
            Stop stop{};
            if (fields >> stop.git_pid >> stop.vell_pid) return stop;
        }
        if (ended()) {
            // It may have stopped just before the vell gave up; the file says so.
            if (platform::symlink_metadata(dir_ / "stopped")) continue;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "git " << subcommand_ << " neither stopped nor did vell end within "
                          << limit.count() << " ms";
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

void PausedGit::release() const {
    write_text(dir_ / "release", "go\n");
}

bool process_ended(int pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Reparented to an init that does not reap: a zombie holds nothing any more.
    auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

bool wait_until_ended(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

#endif  // _WIN32

}  // namespace vell::test
