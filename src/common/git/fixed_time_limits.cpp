// The product's limits: each is its constant.
#include "common/git/time_limits.hpp"

namespace vell::git {

std::chrono::milliseconds in_force(std::chrono::milliseconds limit) {
    return limit;
}

}  // namespace vell::git
