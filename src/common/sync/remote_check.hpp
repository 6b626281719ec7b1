#pragma once
// What `sync enable` takes as a remote, and the one look at it that tells the user at once
// whether it answers. The record keeps what is accepted here; nothing of the look is recorded.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vell::sync {

// The schemes git speaks itself; any other "<scheme>://" needs its remote helper
// "git-remote-<scheme>" installed.
inline constexpr std::array<std::string_view, 9> GIT_SCHEMES = {
    "ssh", "git", "http", "https", "ftp", "ftps", "file", "git+ssh", "ssh+git",
};

inline constexpr std::string_view REACHABLE_WORDS = "reachable";
// What `sync enable` says before the words of remote_check_words.
inline constexpr std::string_view REMOTE_CHECK_PREFIX = "remote check: ";

// The remote as the record keeps it, or why it is refused, for a person. Taken are:
//  - "<scheme>://<authority><path>" of a scheme in GIT_SCHEMES or one whose helper is on PATH or
//    in `git --exec-path`, its authority well formed (a host, but for file://; a bracketed host
//    closed; a port of digits);
//  - "<transport>::<address>" of an installed helper, as git reads that form;
//  - "host:path", a colon before the first slash (a drive letter such as "C:/" aside), as given;
//  - a path that exists, made absolute against `working_dir`: origin is wired in every worktree,
//    and a relative path would be read against each of them.
std::expected<std::string, std::string> accept_remote(const std::string& given,
                                                      const std::filesystem::path& working_dir);

// One "git ls-remote" of `url` (the record's URL: its credentials come from the helper, as for a
// cycle) in the store's environment, under LIMIT_REMOTE_CHECK: REACHABLE_WORDS when it answers,
// else git's own first line, or what stopped git, credentials hidden.
std::string remote_check_words(const std::string& url);

}  // namespace vell::sync
