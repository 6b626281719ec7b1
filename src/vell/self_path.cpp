#include "vell/self_path.hpp"

#include <system_error>

#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace vell::cli {

std::filesystem::path own_executable_path(std::string_view argv0) {
    if (auto own = platform::executable_path()) return *own;

    // The system cannot tell: argv0 is the best we have.
    std::error_code error;
    auto given = platform::path_from_text(argv0);
    if (!given.has_parent_path()) return given;
    auto absolute = std::filesystem::absolute(given, error);
    return error ? given : absolute;
}

}  // namespace vell::cli
