#pragma once
// The test build's side of the git time limits (common/git/time_limits.hpp). Every test
// executable links this definition of `in_force` in place of the product's fixed one, so a test
// can shorten a limit, and a slow configuration stretches every limit, without the product
// reading anything that could do the same. It acts on the calls made in the test process only:
// a vell the test spawns keeps the product's limits.
//
// Tests take their bounds from `git::in_force(LIMIT_...)`, never from the constants alone,
// so that a bound stretches with the limit it bounds.

#include <chrono>

#include "common/git/time_limits.hpp"

namespace vell::test {

// How many times longer than its length a limit lasts in this test process: STRETCH_UNDER_WINE
// for the Windows build under Wine, where a git start through the relay costs a good part of a
// 500 ms limit; STRETCH_UNDER_SANITIZERS for the AddressSanitizer and UndefinedBehaviorSanitizer
// build, whose instrumented runner and helpers run several times slower; else 1.
inline constexpr int STRETCH_UNDER_WINE = 4;
inline constexpr int STRETCH_UNDER_SANITIZERS = 3;
int limit_stretch();

// While it lives, every limit of the length `limit` lasts `shorter` (itself stretched like any
// other), so that a suite shows a hung git being cut off without waiting the product's 30 s.
// Limits are told apart by their length: shorten only one that no other limit shares. Shortening
// one that is already shortened throws std::logic_error.
class ShorterLimit {
  public:
    ShorterLimit(std::chrono::milliseconds limit, std::chrono::milliseconds shorter);
    ~ShorterLimit();
    ShorterLimit(const ShorterLimit&) = delete;
    ShorterLimit& operator=(const ShorterLimit&) = delete;

  private:
    std::chrono::milliseconds limit_;
};

}  // namespace vell::test
