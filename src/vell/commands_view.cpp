// The commands that only look: the agents of the store, an agent's history, and the shells'
// completion scripts. None of them creates, locks or fetches anything.

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "common/git/git_runner.hpp"
#include "common/git/store_error.hpp"
#include "common/tracked/payload_commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/sync_settings.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "vell/agents_view.hpp"
#include "vell/arguments.hpp"
#include "vell/commands.hpp"
#include "vell/completion.hpp"
#include "vell/progress_line.hpp"

namespace vell::cli {

namespace {

std::filesystem::path canonical_or_normal(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// `inner` relative to `outer` when it lies inside it (the same directory included).
std::optional<std::filesystem::path> inside(const std::filesystem::path& inner,
                                            const std::filesystem::path& outer) {
    const auto relative = canonical_or_normal(inner).lexically_relative(canonical_or_normal(outer));
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

// FILE as a path of the worktree's: relative to the current directory when that is inside the
// worktree, else to the worktree's root; an absolute FILE must lie inside the worktree.
std::optional<std::string> worktree_file(const std::filesystem::path& worktree,
                                         const std::string& given) {
    const auto path = platform::path_from_text(given);
    std::filesystem::path relative;
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        const auto found = inside(path, worktree);
        if (!found) return std::nullopt;
        relative = *found;
    } else {
        const auto cwd = platform::current_dir();
        const auto from = cwd ? inside(*cwd, worktree) : std::nullopt;
        relative = from ? *from / path : path;
    }
    const auto text = platform::path_text_lossy(relative.lexically_normal().generic_string());
    if (!tracked::is_worktree_relative(text)) return std::nullopt;
    return text.empty() ? std::string(".") : text;
}

bool worktree_exists(const std::filesystem::path& worktree) {
    std::error_code error;
    return std::filesystem::exists(worktree / ".git", error);
}

std::string no_agent_text(const std::string& id) {
    return "no agent '" + id + "' (vell worktree " + id + " makes it)";
}

}  // namespace

int agents(Args args) {
    static constexpr KnownOption OPTIONS[] = {{"--json"}};
    const auto parsed = parse_args(args, OPTIONS, "");
    if (!parsed) return usage_error("agents", parsed.error());
    if (!parsed->positionals.empty()) {
        return usage_error("agents", "unexpected argument '" + parsed->positionals[0] + "'");
    }
    const bool as_json = parsed->has("--json");
    if (!agent_worktrees().empty()) {
        if (const auto status = without_git()) return *status;
    }
    const auto settings = vellery::load_sync_settings();
    // Two git look-ups per agent: with many agents on a slow disk a person sees it working.
    const auto agents = [&] {
        const ProgressLine progress("", "agents");
        return gather_agents(settings.remote_url.has_value());
    }();
    if (as_json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& agent : agents) list.push_back(agent_json(agent));
        std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return EXIT_OK;
    }
    if (agents.empty()) std::cout << NO_AGENTS_TEXT << '\n';
    for (const auto& agent : agents) std::cout << agent_line(agent) << '\n';
    return EXIT_OK;
}

int log(Args args) {
    static constexpr KnownOption OPTIONS[] = {{"-p"}};
    const auto parsed = parse_args(
        args, OPTIONS,
        "; an agent id or a file name that begins with '-' goes after '--': vell log ID -- FILE");
    if (!parsed) return usage_error("log", parsed.error());
    const auto& given = parsed->positionals;
    if (given.empty()) return usage_error("log", "missing agent id");
    if (given.size() > 2) return usage_error("log", "unexpected argument '" + given[2] + "'");
    const std::string& id = given[0];
    if (!git::is_valid_agent_id(id)) return fail(git::StoreError::invalid_id(id).display());
    const auto worktree = vellery::agent_worktree_dir(id);
    if (!worktree_exists(worktree)) return fail(no_agent_text(id));
    std::optional<std::string> file;
    if (given.size() == 2) {
        file = worktree_file(worktree, given[1]);
        if (!file) return fail(git::StoreError::invalid_path(given[1]).display());
    }
    if (const auto status = without_git()) return *status;

    // One header line per commit, its stamp (where the change came from) indented below it.
    std::vector<std::string> command = {"-C",
                                        platform::path_text_lossy(worktree),
                                        "--literal-pathspecs",
                                        "log",
                                        "--no-color",
                                        "--no-ext-diff",
                                        "--no-show-signature",
                                        "--date=format-local:%Y-%m-%d %H:%M:%S %z",
                                        "--format=%h  %ad  %s%w(0,0,4)%+b%w(0,0,0)"};
    if (parsed->has("-p")) command.emplace_back("-p");
    command.push_back("refs/heads/" + tracked::branch_name(tracked::WorktreeKind::Agent, id));
    command.emplace_back(git::END_OF_OPTIONS);
    if (file) command.push_back(*file);
    const auto limit = git::in_force(git::LIMIT_HISTORY);
    // The whole history is read before a line is shown: a long one with its diffs takes a while.
    const auto shown = [&] {
        const ProgressLine progress(id, "log");
        return git::run_git_raw(command, std::nullopt, limit);
    }();
    if (!shown) {
        const auto& error = shown.error();
        if (error.kind == git::GitRunError::Kind::Timeout) {
            return fail(
                "the history of agent " + id + " was not read within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s");
        }
        if (error.kind == git::GitRunError::Kind::NonZero) {
            return fail("git log failed: " + std::string(error.said()));
        }
        return fail("git log of agent " + id + " could not run: " + git::debug_form(error));
    }
    std::cout << shown_lines(*shown);
    return EXIT_OK;
}

int completion(Args args) {
    const auto parsed = parse_args(args, {}, "");
    if (!parsed) return usage_error("completion", parsed.error());
    if (parsed->positionals.size() != 1) {
        return usage_error("completion", "completion takes one shell: bash or zsh");
    }
    const auto script = completion_script(parsed->positionals[0]);
    if (!script) return usage_error("completion", script.error());
    std::cout << *script;
    return EXIT_OK;
}

}  // namespace vell::cli
