#pragma once
// Facts about the machine and the process that differ per platform.

#include <filesystem>
#include <optional>
#include <string>

namespace vell::platform {

// The host name from the platform's own host-name service, or nothing when it gives none.
std::optional<std::string> host_name();

// The current working directory, or nothing when it cannot be determined.
std::optional<std::filesystem::path> current_dir();

}  // namespace vell::platform
