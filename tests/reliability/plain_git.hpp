#pragma once
// Plain git, as a user types it, against the servers of remotes_servers.hpp: the real git, a HOME
// of its own, none of the machine's config (the test executable's isolation), never a prompt or
// an askpass program, and a fixed identity and date. Each call bounded by a limit.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vell::test {

class PlainGit {
  public:
    // `home` is created; `ssh_command` (may be empty) becomes core.sshCommand.
    explicit PlainGit(std::filesystem::path home, std::string ssh_command = {});

    // The whole result, whatever it is (a child that could not start fails the test).
    platform::ProcessResult run(const std::filesystem::path& where,
                                const std::vector<std::string>& args) const;
    // Its trimmed standard output; the test fails when git does.
    std::string out(const std::filesystem::path& where, const std::vector<std::string>& args) const;

    // An empty commit on the current branch of `clone`, returned by its id.
    std::string commit(const std::filesystem::path& clone, const std::string& message) const;

  private:
    std::filesystem::path home_;
    std::string ssh_command_;
};

}  // namespace vell::test
