#include "common/support/time_limits.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/support/wine.hpp"

namespace vell::test {

namespace {

// Instrumented code runs two to five times slower, and a loaded machine doubles that: a bound
// checked against an unstretched limit fails there without anything being wrong.
constexpr bool built_with_sanitizers() {
#ifdef __SANITIZE_ADDRESS__
    return true;
#else
    return false;
#endif
}

// Limits are asked for from every thread of the concurrency tests while a test shortens one.
std::mutex shortened_mutex;
std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> shortened;

}  // namespace

int limit_stretch() {
    static const int stretch = running_under_wine()      ? STRETCH_UNDER_WINE
                               : built_with_sanitizers() ? STRETCH_UNDER_SANITIZERS
                                                         : 1;
    return stretch;
}

ShorterLimit::ShorterLimit(std::chrono::milliseconds limit, std::chrono::milliseconds shorter)
    : limit_(limit) {
    const std::lock_guard lock(shortened_mutex);
    // Two at once would leave the first one's length to the order of the list.
    if (std::any_of(shortened.begin(), shortened.end(),
                    [&](const auto& entry) { return entry.first == limit; })) {
        throw std::logic_error("the limit of " + std::to_string(limit.count()) +
                               " ms is already shortened");
    }
    shortened.emplace_back(limit, shorter);
}

ShorterLimit::~ShorterLimit() {
    const std::lock_guard lock(shortened_mutex);
    std::erase_if(shortened, [&](const auto& entry) { return entry.first == limit_; });
}

}  // namespace vell::test

namespace vell::git {

std::chrono::milliseconds in_force(std::chrono::milliseconds limit) {
    auto length = limit;
    {
        const std::lock_guard lock(test::shortened_mutex);
        for (const auto& [from, to] : test::shortened) {
            if (from == limit) length = to;
        }
    }
    return length * test::limit_stretch();
}

}  // namespace vell::git
