#include "common/tracked/git_runner.hpp"

#include <utility>

#include "common/tracked/store_error.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace vell::tracked {

namespace {

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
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

std::expected<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                std::optional<std::string_view> input,
                                                std::chrono::nanoseconds limit) {
    platform::ProcessSpec run_spec;
    run_spec.program = "git";
    run_spec.args = args;
    // An empty input is still a pipe: git then reads end of input at once, which is what
    // "hash-object --stdin" of the empty tree relies on.
    if (input) {
        run_spec.stdin_mode = platform::StdinMode::Bytes;
        run_spec.stdin_bytes = std::string(*input);
    } else {
        run_spec.stdin_mode = platform::StdinMode::Null;
    }
    run_spec.stdout_mode = platform::OutputMode::Capture;
    run_spec.stderr_mode = platform::OutputMode::Capture;
    // Nobody can answer git here: it runs in a process group of its own, so a credential prompt
    // on the user's terminal would only stop it until the limit and end as a time-out. Without
    // the prompt git fails at once and says why. Credential helpers still serve.
    run_spec.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    // The platform runner kills git's whole process group at the limit and stops waiting for
    // pipes a helper of git may still hold, so the limit bounds the call itself.
    run_spec.limit = limit;

    auto ran = platform::run_process(run_spec);
    if (!ran) {
        if (ran.error().kind == platform::ProcessErrorKind::SpawnFailed) {
            return std::unexpected(GitRunError::spawn_failed());
        }
        return std::unexpected(GitRunError::io_error(ran.error().code));
    }
    // Whatever git managed to print or return before it was killed is not trustworthy.
    if (ran->timed_out) return std::unexpected(GitRunError::timeout());
    if (!ran->signal && ran->exit_code == 0) {
        const auto text = platform::decode_utf8_lossy(ran->out);
        return std::string(platform::trim_unicode_whitespace(text));
    }
    return std::unexpected(
        GitRunError::non_zero(platform::decode_utf8_lossy(kept_error_text(ran->err))));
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
    }
    std::unreachable();
}

}  // namespace vell::tracked
