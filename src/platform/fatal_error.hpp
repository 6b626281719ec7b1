#pragma once
// The one exception type of the system: raised only for the few failures after which an
// operation cannot go on (no usable home directory, no thread for a watchdog). Ordinary
// failures are values.

#include <stdexcept>
#include <string>

namespace vell::platform {

class FatalError : public std::runtime_error {
  public:
    // The text is the fixed message, ": " and the cause.
    FatalError(const std::string& message, const std::string& cause)
        : std::runtime_error(message + ": " + cause) {}
};

}  // namespace vell::platform
