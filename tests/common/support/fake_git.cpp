#include "common/support/fake_git.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/env.hpp"

namespace vell::test {

namespace {

std::string original_path() {
    static const std::string path = [] {
        auto value = platform::env_var("PATH");
        return value ? *value : std::string();
    }();
    return path;
}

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

}  // namespace

std::string real_git_path() {
    static const std::string path = [] {
        std::stringstream dirs(original_path());
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (dir.empty()) continue;
            auto candidate = std::filesystem::path(dir) / "git";
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
        }
        return std::string();
    }();
    return path;
}

FakeGit::FakeGit(const std::string& body) {
    const auto script = dir_ / "git";
    {
        std::ofstream out(script, std::ios::binary);
        out << "#!/bin/sh\n"
            << "REAL_GIT=" << single_quoted(real_git_path()) << "\n"
            << "LOG=" << single_quoted(log_path().string()) << "\n"
            << "PATH=" << single_quoted(original_path()) << "\n"
            << "export PATH\n"
            << body;
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    path_guard_.emplace("PATH", dir_.path().string() + ":" + original_path());
}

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

NoGitOnPath::NoGitOnPath() : path_guard_("PATH", dir_.path().string()) {}

}  // namespace vell::test
