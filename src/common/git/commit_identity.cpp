/*
 * Builds each "-c" and its setting as separate arguments, to precede git's subcommand.
 */
#include "common/git/commit_identity.hpp"

namespace vell::git {

std::vector<std::string> commit_identity_args() {
    return {"-c", "user.name=" + std::string(COMMIT_USER_NAME), "-c",
            "user.email=" + std::string(COMMIT_USER_EMAIL)};
}

}  // namespace vell::git
