#pragma once
// Facts about the machine and the process that differ per platform.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::platform {

// The host name from the platform's own host-name service, or nothing when it gives none.
std::optional<std::string> host_name();

// The name this machine goes by in the store's records and stamps: COMPUTERNAME when set and
// non-empty, else the host name (as valid UTF-8, trimmed), else "unknown".
std::string machine_name();

// The current working directory, or nothing when it cannot be determined.
std::optional<std::filesystem::path> current_dir();

// The program's command line, argv[0] included, as UTF-8. On Windows it is read from the UTF-16
// command line, because `argv` holds it in the ANSI code page, which cannot carry every name;
// elsewhere it is `argv` as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Standard input, output and error pass bytes unchanged from here on. On Windows they are taken
// out of text mode, which turns "\n" into "\r\n" on output and drops "\r" and stops at Ctrl-Z on
// input; elsewhere they already are.
void use_binary_standard_streams();

// True when a program called `name` (a bare name) can be started from PATH or from one of
// `also_in`: on POSIX an executable regular file of that name, on Windows its ".exe" or ".com".
bool program_installed(std::string_view name, const std::vector<std::filesystem::path>& also_in);

// The file of the running executable, or nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// How far the machine's local time is ahead of UTC (negative: behind) at the instant given in
// seconds since 1970-01-01 UTC, daylight saving time included; nothing when the system cannot
// tell.
std::optional<std::chrono::seconds> local_utc_offset(std::int64_t unix_seconds);

}  // namespace vell::platform
