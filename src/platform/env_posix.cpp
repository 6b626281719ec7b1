#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace vell::platform {

namespace {

// setenv accepts anything without '='; an embedded NUL would silently cut the name short.
bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::string, EnvError> env_var(std::string_view name) {
    if (!usable_name(name)) return std::unexpected(EnvError::NotPresent);
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::unexpected(EnvError::NotPresent);
    std::string text(value);
    if (!is_valid_utf8(text)) return std::unexpected(EnvError::NotUnicode);
    return text;
}

std::expected<void, std::error_code> env_set(std::string_view name, std::string_view value) {
    if (!usable_name(name) || value.find('\0') != std::string_view::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
}

std::expected<void, std::error_code> env_remove(std::string_view name) {
    if (!usable_name(name)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::unsetenv(std::string(name).c_str()) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
}

}  // namespace vell::platform
