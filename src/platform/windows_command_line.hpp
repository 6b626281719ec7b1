#pragma once
// How a Windows child is named and given its arguments: the quoting of a command line and the
// search for a program on PATH. Internal to the platform layer (process_win32.cpp) and to the
// tests' own Windows programs; free of any system call, so that it is tested on every platform.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::platform::win32 {

// Appends " " and one argument, quoted so that the child's command-line parser
// (CommandLineToArgvW, the C runtime's) gives it back unchanged: backslashes are literal except
// before a double quote, where each pair means one backslash and an odd one escapes the quote.
inline void append_argument(std::wstring& line, std::wstring_view arg) {
    line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Before the closing quote every backslash must be doubled, or the last would escape it.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// argv[0] is parsed by simpler rules (no escapes at all), so it is only ever wrapped in quotes;
// a program name cannot contain a double quote on Windows.
inline std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& arg : args) append_argument(line, arg);
    return line;
}

// True for a name that ends in ".exe" or ".com" in any letter case: only programs CreateProcessW
// starts as they are. A ".cmd" or ".bat" would run through cmd.exe, which parses the arguments
// again, and a file without an extension cannot run at all.
inline bool is_program_file_name(std::wstring_view name) {
    if (name.size() < 4) return false;
    std::wstring extension(name.substr(name.size() - 4));
    for (wchar_t& c : extension) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return extension == L".exe" || extension == L".com";
}

// The file that starting `name` runs, searched only in `path_variable` (PATH as it is now, ';'
// between directories, each possibly in double quotes), never in the caller's own directory or
// the current one. A bare name without an extension means the ".exe" or ".com" of that name; a
// file of that name with no extension (a POSIX script of the same name, say) is passed over. A
// name with a directory part is looked for there alone. `is_file` tells whether a regular file
// is at a path. Nothing when no program is found, or the name cannot name one.
inline std::optional<std::wstring> find_program(
    std::wstring_view name, std::wstring_view path_variable,
    const std::function<bool(const std::wstring&)>& is_file) {
    if (name.empty() || name.find(L'"') != std::wstring_view::npos) return std::nullopt;
    std::vector<std::wstring> candidates;
    const auto last_part = name.find_last_of(L"\\/:");
    const auto base = last_part == std::wstring_view::npos ? name : name.substr(last_part + 1);
    if (base.find(L'.') == std::wstring_view::npos) {
        candidates.push_back(std::wstring(name) + L".exe");
        candidates.push_back(std::wstring(name) + L".com");
    } else if (is_program_file_name(base)) {
        candidates.emplace_back(name);
    }

    if (last_part != std::wstring_view::npos) {
        for (const auto& candidate : candidates) {
            if (is_file(candidate)) return candidate;
        }
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= path_variable.size()) {
        auto end = path_variable.find(L';', start);
        if (end == std::wstring_view::npos) end = path_variable.size();
        std::wstring dir(path_variable.substr(start, end - start));
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
            dir = dir.substr(1, dir.size() - 2);
        }
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        for (const auto& candidate : candidates) {
            if (is_file(dir + candidate)) return dir + candidate;
        }
    }
    return std::nullopt;
}

}  // namespace vell::platform::win32
