/*
 * Keeps one mutex per key, made at first use and never removed, so equal keys always meet at the
 * same mutex.
 */
#include "common/support/serial_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace vell::test {

std::unique_lock<std::mutex> serial_lock(std::string_view key) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(registry_mutex);
        auto& slot = registry[std::string(key)];
        if (!slot) slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    // Locked after the registry is released, so waiting for one key does not hold up callers with
    // another.
    return std::unique_lock(*lock);
}

}  // namespace vell::test
