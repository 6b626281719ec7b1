#include <string>

#include "platform/system.hpp"
#include "platform/win32_text.hpp"

namespace vell::platform {

std::optional<std::string> host_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
    name.resize(size);
    if (name.empty()) return std::nullopt;
    return win32::to_utf8(name);
}

std::optional<std::filesystem::path> current_dir() {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring dir(needed, L'\0');
    const DWORD length = GetCurrentDirectoryW(needed, dir.data());
    if (length == 0 || length >= needed) return std::nullopt;
    dir.resize(length);
    return std::filesystem::path(dir);
}

}  // namespace vell::platform
