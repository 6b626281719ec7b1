// The product's limits: each is its constant.
#include "common/git/time_limits.hpp"

namespace vell::tracked {

std::chrono::milliseconds in_force(std::chrono::milliseconds limit) {
    return limit;
}

}  // namespace vell::tracked
