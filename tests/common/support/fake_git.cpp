#include "common/support/fake_git.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/support/files.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace vell::test {

namespace {

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
constexpr const char* GIT_FILE = "git.exe";
#else
constexpr char PATH_SEPARATOR = ':';
constexpr const char* GIT_FILE = "git";
#endif

std::string original_path() {
    static const std::string path = [] {
        auto value = platform::env_var("PATH");
        return value ? *value : std::string();
    }();
    return path;
}

}  // namespace

#ifndef _WIN32
std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}
#endif

std::string real_git_path() {
    static const std::string path = [] {
        std::stringstream dirs(original_path());
        std::string dir;
        while (std::getline(dirs, dir, PATH_SEPARATOR)) {
            if (dir.empty()) continue;
            auto candidate = platform::path_from_text(dir) / GIT_FILE;
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error)) {
                return platform::path_text_lossy(candidate);
            }
        }
        return std::string();
    }();
    return path;
}

FakeGit::FakeGit(const Rules& rules) {
    write_text(dir_ / "git.rules", "log-file " + platform::path_text_lossy(log_path()) + "\n" +
                                       "real-git " + real_git_path() + "\n" + "path " +
                                       original_path() + "\n" + rules.text + "\n");
    const auto program = platform::path_from_text(FAKE_GIT_PROGRAM);
#ifdef _WIN32
    // The program finds its rules beside itself, under its own name.
    std::error_code error;
    std::filesystem::copy_file(program, dir_ / GIT_FILE, error);
    if (error) ADD_FAILURE() << "FakeGit: cannot copy " << program << ": " << error.message();
#else
    write_text(dir_ / GIT_FILE,
               "#!/bin/sh\nexec " + single_quoted(platform::path_text_lossy(program)) + " " +
                   single_quoted(platform::path_text_lossy(dir_ / "git.rules")) + " \"$@\"\n");
    std::filesystem::permissions(dir_ / GIT_FILE, std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec);
#endif
    path_guard_.emplace("PATH",
                        platform::path_text_lossy(dir_.path()) + PATH_SEPARATOR + original_path());
}

#ifdef _WIN32
FakeGit::FakeGit(const std::string& body)
    : FakeGit(Rules{body == RECORD_AND_RUN_REAL ? "record\nreal"
                    : body == RECORD_AND_FAIL   ? "record\nexit 1"
                                                : "exit 125"}) {
    if (body != RECORD_AND_RUN_REAL && body != RECORD_AND_FAIL) {
        ADD_FAILURE() << "FakeGit: Windows runs no shell script; give this test rules or skip it "
                         "on Windows. Body:\n"
                      << body;
    }
}
#else
FakeGit::FakeGit(const std::string& body) {
    const auto script = dir_ / "git";
    write_text(script, "#!/bin/sh\nREAL_GIT=" + single_quoted(real_git_path()) +
                           "\nLOG=" + single_quoted(log_path().string()) +
                           "\nPATH=" + single_quoted(original_path()) + "\nexport PATH\n" + body);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    path_guard_.emplace("PATH", dir_.path().string() + ":" + original_path());
}
#endif

std::vector<std::vector<std::string>> FakeGit::invocations() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> current;
    std::string arg;
    for (char c : log) {
        if (c == '\037') {
            current.push_back(arg);
            arg.clear();
        } else if (c == '\036') {
            calls.push_back(current);
            current.clear();
        } else {
            arg += c;
        }
    }
    return calls;
}

NoGitOnPath::NoGitOnPath() : path_guard_("PATH", platform::path_text_lossy(dir_.path())) {}

}  // namespace vell::test
