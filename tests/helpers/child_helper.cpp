// A child process for the runner tests. Each argument names a step, some followed by one
// parameter; the steps run in order:
//   out N               write N MiB to standard output
//   err N               write N MiB to standard error
//   print TEXT          write TEXT to standard output
//   echo-stdin          copy standard input to standard output until end of input
//   sleep MS            sleep MS milliseconds
//   exit CODE           exit with CODE at once
//   grandchild-hold MS  start a grandchild that keeps the inherited output streams open for
//                       MS milliseconds, then go on without waiting for it; the grandchild
//                       leaves the child's process group the way a daemonising helper does,
//                       so killing the group does not reach it
//   touch PATH          create the file PATH holding "done"
//   launch PATH         like a launcher (Git for Windows' git.exe): start this helper again as
//                       a child that sleeps 2 s and then touches PATH, and wait for it; killing
//                       only the launcher leaves that child running
//   hold PATH           open the existing file PATH and keep it open until the helper ends; on
//                       Windows with no sharing at all, as an indexer or a virus scanner may,
//                       so that nobody else can open, replace or delete it meanwhile
//   env NAME            print the variable's value, or "<unset>", and a line feed
//   pid PATH            write the helper's process id and a line feed to PATH, whole at once
//                       (through a rename), so that a test waiting for the file reads all of it
//   args                print every remaining argument followed by a NUL byte; ends the steps
// The MiB written by out/err are the bytes 'a'..'z' repeated, so the reader can check them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

void write_all(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void write_mib(std::FILE* stream, long count) {
    std::string block(std::size_t{1024} * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (long i = 0; i < count; ++i) write_all(stream, block);
}

void sleep_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool start_grandchild(long ms) {
#ifdef _WIN32
    // The grandchild is this helper again, sleeping, created with our inheritable output
    // handles as its own.
    std::wstring command = L"\"";
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return false;
    command += path;
    command += L"\" sleep " + std::to_wstring(ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
#else
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();
        sleep_ms(ms);
        _exit(0);
    }
    return true;
#endif
}

#ifdef _WIN32
std::wstring wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length > 0 ? length - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), length);
    return result;
}
#endif

// Opens the file for the rest of the helper's life; the system closes it when the helper ends.
bool hold(const std::string& path) {
#ifdef _WIN32
    return CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
#else
    // Kept where it stays reachable: the stream is meant to stay open until the end.
    static std::vector<std::FILE*> held;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    held.push_back(file);
    return true;
#endif
}

// Starts the child that does the late work and waits for it.
int launch(const std::string& path) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 124;
    const std::wstring wide_path = wide(path);
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" sleep 2000 touch \"" + wide_path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return 124;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    return 0;
#else
    const pid_t pid = fork();
    if (pid < 0) return 124;
    if (pid == 0) {
        sleep_ms(2000);
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            write_all(file, "done");
            std::fclose(file);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return 0;
#endif
}

bool write_pid(const std::string& path) {
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const long pid = static_cast<long>(getpid());
#endif
    const std::string partial = path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) return false;
    write_all(file, std::to_string(pid) + "\n");
    std::fclose(file);
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

long number(const char* text) {
    return std::strtol(text, nullptr, 10);
}

#ifdef _WIN32
// The narrow argv and getenv of Windows are in the ANSI code page; the runner hands over
// UTF-16, which is what must be checked.
std::string utf8(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string text(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    return text;
}

std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(utf8(wide[i]));
    LocalFree(wide);
    return args;
}

std::optional<std::string> variable(const std::string& name) {
    const std::wstring wide_name(name.begin(), name.end());  // the tests use ASCII names
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (length == 0) return std::nullopt;
    std::wstring value(length, L'\0');
    GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
    return utf8(value.c_str());
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> steps = arguments(argc, argv);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        if (step == "args") {
            for (std::size_t j = i + 1; j < steps.size(); ++j) {
                write_all(stdout, steps[j] + std::string(1, '\0'));
            }
            return 0;
        }
        if (step == "echo-stdin") {
            char buffer[64 * 1024];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
                write_all(stdout, std::string(buffer, got));
            }
            continue;
        }
        if (i + 1 >= steps.size()) {
            std::fprintf(stderr, "child_helper: %s needs a parameter\n", step.c_str());
            return 125;
        }
        const std::string& param = steps[++i];
        if (step == "out") {
            write_mib(stdout, number(param.c_str()));
        } else if (step == "err") {
            write_mib(stderr, number(param.c_str()));
        } else if (step == "print") {
            write_all(stdout, param);
        } else if (step == "sleep") {
            sleep_ms(number(param.c_str()));
        } else if (step == "exit") {
            return static_cast<int>(number(param.c_str()));
        } else if (step == "grandchild-hold") {
            if (!start_grandchild(number(param.c_str()))) {
                std::fprintf(stderr, "child_helper: cannot start a grandchild\n");
                return 124;
            }
        } else if (step == "touch") {
            std::FILE* file = std::fopen(param.c_str(), "wb");
            if (file == nullptr) return 123;
            write_all(file, "done");
            std::fclose(file);
        } else if (step == "launch") {
            if (const int failed = launch(param); failed != 0) return failed;
        } else if (step == "hold") {
            if (!hold(param)) {
                std::fprintf(stderr, "child_helper: cannot open %s\n", param.c_str());
                return 122;
            }
        } else if (step == "pid") {
            if (!write_pid(param)) {
                std::fprintf(stderr, "child_helper: cannot write %s\n", param.c_str());
                return 121;
            }
        } else if (step == "env") {
            write_all(stdout, variable(param).value_or("<unset>") + "\n");
        } else {
            std::fprintf(stderr, "child_helper: unknown step %s\n", step.c_str());
            return 125;
        }
    }
    return 0;
}
