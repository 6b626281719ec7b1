#include "common/git/git_runner.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/git/quoting.hpp"
#include "common/git/store_error.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace vell::git {

namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

EnvChanges git_environment(GitContext context) {
    EnvChanges env;
    if (context == GitContext::Store) {
        for (const auto name : REPOSITORY_LOCAL_ENV_VARS) env.emplace_back(name, std::nullopt);
        for (const auto name : CALLERS_GIT_WORK_ENV_VARS) env.emplace_back(name, std::nullopt);
        // The environment form of "-c": it outranks every config file and leaves the arguments
        // as the callers wrote them.
        env.emplace_back("GIT_CONFIG_COUNT", std::to_string(STORE_CONFIG_OVERRIDES.size()));
        for (std::size_t i = 0; i < STORE_CONFIG_OVERRIDES.size(); ++i) {
            const auto& setting = STORE_CONFIG_OVERRIDES[i];
            env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), std::string(setting.name));
            env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), std::string(setting.value));
        }
        // What the store reads of git's answers (porcelain, exit codes, and the few texts the
        // classification knows) must not change with the user's language.
        env.emplace_back("LC_ALL", "C");
        env.emplace_back("LANGUAGE", std::nullopt);
    } else {
        // The caller's project is only read: no refresh of its index written behind the back of
        // the user's own git, and no object fetched from a promisor remote of a partial clone,
        // which would run whatever transport program that project's config names.
        env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
        env.emplace_back("GIT_NO_LAZY_FETCH", "1");
    }
    // Nobody can answer git here. Without a terminal prompt git fails at once and says why.
    env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // Set but empty, GIT_ASKPASS makes git pass over core.askPass and SSH_ASKPASS too and run no
    // program at all: an editor's terminal sets it, and a background call would open its dialog.
    env.emplace_back("GIT_ASKPASS", "");
    env.emplace_back("SSH_ASKPASS", std::nullopt);
    // OpenSSH's own question (an unknown host key, a key's passphrase) goes to the terminal, which
    // git does not have, or to an askpass program when a display is set: never that.
    env.emplace_back("SSH_ASKPASS_REQUIRE", "never");
    // The credential manager of Git for Windows would open a sign-in window.
    env.emplace_back("GCM_INTERACTIVE", "never");
    return env;
}

}  // namespace

std::string kept_error_text(std::string_view raw) {
    if (raw.size() <= 2 * ERROR_TEXT_KEEP) return std::string(raw);
    auto head_end = ERROR_TEXT_KEEP;
    while (head_end > 0 && is_continuation(raw[head_end])) --head_end;
    auto tail_begin = raw.size() - ERROR_TEXT_KEEP;
    while (tail_begin < raw.size() && is_continuation(raw[tail_begin])) ++tail_begin;
    return std::string(raw.substr(0, head_end)) + "\n[... " +
           std::to_string(tail_begin - head_end) + " bytes left out ...]\n" +
           std::string(raw.substr(tail_begin));
}

namespace {

std::expected<platform::ProcessResult, GitRunError> run(
    const std::vector<std::string>& args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit, GitContext context, const GitEnv& extra,
    const std::filesystem::path* out_file = nullptr) {
    platform::ProcessRequest request;
    request.program = "git";
    request.args = args;
    // An empty input is still a pipe: git then reads end of input at once, which is what
    // "hash-object --stdin" of the empty tree relies on.
    if (input) {
        request.stdin_mode = platform::StdinMode::Bytes;
        request.stdin_bytes = std::string(*input);
    } else {
        request.stdin_mode = platform::StdinMode::Null;
    }
    request.stdout_mode = platform::OutputMode::Capture;
    if (out_file != nullptr) {
        request.stdout_mode = platform::OutputMode::File;
        request.stdout_file = *out_file;
    }
    request.stderr_mode =
        context == GitContext::Store ? platform::OutputMode::Capture : platform::OutputMode::Null;
    request.env = git_environment(context);
    for (const auto& [name, value] : extra) request.env.emplace_back(name, value);
    // The platform runner kills git's whole process group at the limit and stops waiting for
    // pipes a helper of git may still hold, so the limit bounds the call itself.
    request.limit = limit;

    auto ran = platform::run_process(request);
    if (!ran) {
        switch (ran.error().kind) {
            case platform::ProcessErrorKind::SpawnFailed:
                return std::unexpected(GitRunError::spawn_failed());
            case platform::ProcessErrorKind::Interrupted:
                return std::unexpected(GitRunError::interrupted());
            case platform::ProcessErrorKind::Io:
                break;
        }
        return std::unexpected(GitRunError::io_error(ran.error().code));
    }
    // Whatever git managed to print or return before it was killed is not trustworthy.
    if (ran->timed_out) return std::unexpected(GitRunError::timeout());
    return std::move(*ran);
}

}  // namespace

std::expected<GitExit, GitRunError> run_git_exit(const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input,
                                                 std::chrono::nanoseconds limit,
                                                 const GitEnv& env) {
    auto ran = run(args, input, limit, GitContext::Store, env);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return GitExit{ran->exit_code, std::move(ran->out),
                   platform::decode_utf8_lossy(kept_error_text(ran->err))};
}

std::expected<GitExit, GitRunError> run_git_to_file(const std::vector<std::string>& args,
                                                    const std::filesystem::path& out_file,
                                                    std::chrono::nanoseconds limit,
                                                    const GitEnv& env) {
    auto ran = run(args, std::nullopt, limit, GitContext::Store, env, &out_file);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return GitExit{ran->exit_code, {}, platform::decode_utf8_lossy(kept_error_text(ran->err))};
}

std::expected<std::string, GitRunError> run_git_raw(const std::vector<std::string>& args,
                                                    std::optional<std::string_view> input,
                                                    std::chrono::nanoseconds limit,
                                                    GitContext context) {
    auto ran = run(args, input, limit, context, {});
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!ran->signal && ran->exit_code == 0) return std::move(ran->out);
    return std::unexpected(
        GitRunError::non_zero(platform::decode_utf8_lossy(kept_error_text(ran->err)),
                              platform::decode_utf8_lossy(kept_error_text(ran->out))));
}

std::expected<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                std::optional<std::string_view> input,
                                                std::chrono::nanoseconds limit,
                                                GitContext context) {
    auto out = run_git_raw(args, input, limit, context);
    if (!out) return std::unexpected(std::move(out.error()));
    const auto text = platform::decode_utf8_lossy(*out);
    return std::string(platform::trim_unicode_whitespace(text));
}

std::vector<std::string> seed_command(const std::string& seed_text, std::vector<std::string> args) {
    std::vector<std::string> full{"-C", seed_text, std::string(SEED_GIT_DIR)};
    full.insert(full.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    return full;
}

GitRunError GitExit::as_failure() const {
    return GitRunError::non_zero(err, platform::decode_utf8_lossy(kept_error_text(out)));
}

std::string_view GitRunError::said() const {
    if (platform::trim_unicode_whitespace(stderr_text).empty()) return stdout_text;
    return stderr_text;
}

std::string debug_form(const GitRunError& error) {
    switch (error.kind) {
        case GitRunError::Kind::SpawnFailed:
            return "SpawnFailed";
        case GitRunError::Kind::Timeout:
            return "Timeout";
        case GitRunError::Kind::NonZero:
            return "NonZero(" + quoted_form(error.stderr_text) + ")";
        case GitRunError::Kind::Io:
            return "Io(" + std::to_string(error.io.value()) + ", " +
                   quoted_form(platform::error_text(error.io)) + ")";
        case GitRunError::Kind::Interrupted:
            return "Interrupted";
        case GitRunError::Kind::Refused:
            return "Refused(" + quoted_form(error.stderr_text) + ")";
    }
    std::unreachable();
}

}  // namespace vell::git
