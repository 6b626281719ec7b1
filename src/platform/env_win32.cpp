#include <string>

#include "platform/env.hpp"
#include "platform/win32_text.hpp"

namespace vell::platform {

namespace {

// A name with '=' past its first character cannot be set; an empty one means nothing.
std::optional<std::wstring> usable_name(std::string_view name) {
    if (name.empty() || name.find('=', 1) != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return win32::to_wide_strict(name);
}

}  // namespace

std::expected<std::string, EnvError> env_var(std::string_view name) {
    const auto wide_name = usable_name(name);
    if (!wide_name) return std::unexpected(EnvError::NotPresent);
    std::wstring value(256, L'\0');
    while (true) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::unexpected(EnvError::NotPresent);
            }
            value.clear();  // present and empty
            break;
        }
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);  // too small: `length` includes the terminating NUL
    }
    auto text = win32::to_utf8_strict(value);
    if (!text) return std::unexpected(EnvError::NotUnicode);
    return *text;
}

std::expected<void, std::error_code> env_set(std::string_view name, std::string_view value) {
    const auto wide_name = usable_name(name);
    const auto wide_value = win32::to_wide_strict(value);
    if (!wide_name || !wide_value || value.find('\0') != std::string_view::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (!SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
        return std::unexpected(win32::last_error());
    }
    return {};
}

std::expected<void, std::error_code> env_remove(std::string_view name) {
    const auto wide_name = usable_name(name);
    if (!wide_name) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (!SetEnvironmentVariableW(wide_name->c_str(), nullptr) &&
        GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        return std::unexpected(win32::last_error());
    }
    return {};
}

}  // namespace vell::platform
