#pragma once
// UTF-8 <-> UTF-16 for the Windows sources of this directory only. The system speaks UTF-8;
// Windows speaks UTF-16, which may hold unpaired surrogates that no UTF-8 text can carry.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vell::platform::win32 {

inline std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// Anything that is not valid UTF-8 becomes U+FFFD.
inline std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

// Nothing when `text` is not valid UTF-8.
inline std::optional<std::wstring> to_wide_strict(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

inline std::optional<std::string> convert_to_utf8(std::wstring_view wide, DWORD flags) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// Unpaired surrogates become U+FFFD.
inline std::string to_utf8(std::wstring_view wide) {
    return convert_to_utf8(wide, 0).value_or(std::string());
}

// Nothing when `wide` holds an unpaired surrogate.
inline std::optional<std::string> to_utf8_strict(std::wstring_view wide) {
    return convert_to_utf8(wide, WC_ERR_INVALID_CHARS);
}

}  // namespace vell::platform::win32
