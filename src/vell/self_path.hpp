#pragma once
// Where the running vell executable is, so that it can start itself in the background.

#include <filesystem>
#include <string_view>

namespace vell::cli {

// The running executable as the system names it where it can, otherwise `argv0` (made absolute
// when it names a directory; a bare name is left for the search path to resolve).
std::filesystem::path own_executable_path(std::string_view argv0);

}  // namespace vell::cli
