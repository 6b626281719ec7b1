#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_command_line.hpp"
// After windows.h (from win32_text.hpp), which it builds on.
#include <shellapi.h>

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

bool program_installed(std::string_view name, const std::vector<std::filesystem::path>& also_in) {
    std::wstring dirs = win32::to_wide(env_var("PATH").value_or(std::string()));
    for (const auto& dir : also_in) dirs += L";" + dir.native();
    const auto is_file = [](const std::wstring& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    return win32::find_program(win32::to_wide(name), dirs, is_file).has_value();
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

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        return args;
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8(wide[i]));
    LocalFree(wide);
    return args;
}

void use_binary_standard_streams() {
    for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::nullopt;
        // A name that does not fit is cut and the length equals the size.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::chrono::seconds> local_utc_offset(std::int64_t unix_seconds) {
    const __time64_t at = unix_seconds;
    struct tm local {};
    if (_localtime64_s(&local, &at) != 0) return std::nullopt;
    // The local calendar time read back as if it were UTC is ahead of the instant by the offset.
    const __time64_t as_utc = _mkgmtime64(&local);
    if (as_utc == -1) return std::nullopt;
    return std::chrono::seconds(as_utc - at);
}

}  // namespace vell::platform
