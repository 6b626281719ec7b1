// The fake git of the tests (tests/common/support/fake_git.hpp): a program that behaves as the
// rules file written by the test says, the same on every platform. On Windows it is copied into
// the fake's directory as git.exe and reads git.rules beside itself; elsewhere a one-line script
// named git starts it with the rules file as its first argument.
//
// A rules file holds one directive per line; leading blanks, empty lines and lines starting with
// '#' are ignored. Settings, written by FakeGit itself:
//   log-file PATH    the file `record` appends to
//   real-git PATH    the real git, for `real`
//   path TEXT        the PATH the real git is started with
// Steps, run in order; past the last one the fake exits with code 0:
//   record           append the arguments to the log: each followed by \037, the list by \036
//   out TEXT         write TEXT to standard output; TEXT takes the escapes \n \r \t \\ \ooo \xHH
//   err TEXT         the same to standard error
//   copy-in          copy standard input to standard output until its end
//   fill STREAM N C  write N bytes C to `out` or `err`
//   sleep MS         sleep MS milliseconds
//   hold MS          start a grandchild that keeps the inherited output streams open for MS
//                    milliseconds, without waiting for it; on POSIX it stays in the fake's
//                    process group
//   hold-apart MS    the same, but on POSIX in a session of its own, out of reach of a kill of
//                    the group (on Windows every grandchild is out of reach of the runner's kill)
//   exit CODE        exit with CODE
//   die              end as if killed by someone else: by SIGKILL on POSIX; on Windows,
//                    terminated with exit code 1
//   real             run the real git with the same arguments and standard streams; exit with
//                    its exit code
//   call-real        the same, but wait for its end and go on with the next step, whatever its
//                    exit code: a git that did its work and then hangs
//   mark NAME        create an empty file NAME beside the log file, for `marked` to find in a
//                    later call of the fake
//   when COND...     the steps up to the matching `end` run only if every condition holds:
//                      $N=WORD    argument N (counted from 1, as in a shell) matches WORD, in
//                                 which '*' stands for any text and '/' for either directory
//                                 separator; WORD takes the escapes of TEXT
//                      any=WORD   some argument matches WORD
//                      stdin=null standard input is the null device
//                      stdin=pipe standard input is a pipe
//                      marked=NAME an earlier call made the mark NAME
//   end

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include "platform/windows_command_line.hpp"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace {

constexpr const char* HOLD_FLAG = "--fake-git-hold";

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "fake git: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(125);
}

void write_all(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c >= '0' && c <= '7') {
            std::size_t end = i;
            while (end < text.size() && end < i + 3 && text[end] >= '0' && text[end] <= '7') ++end;
            out += static_cast<char>(std::stoi(text.substr(i, end - i), nullptr, 8));
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

bool matches(const char* pattern, const char* text) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') {
        for (const char* rest = text;; ++rest) {
            if (matches(pattern + 1, rest)) return true;
            if (*rest == '\0') return false;
        }
    }
    // A path in a pattern matches the same path in either platform's form.
    const bool same = *text == *pattern || (*pattern == '/' && *text == '\\');
    return same && *text != '\0' && matches(pattern + 1, text + 1);
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

void sleep_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long number(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

// ---- What differs between the platforms -------------------------------------------------

#ifdef _WIN32
std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) broken("no module file name");
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The arguments as the runner sent them: UTF-16, not the ANSI code page of the narrow argv.
std::vector<std::string> command_arguments() {
    int count = 0;
    wchar_t** given = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(utf8(given[i]));
    LocalFree(given);
    return args;
}

// Starts `program` with our standard streams; waits for it only if asked.
DWORD start(const std::wstring& program, const std::vector<std::string>& args, bool wait) {
    std::vector<std::wstring> wide_args;
    for (const auto& arg : args) wide_args.push_back(wide(arg));
    std::wstring line = vell::platform::win32::command_line(program, wide_args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
        broken("cannot start " + utf8(program));
    }
    CloseHandle(info.hThread);
    DWORD code = 0;
    if (wait) {
        WaitForSingleObject(info.hProcess, INFINITE);
        GetExitCodeProcess(info.hProcess, &code);
    }
    CloseHandle(info.hProcess);
    return code;
}

[[noreturn]] void run_real(const std::string& real, const std::string& path,
                           const std::vector<std::string>& args) {
    if (!path.empty()) SetEnvironmentVariableW(L"PATH", wide(path).c_str());
    std::exit(static_cast<int>(start(wide(real), args, true)));
}

void call_real(const std::string& real, const std::string& path,
               const std::vector<std::string>& args) {
    if (!path.empty()) SetEnvironmentVariableW(L"PATH", wide(path).c_str());
    start(wide(real), args, true);
}

void hold(long ms, bool) {
    start(own_path(), {HOLD_FLAG, std::to_string(ms)}, false);
}

[[noreturn]] void die() {
    TerminateProcess(GetCurrentProcess(), 1);
    std::_Exit(1);
}

std::string stdin_kind() {
    switch (GetFileType(GetStdHandle(STD_INPUT_HANDLE))) {
        case FILE_TYPE_CHAR:
            return "null";
        case FILE_TYPE_PIPE:
            return "pipe";
        default:
            return "other";
    }
}
#else
[[noreturn]] void run_real(const std::string& real, const std::string& path,
                           const std::vector<std::string>& args) {
    if (!path.empty()) setenv("PATH", path.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(real.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(real.c_str(), argv.data());
    broken("cannot run " + real);
}

// In the fake's process group, so that a kill of the group takes it along.
void call_real(const std::string& real, const std::string& path,
               const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid < 0) broken("cannot fork");
    if (pid == 0) run_real(real, path, args);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) broken("cannot wait for " + real);
    }
}

void hold(long ms, bool apart) {
    const pid_t pid = fork();
    if (pid < 0) broken("cannot fork");
    if (pid == 0) {
        if (apart) setsid();
        sleep_ms(ms);
        _exit(0);
    }
}

[[noreturn]] void die() {
    raise(SIGKILL);
    std::_Exit(1);
}

std::string stdin_kind() {
    struct stat info {};
    if (fstat(0, &info) != 0) return "other";
    if (S_ISCHR(info.st_mode)) return "null";
    if (S_ISFIFO(info.st_mode)) return "pipe";
    return "other";
}
#endif

// A path the rules name, given in UTF-8.
std::filesystem::path native_path(const std::string& text) {
#ifdef _WIN32
    return std::filesystem::path(wide(text));
#else
    return std::filesystem::path(text);
#endif
}

// ---- The rules ----------------------------------------------------------------------------

struct Fake {
    std::vector<std::string> args;
    std::string log_file;
    std::string real_git;
    std::string path;

    bool holds(const std::string& condition) const {
        const auto equals = condition.find('=');
        if (equals == std::string::npos) broken("bad condition " + condition);
        const std::string subject = condition.substr(0, equals);
        const std::string word = unescaped(condition.substr(equals + 1));
        if (subject == "stdin") return stdin_kind() == word;
        if (subject == "marked") {
            std::error_code error;
            return std::filesystem::exists(mark_path(word), error);
        }
        if (subject == "any") {
            for (const auto& arg : args) {
                if (matches(word.c_str(), arg.c_str())) return true;
            }
            return false;
        }
        if (subject.size() < 2 || subject[0] != '$') broken("bad condition " + condition);
        const auto index = static_cast<std::size_t>(number(subject.substr(1)));
        const std::string arg = index >= 1 && index <= args.size() ? args[index - 1] : "";
        return matches(word.c_str(), arg.c_str());
    }

    std::filesystem::path mark_path(const std::string& name) const {
        return native_path(log_file).parent_path() / native_path(name);
    }

    void mark(const std::string& name) const {
        std::ofstream made(mark_path(name), std::ios::binary);
        if (!made) broken("cannot make the mark " + name);
    }

    void record() const {
        std::ofstream log(native_path(log_file), std::ios::binary | std::ios::app);
        for (const auto& arg : args) log << arg << '\037';
        log << '\036';
        if (!log) broken("cannot write " + log_file);
    }
};

std::string rest_of(const std::string& line, const std::string& directive) {
    return line.size() > directive.size() + 1 ? line.substr(directive.size() + 1) : "";
}

int run(Fake& fake, const std::vector<std::string>& lines) {
    int skipping = 0;  // depth of the `when` blocks whose condition failed, counted from it
    for (const auto& raw : lines) {
        const auto start_at = raw.find_first_not_of(" \t");
        if (start_at == std::string::npos || raw[start_at] == '#') continue;
        std::string line = raw.substr(start_at);
        while (!line.empty() && (line.back() == '\r')) line.pop_back();
        const auto parts = words(line);
        const std::string& directive = parts[0];
        if (directive == "when") {
            if (skipping > 0) {
                ++skipping;
                continue;
            }
            for (std::size_t i = 1; i < parts.size(); ++i) {
                if (!fake.holds(parts[i])) {
                    skipping = 1;
                    break;
                }
            }
            continue;
        }
        if (directive == "end") {
            if (skipping > 0) --skipping;
            continue;
        }
        if (skipping > 0) continue;

        if (directive == "log-file") {
            fake.log_file = rest_of(line, directive);
        } else if (directive == "real-git") {
            fake.real_git = rest_of(line, directive);
        } else if (directive == "path") {
            fake.path = rest_of(line, directive);
        } else if (directive == "record") {
            fake.record();
        } else if (directive == "out") {
            write_all(stdout, unescaped(rest_of(line, directive)));
        } else if (directive == "err") {
            write_all(stderr, unescaped(rest_of(line, directive)));
        } else if (directive == "copy-in") {
            char buffer[64 * 1024];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
                write_all(stdout, std::string(buffer, got));
            }
        } else if (directive == "fill" && parts.size() == 4) {
            std::FILE* stream = parts[1] == "err" ? stderr : stdout;
            write_all(stream, std::string(static_cast<std::size_t>(number(parts[2])),
                                          unescaped(parts[3]).at(0)));
        } else if (directive == "sleep" && parts.size() == 2) {
            sleep_ms(number(parts[1]));
        } else if ((directive == "hold" || directive == "hold-apart") && parts.size() == 2) {
            hold(number(parts[1]), directive == "hold-apart");
        } else if (directive == "die") {
            die();
        } else if (directive == "exit" && parts.size() == 2) {
            return static_cast<int>(number(parts[1]));
        } else if (directive == "real") {
            run_real(fake.real_git, fake.path, fake.args);
        } else if (directive == "call-real") {
            call_real(fake.real_git, fake.path, fake.args);
        } else if (directive == "mark" && parts.size() == 2) {
            fake.mark(parts[1]);
        } else {
            broken("bad rule: " + line);
        }
    }
    return 0;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) broken("cannot read the rules file");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args = command_arguments();
    if (args.size() == 2 && args[0] == HOLD_FLAG) {
        sleep_ms(number(args[1]));
        return 0;
    }
    const auto rules_file = std::filesystem::path(own_path()).replace_extension(L".rules");
#else
    if (argc < 2) broken("no rules file");
    const std::filesystem::path rules_file = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
#endif
    Fake fake;
    fake.args = std::move(args);
    return run(fake, lines_of(rules_file));
}
