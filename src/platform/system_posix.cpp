#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "platform/utf8.hpp"

namespace vell::platform {

std::optional<std::string> host_name() {
    // POSIX leaves truncation unspecified (no NUL guaranteed), so the buffer gets one spare byte.
    char buffer[256 + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(buffer);
    if (name.empty()) return std::nullopt;
    return decode_utf8_lossy(name);
}

std::optional<std::filesystem::path> current_dir() {
    std::vector<char> buffer(PATH_MAX);
    while (true) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return std::filesystem::path(buffer.data());
        }
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vell::platform
