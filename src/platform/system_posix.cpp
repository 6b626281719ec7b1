#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/env.hpp"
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

bool program_installed(std::string_view name, const std::vector<std::filesystem::path>& also_in) {
    std::vector<std::filesystem::path> dirs;
    const std::string path = env_var("PATH").value_or(std::string());
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find(':', start), path.size());
        // An empty entry is the working directory, which git's own lookup takes too.
        dirs.emplace_back(end == start ? std::string(".") : path.substr(start, end - start));
        start = end + 1;
    }
    dirs.insert(dirs.end(), also_in.begin(), also_in.end());
    for (const auto& dir : dirs) {
        const auto candidate = dir / std::string(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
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

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return args;
}

void use_binary_standard_streams() {}

std::optional<std::filesystem::path> executable_path() {
    // Linux names the running image here even when it was started through a relative path or
    // the search path; elsewhere the link does not exist.
    std::error_code error;
    auto linked = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !linked.is_absolute()) return std::nullopt;
    return linked;
}

std::optional<std::chrono::seconds> local_utc_offset(std::int64_t unix_seconds) {
    const auto at = static_cast<time_t>(unix_seconds);
    struct tm local {};
    if (::localtime_r(&at, &local) == nullptr) return std::nullopt;
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace vell::platform
