// Linked into every test executable but the regression executable, which keeps the environment
// its fixtures describe: before any test runs, git reads neither the machine's global nor its
// system config, so a developer's signing, hooks or URL rewrites cannot change a result. A test
// that wants a user-level setting points GIT_CONFIG_GLOBAL at a file of its own for its duration.

#include <cstdio>
#include <cstdlib>

#include "platform/env.hpp"

namespace vell::test {
namespace {

struct GitIsolation {
    GitIsolation() {
        // The null device reads as an empty config, on POSIX and for Git for Windows alike.
        const bool isolated = platform::env_set("GIT_CONFIG_GLOBAL", "/dev/null").has_value() &&
                              platform::env_set("GIT_CONFIG_NOSYSTEM", "1").has_value();
        if (!isolated) {
            std::fputs("cannot isolate git from the machine's config\n", stderr);
            std::abort();
        }
    }
};

const GitIsolation isolation;

}  // namespace
}  // namespace vell::test
