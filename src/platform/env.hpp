#pragma once
// Process environment. Values are handed out as UTF-8; on Windows they are converted from the
// native UTF-16, on POSIX the bytes are checked.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vell::platform {

enum class EnvError {
    NotPresent,  // the variable is not set
    NotUnicode,  // set, but its value is not valid Unicode
};

// Text of an EnvError, used as the cause in fatal messages.
std::string_view describe(EnvError error);

std::expected<std::string, EnvError> env_var(std::string_view name);

// Sets or removes a variable of this process. Not safe against concurrent readers in other
// threads; callers that change the environment serialise themselves.
std::expected<void, std::error_code> env_set(std::string_view name, std::string_view value);
std::expected<void, std::error_code> env_remove(std::string_view name);

}  // namespace vell::platform
