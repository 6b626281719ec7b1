#pragma once
// The provenance stamp below every store commit message: where the change came from. Gathering
// it never holds up or breaks a commit: each git query is bounded to 500 ms and a failure only
// drops a line.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell::git {

inline constexpr std::string_view STAMP_WARNING =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only";

struct ProvenanceInfo {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;
};

// git -C <dir> <args...> through run_git in the caller's project, with a fixed 500 ms limit.
// Nothing when git cannot start, fails, times out or prints invalid UTF-8; else the trimmed text.
std::optional<std::string> git_query(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args);

// The stamp's fields for the current directory. STAMP_WARNING goes to standard error once per
// process when HEAD's commit is missing because git could not start or ran past its limit;
// outside a repository, or in one without a commit, git's own answer says so and nothing is
// written.
ProvenanceInfo collect_provenance();

// "Machine: ...\nProject: ...[\nBranch: ...][\nHead-SHA: ...][\nHead-Subject: ...]"
std::string format_stamp(const ProvenanceInfo& info);

}  // namespace vell::git
