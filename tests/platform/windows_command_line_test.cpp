#include "platform/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vell::platform::win32 {
namespace {

// The documented parsing rules of the C runtime and CommandLineToArgvW for the arguments after
// argv[0], written from the rules rather than from the quoting: 2n backslashes before a quote
// give n and the quote opens or closes a quoted part; 2n+1 give n and a literal quote; other
// backslashes are literal; white space outside a quoted part ends an argument.
std::vector<std::wstring> parse_arguments(std::wstring_view line) {
    std::vector<std::wstring> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size()) return args;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    arg += L'"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, L'\\');
                if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
                    arg += line[i++];
                }
            }
        }
        args.push_back(arg);
    }
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
    const std::vector<std::wstring> cases = {
        L"plain",
        L"",
        L"two words",
        L"tab\there",
        L"line\nfeed",
        L"say \"hi\"",
        L"\"",
        L"C:\\dir\\file",
        L"C:\\dir with space\\",
        L"ends\\",
        L"ends with\\\\",
        L"\\\"",
        L"a\\\\\"b c",
        L"-c",
        L"alias.x=!touch started; sleep 3",
    };
    for (const auto& arg : cases) {
        SCOPED_TRACE(std::string(arg.begin(), arg.end()));
        std::wstring line;
        append_argument(line, arg);
        EXPECT_EQ(parse_arguments(line), std::vector<std::wstring>{arg});
    }
    // All at once: no argument leaks into the next.
    const std::wstring line = command_line(L"C:\\Program Files\\Git\\cmd\\git.exe", cases);
    const auto program_end = line.find(L'"', 1);
    ASSERT_EQ(line.substr(0, program_end + 1), L"\"C:\\Program Files\\Git\\cmd\\git.exe\"");
    EXPECT_EQ(parse_arguments(line.substr(program_end + 1)), cases);
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    const struct {
        std::wstring arg;
        std::wstring quoted;
    } cases[] = {
        {L"C:\\a\\b", L" C:\\a\\b"},  // backslashes alone stay as they are
        {L"a b", L" \"a b\""},       {L"", L" \"\""},
        {L"a b\\", L" \"a b\\\\\""}, {L"a\"b", L" \"a\\\"b\""},
    };
    for (const auto& c : cases) {
        std::wstring line;
        append_argument(line, c.arg);
        EXPECT_EQ(line, c.quoted);
    }
}

TEST(WindowsProgramLookup, OnlyAnExeOrComOnPathIsTheProgram) {
    const std::set<std::wstring> files = {
        L"C:\\scripts\\git",        L"C:\\scripts\\git.cmd", L"C:\\spaced dir\\git.exe",
        L"C:\\late\\git.exe",       L"C:\\tools\\run.COM",   L"D:\\direct\\tool.exe",
        L"C:\\scripts\\helper.bat",
    };
    // Like NTFS, the table does not mind letter case.
    const auto folded = [](std::wstring text) {
        for (wchar_t& c : text) {
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        return text;
    };
    const auto is_file = [&](const std::wstring& path) {
        for (const auto& file : files) {
            if (folded(file) == folded(path)) return true;
        }
        return false;
    };
    const std::wstring path = L"C:\\scripts;;\"C:\\spaced dir\";C:\\late\\;C:\\tools";
    const struct {
        std::wstring name;
        std::optional<std::wstring> found;
    } cases[] = {
        // A script named git and a git.cmd come first on PATH and are passed over.
        {L"git", L"C:\\spaced dir\\git.exe"},
        {L"git.exe", L"C:\\spaced dir\\git.exe"},
        {L"GIT.EXE", L"C:\\spaced dir\\GIT.EXE"},
        {L"run", L"C:\\tools\\run.com"},
        {L"helper", std::nullopt},
        {L"helper.bat", std::nullopt},
        {L"git.cmd", std::nullopt},
        {L"D:\\direct\\tool", L"D:\\direct\\tool.exe"},
        {L"D:\\direct\\tool.exe", L"D:\\direct\\tool.exe"},
        {L"C:\\scripts\\git", std::nullopt},  // a directory part: looked for there alone
        {L"", std::nullopt},
        {L"g\"it", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(find_program(c.name, path, is_file), c.found);
    }
    EXPECT_EQ(find_program(L"git", L"", is_file), std::nullopt);
}

}  // namespace
}  // namespace vell::platform::win32
