#include "vell/self_path.hpp"

#include <system_error>

#include "platform/fs.hpp"

namespace vell::cli {

std::filesystem::path own_executable_path(std::string_view argv0) {
    std::error_code error;
    // Linux names the running image here even when we were started through a relative path or
    // the search path; elsewhere the link does not exist and argv0 is the best we have.
    auto linked = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && linked.is_absolute()) return linked;

    auto given = platform::path_from_text(argv0);
    if (!given.has_parent_path()) return given;
    auto absolute = std::filesystem::absolute(given, error);
    return error ? given : absolute;
}

}  // namespace vell::cli
