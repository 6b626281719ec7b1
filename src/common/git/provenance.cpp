#include "common/git/provenance.hpp"

#include <atomic>
#include <iostream>

#include "common/git/git_runner.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"

namespace vell::git {

namespace {

constexpr std::size_t SUBJECT_MAX_SCALARS = 72;
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view UNKNOWN = "unknown";

// Separate from the store's git-unavailable guard: a commit may warn about both.
std::atomic<bool> stamp_warned{false};

// Up to the first line feed, with a carriage return right before it dropped.
std::string_view first_line(std::string_view text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return text;
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string as_valid_utf8(std::string_view text) {
    return platform::is_valid_utf8(text) ? std::string(text) : platform::decode_utf8_lossy(text);
}

std::string trim_both(std::string_view text) {
    const auto valid = as_valid_utf8(text);
    return std::string(platform::trim_unicode_whitespace(valid));
}

std::string trim_trailing(std::string_view text) {
    const auto valid = as_valid_utf8(text);
    const auto kept = platform::trim_unicode_whitespace(valid);
    if (kept.empty()) return {};
    const auto end = static_cast<std::size_t>(kept.data() - valid.data()) + kept.size();
    return valid.substr(0, end);
}

// The last named component of a path, or nothing for a root, ".." or a name that is not text.
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::optional<std::filesystem::path> last;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return platform::path_text_strict(*last);
}

// A stamp query's answer, and whether git answered at all: "not a git repository" is git's
// answer (the caller works outside any project), where a git that cannot start or runs past its
// limit gives none.
struct Answer {
    std::optional<std::string> text;
    bool git_answered = true;
};

Answer asked(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    // A directory that cannot be named as text cannot be handed to git either.
    auto dir_text = platform::path_text_strict(dir);
    if (!dir_text) return {};

    // The project's config stays in force (its encoding and replacements shape the answer),
    // but nothing it names may run for a stamp: a signature shown by "log" runs its gpg.program
    // on a signed HEAD, a file-system monitor is a daemon of the project's, and a pager waits.
    std::vector<std::string> full_args = {"-C",
                                          *dir_text,
                                          "--no-pager",
                                          "-c",
                                          "log.showSignature=false",
                                          "-c",
                                          "core.fsmonitor=false"};
    full_args.insert(full_args.end(), args.begin(), args.end());
    // The stamp describes the caller's project: inside a hook the repository-local variables are
    // what names it, so they stay.
    auto out = run_git_raw(full_args, std::nullopt, in_force(LIMIT_STAMP_QUERY),
                           GitContext::CallersProject);
    if (!out) {
        using Kind = GitRunError::Kind;
        const auto kind = out.error().kind;
        // An interruption is the user's stop, not a git that is missing or slow.
        return {std::nullopt, kind == Kind::NonZero || kind == Kind::Interrupted};
    }
    // A stamp line must say exactly what git said; a guessed repair would be worse than none.
    if (!platform::is_valid_utf8(*out)) return {};
    return {std::string(platform::trim_unicode_whitespace(*out))};
}

}  // namespace

std::optional<std::string> git_query(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args) {
    return asked(dir, args).text;
}

ProvenanceInfo collect_provenance() {
    const auto cwd = platform::current_dir();
    // The queries run in the current directory itself; "." names it when its path cannot be
    // given to git as text.
    std::filesystem::path dir = ".";
    if (cwd && platform::path_text_strict(*cwd)) dir = *cwd;

    ProvenanceInfo info;
    info.machine = platform::machine_name();

    std::optional<std::string> project;
    const auto top = asked(dir, {"rev-parse", "--show-toplevel"});
    if (top.text) project = last_component(platform::path_from_text(*top.text));
    if (!project && cwd) project = last_component(*cwd);
    info.project = project ? *project : std::string(UNKNOWN);

    const auto head = asked(dir, {"rev-parse", "HEAD"});
    info.head_sha = head.text;
    info.branch = git_query(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (auto subject = git_query(dir, {"log", "-1", "--pretty=%s"})) {
        auto line = trim_both(first_line(*subject));
        if (platform::count_scalars(line) > SUBJECT_MAX_SCALARS) {
            line = std::string(platform::first_scalars(line, SUBJECT_MAX_SCALARS)) +
                   std::string(ELLIPSIS);
        }
        info.head_subject = std::move(line);
    }

    // Outside a repository, or in one without a commit yet, git said so: the two lines are the
    // whole stamp and nothing is wrong.
    if (!info.head_sha && !(top.git_answered && head.git_answered) &&
        !stamp_warned.exchange(true)) {
        std::cerr << (std::string(STAMP_WARNING) + "\n") << std::flush;
    }
    return info;
}

std::string format_stamp(const ProvenanceInfo& info) {
    std::string stamp;
    const auto add = [&stamp](std::string_view label, std::string_view value) {
        if (!stamp.empty()) stamp += '\n';
        stamp += label;
        stamp += trim_trailing(first_line(value));
    };
    add("Machine: ", info.machine);
    add("Project: ", info.project);
    if (info.branch) add("Branch: ", *info.branch);
    if (info.head_sha) add("Head-SHA: ", *info.head_sha);
    if (info.head_subject) add("Head-Subject: ", *info.head_subject);
    return stamp;
}

}  // namespace vell::git
