#pragma once
#include <mutex>
#include <string_view>

namespace vell::test {

// The per-process serial lock keyed by name: every test that changes the process environment
// holds the lock of the same key, so such tests never overlap whatever the harness's threads.
std::unique_lock<std::mutex> serial_lock(std::string_view key = "");

}  // namespace vell::test
